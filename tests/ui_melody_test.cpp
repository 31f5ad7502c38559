// The melody player: note frequencies and the two alarm tunes, heard as
// speaker events on the virtual clock.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/platform_kit.h"
#include "ui/melody.h"

namespace {

// One sounded note, rebuilt from a pair of tone and tone_off events. The tests start a console,
// play through the melody player and turn the event log into a list of these, so pitch and length
// are compared as the speaker gave them. Lengths get a tolerance because a wait may begin partway
// through a tenth of a second.
struct Heard {
  int hz;
  int64_t ms;  // from the tone to the speaker going off
};

// Pairs each tone with the tone_off after it. A start time of -1 means silence, so a tone_off
// while silent is skipped, and a tone that starts before the last one ended fails the test.
std::vector<Heard> HeardNotes(const std::vector<std::string>& events) {
  std::vector<Heard> out;
  int64_t on = -1;
  int hz = 0;
  for (const std::string& e : events) {
    const std::string name = th::EventName(e);
    if (name == "tone") {
      EXPECT_LT(on, 0) << "a tone started while another sounded: " << e;
      hz = static_cast<int>(th::EventInt(e, "hz"));
      on = th::EventInt(e, "t");
    } else if (name == "tone_off" && on >= 0) {
      out.push_back({hz, th::EventInt(e, "t") - on});
      on = -1;
    }
  }
  EXPECT_LT(on, 0) << "the speaker was left on";
  return out;
}

TEST(UiMelodyTest, NoteFrequencies) {
  struct Case {
    uint16_t octave, note;
    int hz;
  };
  // Note 12 doubles from 493 to 986 between octaves 3 and 4. The 33 is 522 / 16 = 32.6 rounded, so
  // rounding comes after the octave is applied: 33 * 16 would give 528.
  const Case cases[] = {
      {0, 1, 33},   {4, 1, 522},  {4, 2, 553},  {4, 3, 586},  {4, 4, 621},
      {4, 5, 658},  {4, 6, 697},  {4, 7, 738},  {4, 8, 782},  {4, 9, 829},
      {4, 10, 878}, {4, 11, 930}, {4, 12, 986}, {3, 12, 493},
  };
  for (const Case& c : cases) {
    const size_t first = kit::StartConsoleForTest();
    const int64_t start = MachineElapsedMs();
    // Duration 0 starts the tone and returns with no time passed and no tone_off.
    PlayNote(MelodyPlayer{}, c.octave, c.note, 0);  // started and left sounding
    EXPECT_EQ(MachineElapsedMs(), start);
    const std::vector<std::string> events = kit::EventsFrom(first);
    const auto tones = kit::Named(events, "tone");
    ASSERT_EQ(tones.size(), 1u);
    EXPECT_EQ(th::EventInt(tones[0], "hz"), c.hz)
        << "octave " << c.octave << " note " << c.note;
    EXPECT_TRUE(kit::Named(events, "tone_off").empty());
    // The note is still sounding, so it is stopped before the next case starts.
    NoSound();
  }
}

TEST(UiMelodyTest, ShortNoteEndsWithinATenth) {
  const size_t first = kit::StartConsoleForTest();
  MelodyPlayer player{0.0};
  InitTempo(player);
  PlayNote(player, 4, 1, 1);
  const std::vector<Heard> notes = HeardNotes(kit::EventsFrom(first));
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0].hz, 522);
  // Only an upper bound: the note may start late in a tenth and then lasts less than 100 ms.
  EXPECT_LE(notes[0].ms, 101);
}

TEST(UiMelodyTest, NoteLengthRoundsHalvesAwayFromZero) {
  struct Case {
    double tempo;
    uint16_t duration;
    int tenths;
  };
  // Tempo times duration is the length in tenths. 0.5 x 5 = 2.5 must give 3, where rounding to
  // even would give 2; 0.49 x 5 = 2.45 stays at 2.
  const Case cases[] = {
      {0.5, 5, 3}, {0.5, 3, 2}, {0.49, 5, 2}, {0.7, 5, 4}, {1.5, 1, 2}, {0.3, 5, 2},
  };
  for (const Case& c : cases) {
    const size_t first = kit::StartConsoleForTest();
    PlayNote(MelodyPlayer{c.tempo}, 4, 1, c.duration);
    const std::vector<Heard> notes = HeardNotes(kit::EventsFrom(first));
    ASSERT_EQ(notes.size(), 1u);
    // Started on a tenth's edge: the note lasts its tenths, give or take
    // the clock's readings.
    EXPECT_NEAR(static_cast<double>(notes[0].ms), c.tenths * 100.0, 50.0)
        << c.tempo << " x " << c.duration;
  }
}

TEST(UiMelodyTest, AlarmTunesPlayTheirNotes) {
  struct Tune {
    const char* name;
    void (*play)(const MelodyPlayer&);
    std::vector<std::pair<int, int>> notes;  // hz, tenths
  };
  const Tune tunes[] = {
      {"AlarmTune1", AlarmTune1,
       {{782, 5}, {878, 4}, {782, 1}, {658, 5}, {658, 5}, {658, 4}, {586, 1},
        {658, 4}, {697, 1}, {658, 10}}},
      {"AlarmTune2", AlarmTune2,
       {{782, 12}, {697, 4}, {658, 6}, {621, 2}, {658, 2}, {522, 4}, {522, 4},
        {522, 6}, {522, 2}, {522, 4}, {493, 4}, {522, 4}, {586, 24}}},
  };
  for (const Tune& tune : tunes) {
    // Start a little into a tenth, so that each note's first tenth is cut.
    const size_t first =
        kit::StartConsoleForTest("", kit::LocalMs(1995, 1, 3) + 37);
    MelodyPlayer player;
    InitTempo(player);
    const int64_t start = MachineElapsedMs();
    tune.play(player);
    const int64_t took = MachineElapsedMs() - start;
    const std::vector<Heard> heard = HeardNotes(kit::EventsFrom(first));
    // The loop indexes both lists, so the counts must agree first. Repeated notes such as 658, 658
    // count as two only if the speaker goes off between them.
    ASSERT_EQ(heard.size(), tune.notes.size()) << tune.name;
    int tenths = 0;
    for (size_t i = 0; i < heard.size(); ++i) {
      const auto [hz, d] = tune.notes[i];
      tenths += d;
      EXPECT_EQ(heard[i].hz, hz) << tune.name << " note " << i + 1;
      // A first note of 5 tenths started 37 ms into a tenth ends at the fifth edge, after 463 ms,
      // which lies between 400 and 501.
      EXPECT_GT(heard[i].ms, (d - 1) * 100) << tune.name << " note " << i + 1;
      EXPECT_LE(heard[i].ms, d * 100 + 1) << tune.name << " note " << i + 1;
    }
    // AlarmTune1 has 10 notes and 40 tenths, so it takes over 3000 and at most 4020 ms. Each note
    // may lose up to one tenth.
    EXPECT_LE(took, tenths * 100 + 20) << tune.name;
    EXPECT_GT(took, tenths * 100 - 100 * static_cast<int>(heard.size()))
        << tune.name;
  }
}

}  // namespace
