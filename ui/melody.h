// The melody player of the PC speaker.
#pragma once

#include <cstdint>

// The player's setting for the run: the factor applied to every duration.
struct MelodyPlayer {
  double Tempo = 1.0;
};

void InitTempo(MelodyPlayer& player);
void PlayNote(const MelodyPlayer& player, uint16_t octave, uint16_t note,
              uint16_t duration);
void AlarmTune1(const MelodyPlayer& player);
void AlarmTune2(const MelodyPlayer& player);
