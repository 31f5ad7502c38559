// The speaker rendered to WAV by real runs of the program: the alarm beep
// of an error box and the tunes of the infection alarm. The recording is
// checked against the run's own tone events, by an analysis of its samples
// here and by sox.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/harness.h"

namespace {

namespace fs = std::filesystem;

struct Wav {
  int rate = 0;
  std::vector<int16_t> samples;
};

uint32_t Le(const std::string& s, size_t at, int bytes) {
  return th::LittleEndian(s, at, bytes);
}

// A 16-bit mono PCM file as the program writes it.
bool ReadWav(const fs::path& path, Wav& wav, std::string& why) {
  const std::string f = th::ReadFile(path);
  if (f.size() < 44 || f.compare(0, 4, "RIFF") != 0 || f.compare(8, 8, "WAVEfmt ") != 0 ||
      f.compare(36, 4, "data") != 0) {
    why = "no WAV header";
    return false;
  }
  if (Le(f, 20, 2) != 1 || Le(f, 22, 2) != 1 || Le(f, 34, 2) != 16) {
    why = "not 16-bit mono PCM";
    return false;
  }
  const uint32_t bytes = Le(f, 40, 4);
  if (f.size() != 44 + bytes || Le(f, 4, 4) != 36 + bytes) {
    why = "sizes in the header do not match the file";
    return false;
  }
  wav.rate = static_cast<int>(Le(f, 24, 4));
  if (Le(f, 28, 4) != static_cast<uint32_t>(wav.rate) * 2) {
    why = "wrong byte rate";
    return false;
  }
  for (size_t i = 44; i + 1 < f.size(); i += 2)
    wav.samples.push_back(static_cast<int16_t>(Le(f, i, 2)));
  return true;
}

// What the speaker did from one tone event to the next (hz 0: silent).
struct Segment {
  int64_t from_ms, to_ms;
  int hz;
};

std::vector<Segment> SegmentsFromEvents(const std::vector<std::string>& events) {
  std::vector<Segment> out;
  int hz = 0;
  int64_t since = 0;
  for (const std::string& e : events) {
    const std::string name = th::EventName(e);
    if (name != "tone" && name != "tone_off") continue;
    const int64_t t = th::EventInt(e, "t");
    if (t > since) out.push_back(Segment{since, t, hz});
    since = t;
    hz = name == "tone" ? static_cast<int>(th::EventInt(e, "hz")) : 0;
  }
  return out;
}

// The frequency of the square wave in samples [a, b): from the first to the
// last rising edge.
double MeasuredHz(const Wav& w, size_t a, size_t b) {
  size_t first = 0, last = 0;
  int edges = 0;
  for (size_t i = a + 1; i < b; ++i) {
    if (w.samples[i] > 0 && w.samples[i - 1] <= 0) {
      if (edges == 0) first = i;
      last = i;
      ++edges;
    }
  }
  if (edges < 3) return -1;
  return (edges - 1) * static_cast<double>(w.rate) / static_cast<double>(last - first);
}

// Every segment of the run is in the recording, at its moment: silence is
// silent, a tone sounds all through at its frequency.
void ExpectRecordingFollows(const Wav& w, const std::vector<Segment>& segments,
                            const std::string& what) {
  for (const Segment& s : segments) {
    // One sample of slack at each end for the rounding of the moments.
    const size_t a = static_cast<size_t>(s.from_ms * w.rate / 1000 + 1);
    const size_t b = static_cast<size_t>(s.to_ms * w.rate / 1000);
    ASSERT_LE(b, w.samples.size()) << what;
    const std::string where = what + ": " + std::to_string(s.hz) + " Hz at " +
                              std::to_string(s.from_ms) + "-" + std::to_string(s.to_ms) + " ms";
    int silent = 0;
    for (size_t i = a; i + 1 < b; ++i) silent += w.samples[i] == 0;
    if (s.hz == 0) {
      EXPECT_EQ(silent, static_cast<int>(b - 1 - a)) << where;
      continue;
    }
    EXPECT_EQ(silent, 0) << where;
    // Long enough for a few periods: the frequency within 1%.
    if ((s.to_ms - s.from_ms) * s.hz >= 5000) {
      EXPECT_NEAR(MeasuredHz(w, a, b), s.hz, s.hz * 0.01) << where;
    }
  }
}

std::string RunSox(const std::string& args) {
  std::string out;
  if (std::FILE* p = popen(("sox " + args + " 2>&1").c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
  }
  return out;
}

double SoxValue(const std::string& stat, const std::string& label) {
  const size_t at = stat.find(label);
  if (at == std::string::npos) return -1;
  return std::atof(stat.c_str() + stat.find(':', at) + 1);
}

// sox's spectrum of [from, from + length): the frequency of its strongest bin.
double SoxPeakHz(const fs::path& wav, double from_s, double length_s) {
  std::istringstream in(RunSox("'" + wav.string() + "' -n trim " + std::to_string(from_s) +
                               " " + std::to_string(length_s) + " stat -freq"));
  double best_hz = -1, best_power = -1;
  for (std::string line; std::getline(in, line);) {
    double hz, power;
    if (std::sscanf(line.c_str(), "%lf %lf", &hz, &power) == 2 && power > best_power) {
      best_hz = hz;
      best_power = power;
    }
  }
  return best_hz;
}

using th::InfectedMachine;

TEST(SpeakerWav, AlarmBeepAndTunesFollowTheMachineClock) {
  struct Case {
    const char* what;
    bool infected;
    std::vector<std::string> args;
    std::string keys;
    int exit_code;
  };
  const Case cases[] = {
      // Three attempts at the missing diskette, each box with its beep.
      {"error boxes", false, {"A:"}, "xxx", 0},
      // The infection alarm's two tunes, then "n": halted.
      {"infection alarm", true, {"C:"}, "n<Enter>", 66},
  };
  for (const Case& c : cases) {
    th::Machine m = c.infected ? InfectedMachine() : th::NewMachine();
    if (!c.infected) m.SetFloppyInserted(false);
    th::TempDir tmp;
    const fs::path wav_path = tmp.path / "speaker.wav";
    th::RunOptions o;
    o.args = c.args;
    o.keys = c.keys;
    o.host_options = {"--sound", "wav:" + wav_path.string()};
    th::RunResult r = th::Run(m, o);
    ASSERT_EQ(r.exit_code, c.exit_code) << c.what << "\n" << r.err;
    // Nothing on standard error but, for the halted machine, how to repair.
    if (c.exit_code == 66) {
      EXPECT_EQ(r.err.rfind("kvardelo: to repair it from the diskette in A:, run: ", 0), 0u)
          << c.what << "\n" << r.err;
    }
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), c.exit_code == 66 ? 1 : 0)
        << c.what << "\n" << r.err;

    Wav wav;
    std::string why;
    ASSERT_TRUE(ReadWav(wav_path, wav, why)) << c.what << ": " << why;
    const std::vector<Segment> segments = SegmentsFromEvents(r.events);
    ASSERT_FALSE(segments.empty()) << c.what;
    // The file ends where the last tone ends.
    EXPECT_EQ(static_cast<int64_t>(wav.samples.size()),
              segments.back().to_ms * wav.rate / 1000)
        << c.what;
    ExpectRecordingFollows(wav, segments, c.what);

    // sox reads the same length, and finds each long tone's frequency.
    const std::string stat = RunSox("'" + wav_path.string() + "' -n stat");
    EXPECT_NEAR(SoxValue(stat, "Length (seconds)"), static_cast<double>(segments.back().to_ms) / 1000.0, 0.001)
        << c.what << "\n" << stat;
    int checked = 0;
    for (const Segment& s : segments) {
      if (s.hz == 0 || s.to_ms - s.from_ms < 75) continue;
      EXPECT_NEAR(SoxPeakHz(wav_path, static_cast<double>(s.from_ms) / 1000.0,
                             static_cast<double>(s.to_ms - s.from_ms) / 1000.0),
                  s.hz, s.hz * 0.03)
          << c.what << ": " << s.hz << " Hz at " << s.from_ms << " ms";
      if (++checked == 8) break;  // a few are enough
    }
    EXPECT_GE(checked, 3) << c.what;
  }
}

