// Speaker outputs: a WAV recording of every tone and silence on the
// machine's time line, and the host's sound device (PulseAudio) where
// there is one.
#include "platform/sound/speaker.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <memory>
#include <mutex>
#include <thread>

#ifdef KVARDELO_HAVE_PULSE
#include <dlfcn.h>
#include <pulse/error.h>
#include <pulse/simple.h>
#endif

#include "platform/run/end.h"
#include "platform/run/host_io.h"

namespace {

constexpr int kSampleRate = 22050;
constexpr int16_t kAmplitude = 8000;  // about a quarter of full scale

void PutLe(uint8_t* p, uint32_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// A square wave, as the PC speaker makes it. The phase runs on across
// tone changes so that no click is added.
class SquareWave {
 public:
  void Render(int hz, int16_t* out, size_t n) {
    if (hz <= 0) {
      std::fill(out, out + n, int16_t{0});
      return;
    }
    const double step = static_cast<double>(hz) / kSampleRate;
    for (size_t i = 0; i < n; ++i) {
      phase_ += step;
      if (phase_ >= 1.0) phase_ -= static_cast<int>(phase_);
      out[i] = phase_ < 0.5 ? kAmplitude : static_cast<int16_t>(-kAmplitude);
    }
  }

 private:
  double phase_ = 0;
};

// ---- WAV ------------------------------------------------------------------------

// Mono 16-bit PCM. Samples are rendered up to each tone change as it
// happens, so the file grows with the run and memory stays small; the
// sizes in the header are filled in at the end.
class WavSpeaker : public SpeakerSink {
 public:
  WavSpeaker(std::FILE* f, std::string path) : f_(f), path_(std::move(path)) {
    uint8_t header[44] = {};
    WriteHeader(header, 0);
    Check(std::fwrite(header, 1, sizeof header, f_) == sizeof header);
  }
  ~WavSpeaker() override {
    if (f_) std::fclose(f_);
  }

  void ToneOn(int hz, int64_t at_ms) override {
    RenderTo(at_ms);
    hz_ = hz;
    ReportFailure();
  }
  void ToneOff(int64_t at_ms) override {
    RenderTo(at_ms);
    hz_ = 0;
    ReportFailure();
  }
  std::string Finish(int64_t at_ms) override {
    if (!f_) return "";
    // Silence after the last tone is not kept.
    if (hz_) RenderTo(at_ms);
    hz_ = 0;
    uint8_t header[44];
    WriteHeader(header, static_cast<uint32_t>(samples_));
    Check(std::fflush(f_) == 0);
    Check(std::fseek(f_, 0, SEEK_SET) == 0);
    Check(std::fwrite(header, 1, sizeof header, f_) == sizeof header);
    Check(std::fclose(f_) == 0);
    f_ = nullptr;
    return failure_ ? FailureLine() : "";
  }

 private:
  static void WriteHeader(uint8_t* h, uint32_t samples) {
    const uint32_t data_bytes = samples * 2;
    std::memcpy(h, "RIFF", 4);
    PutLe(h + 4, 36 + data_bytes, 4);
    std::memcpy(h + 8, "WAVEfmt ", 8);
    PutLe(h + 16, 16, 4);               // format chunk size
    PutLe(h + 20, 1, 2);                // PCM
    PutLe(h + 22, 1, 2);                // mono
    PutLe(h + 24, kSampleRate, 4);
    PutLe(h + 28, kSampleRate * 2, 4);  // bytes per second
    PutLe(h + 32, 2, 2);                // block align
    PutLe(h + 34, 16, 2);               // bits per sample
    std::memcpy(h + 36, "data", 4);
    PutLe(h + 40, data_bytes, 4);
  }

  // Keeps the reason of the first failed step.
  void Check(bool ok) {
    if (ok || failure_) return;
    failure_ = errno != 0 ? errno : EIO;
  }
  std::string FailureLine() const {
    return "cannot write the sound file " + path_ + ": " + std::strerror(failure_);
  }

  // A recording that cannot take more is a host error when it happens, as
  // every output of a run is.
  void ReportFailure() {
    if (!failure_ || !f_) return;
    std::fclose(f_);
    f_ = nullptr;
    WriteHostLine(FailureLine());
    EndProgram(64);
  }

  void RenderTo(int64_t at_ms) {
    if (!f_) return;
    // The sample count of a moment, not a sum of rounded lengths, so the
    // recording never drifts from the machine clock.
    const int64_t target = at_ms * kSampleRate / 1000;
    int16_t block[2048];
    uint8_t bytes[sizeof block];
    while (samples_ < target && !failure_) {
      const size_t n = static_cast<size_t>(
          std::min<int64_t>(target - samples_, std::size(block)));
      wave_.Render(hz_, block, n);
      for (size_t i = 0; i < n; ++i)
        PutLe(bytes + 2 * i, static_cast<uint16_t>(block[i]), 2);
      errno = 0;
      Check(std::fwrite(bytes, 2, n, f_) == n);
      samples_ += static_cast<int64_t>(n);
    }
  }

  std::FILE* f_;
  std::string path_;
  int failure_ = 0;  // errno of the first failed write, 0 while none
  int hz_ = 0;
  SquareWave wave_;
  int64_t samples_ = 0;
};

// ---- live ------------------------------------------------------------------------

#ifdef KVARDELO_HAVE_PULSE

// The sound server's client library, loaded on first use: a run without
// live sound does not pay for loading it (and the two dozen libraries it
// pulls in) at every start.
struct PulseApi {
  decltype(&pa_simple_new) simple_new = nullptr;
  decltype(&pa_simple_write) simple_write = nullptr;
  decltype(&pa_simple_free) simple_free = nullptr;
};

const PulseApi* LoadPulse() {
  static PulseApi api;
  static bool loaded = [] {
    void* lib = dlopen("libpulse-simple.so.0", RTLD_NOW | RTLD_LOCAL);
    if (!lib) return false;
    api.simple_new = reinterpret_cast<decltype(&pa_simple_new)>(
        dlsym(lib, "pa_simple_new"));
    api.simple_write = reinterpret_cast<decltype(&pa_simple_write)>(
        dlsym(lib, "pa_simple_write"));
    api.simple_free = reinterpret_cast<decltype(&pa_simple_free)>(
        dlsym(lib, "pa_simple_free"));
    return api.simple_new && api.simple_write && api.simple_free;
  }();
  return loaded ? &api : nullptr;
}

// What the sound thread and the program share. Kept alive by both, so the
// thread may outlive the speaker when the sound server does not answer.
struct LiveState {
  std::mutex mu;
  std::condition_variable cv;
  int hz = 0;
  bool stop = false;
  bool done = false;
};

// Plays on a background thread that feeds the sound server a square wave
// in short blocks while a tone sounds, and waits (using no processor)
// while the speaker is silent. Without a sound server the thread ends at
// once and the speaker stays silent: no message, no failure.
class LiveSpeaker : public SpeakerSink {
 public:
  LiveSpeaker() : state_(std::make_shared<LiveState>()) {
    std::thread([s = state_] { Play(*s); }).detach();
  }
  ~LiveSpeaker() override { Stop(); }

  void ToneOn(int hz, int64_t) override { Set(hz); }
  void ToneOff(int64_t) override { Set(0); }
  std::string Finish(int64_t) override {
    Stop();
    return "";
  }

 private:
  void Set(int hz) {
    {
      std::lock_guard<std::mutex> lock(state_->mu);
      state_->hz = hz;
    }
    state_->cv.notify_all();
  }

  // Waits a little for the thread to end; a thread stuck with a server
  // that does not answer is left behind rather than holding up the end.
  void Stop() {
    std::unique_lock<std::mutex> lock(state_->mu);
    state_->stop = true;
    state_->cv.notify_all();
    state_->cv.wait_for(lock, std::chrono::milliseconds(300),
                        [&] { return state_->done; });
  }

  static void Play(LiveState& s) {
    pa_sample_spec spec{};
    spec.format = PA_SAMPLE_S16LE;
    spec.rate = kSampleRate;
    spec.channels = 1;
    // A short buffer, so that a tone starts and stops close to its moment.
    pa_buffer_attr attr{};
    attr.maxlength = static_cast<uint32_t>(-1);
    attr.tlength = kBlock * 2 * 8;
    attr.prebuf = kBlock * 2 * 2;
    attr.minreq = kBlock * 2;
    attr.fragsize = static_cast<uint32_t>(-1);
    int err = 0;
    const PulseApi* api = LoadPulse();
    pa_simple* pa =
        api ? api->simple_new(nullptr, "kvardelo", PA_STREAM_PLAYBACK, nullptr,
                              "PC speaker", &spec, nullptr, &attr, &err)
            : nullptr;
    SquareWave wave;
    int16_t block[kBlock];
    std::unique_lock<std::mutex> lock(s.mu);
    // While the speaker is in use, blocks of tone or silence go out without
    // a break, paced by the server, so that every change is heard after the
    // same delay and the rhythm of a tune is kept. After a while of
    // silence the stream is left to run dry and the thread sleeps.
    int silent_blocks = kIdleBlocks;
    while (pa && !s.stop) {
      if (s.hz == 0 && silent_blocks >= kIdleBlocks) {
        s.cv.wait(lock, [&] { return s.hz != 0 || s.stop; });
        continue;
      }
      const int hz = s.hz;
      lock.unlock();
      wave.Render(hz, block, kBlock);
      const bool written = api->simple_write(pa, block, sizeof block, &err) == 0;
      lock.lock();
      if (!written) break;  // the server went away: silent from now on
      silent_blocks = hz == 0 ? silent_blocks + 1 : 0;
    }
    lock.unlock();
    if (pa) api->simple_free(pa);
    lock.lock();
    s.done = true;
    s.cv.notify_all();
  }

  static constexpr size_t kBlock = kSampleRate / 200;  // 5 ms
  static constexpr int kIdleBlocks = 100;             // 0.5 s

  std::shared_ptr<LiveState> state_;
};

#else

// No sound library in this build: the live speaker is silent.
class LiveSpeaker : public SpeakerSink {
 public:
  void ToneOn(int, int64_t) override {}
  void ToneOff(int64_t) override {}
};

#endif

}  // namespace

std::unique_ptr<SpeakerSink> MakeWavSpeaker(const std::string& file,
                                            std::string& error) {
  const int fd = OpenOutputFile(file);
  std::FILE* f = fd >= 0 ? fdopen(fd, "wb") : nullptr;
  if (!f) {
    const int err = errno;
    if (fd >= 0) close(fd);
    error = "cannot write the sound file " + file + ": " + std::strerror(err);
    return nullptr;
  }
  return std::make_unique<WavSpeaker>(f, file);
}

std::unique_ptr<SpeakerSink> MakeLiveSpeaker(std::string&) {
  return std::make_unique<LiveSpeaker>();
}
