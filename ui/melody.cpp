// The melody player of the PC speaker.
#include "ui/melody.h"

#include <climits>

#include "platform/console/console.h"
#include "ui/keyboard.h"

namespace {

constexpr double kBaseFrequency = 32.635;     // octave 0, note 1
constexpr double kSemitoneRatio = 1.059463094;
constexpr double kOctaveFactor = 2.0;

struct Note {
  uint16_t octave, note, duration;
};

constexpr Note kTune1[] = {
    {4, 8, 5}, {4, 10, 4}, {4, 8, 1}, {4, 5, 5}, {4, 5, 5},
    {4, 5, 4}, {4, 3, 1},  {4, 5, 4}, {4, 6, 1}, {4, 5, 10},
};

constexpr Note kTune2[] = {
    {4, 8, 12}, {4, 6, 4}, {4, 5, 6}, {4, 4, 2},  {4, 5, 2},
    {4, 1, 4},  {4, 1, 4}, {4, 1, 6}, {4, 1, 2},  {4, 1, 4},
    {3, 12, 4}, {4, 1, 4}, {4, 3, 24},
};

// Nearest whole number, halves away from zero, kept within int.
long RoundedClamped(double value) {
  if (!(value < static_cast<double>(INT_MAX))) return INT_MAX;
  if (!(value > static_cast<double>(INT_MIN))) return INT_MIN;
  // Halves away from zero, as lround does, without the maths library: the
  // part after the point is exact, and so is the whole part within int.
  const long whole = static_cast<long>(value);
  const double part = value - static_cast<double>(whole);
  return part >= 0.5 ? whole + 1 : part <= -0.5 ? whole - 1 : whole;
}

}  // namespace

void InitTempo(MelodyPlayer& player) { player.Tempo = 1.0; }

void PlayNote(const MelodyPlayer& player, uint16_t octave, uint16_t note,
              uint16_t duration) {
  // One factor at a time, as the frequency table was worked out.
  double f = kBaseFrequency;
  for (uint32_t i = 0; i < octave; ++i) f = f * kOctaveFactor;
  for (int i = 1; i <= static_cast<int>(note) - 1; ++i) f = f * kSemitoneRatio;
  Sound(static_cast<int>(RoundedClamped(f)));
  if (duration == 0) return;  // the tone keeps sounding
  const long t = RoundedClamped(duration * player.Tempo);
  WaitTenths(static_cast<uint16_t>(t < 0 ? 0 : (t > 65535 ? 65535 : t)));
  NoSound();
}

void AlarmTune1(const MelodyPlayer& player) {
  for (const Note& n : kTune1) PlayNote(player, n.octave, n.note, n.duration);
}

void AlarmTune2(const MelodyPlayer& player) {
  for (const Note& n : kTune2) PlayNote(player, n.octave, n.note, n.duration);
}