// The alarm beep as the error box sounds it: 400 Hz for 75 ms (the 10 Hz
// tone in between is below the speaker's range), 200, 400 and 600 Hz for
// 50 ms each, 100 ms of silence; ten times.
TEST(SpeakerWav, AlarmBeepPattern) {
  th::Machine m = th::NewMachine();
  m.SetFloppyInserted(false);
  th::TempDir tmp;
  const fs::path wav_path = tmp.path / "beep.wav";
  th::RunOptions o;
  o.args = {"A:"};
  o.keys = "xxx";
  o.host_options = {"--sound", "wav:" + wav_path.string()};
  th::RunResult r = th::Run(m, o);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  std::vector<Segment> segments = SegmentsFromEvents(r.events);
  size_t first = 0;
  while (first < segments.size() && segments[first].hz == 0) ++first;
  ASSERT_GE(segments.size(), first + 50);
  Wav wav;
  std::string why;
  ASSERT_TRUE(ReadWav(wav_path, wav, why)) << why;
  const struct {
    int hz, ms;
  } pattern[] = {{400, 75}, {200, 50}, {400, 50}, {600, 50}, {0, 100}};
  for (int pass = 0; pass < 10; ++pass) {
    for (int k = 0; k < 5; ++k) {
      const Segment& s = segments[first + static_cast<size_t>(pass * 5 + k)];
      EXPECT_EQ(s.hz, pattern[k].hz) << pass << "/" << k;
      EXPECT_EQ(s.to_ms - s.from_ms, pattern[k].ms) << pass << "/" << k;
      if (pattern[k].hz == 0) continue;
      const size_t a = static_cast<size_t>(s.from_ms * wav.rate / 1000 + 1);
      const size_t b = static_cast<size_t>(s.to_ms * wav.rate / 1000);
      EXPECT_NEAR(MeasuredHz(wav, a, b), pattern[k].hz, pattern[k].hz * 0.02)
          << pass << "/" << k;
    }
  }
}

// Live sound where no sound server answers: silent, no message, no failure.
TEST(SpeakerLive, SilentWithoutASoundDevice) {
  th::Machine m = th::NewMachine();
  m.SetFloppyInserted(false);
  th::RunOptions o;
  o.args = {"A:"};
  o.keys = "xxx";
  o.host_options = {"--sound", "live"};
  th::RunResult r = th::Run(m, o);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_FALSE(r.Events("tone").empty());
}

}  // namespace
