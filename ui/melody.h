// The melody player of the PC speaker.
#pragma once

#include <cstdint>

extern double Tempo;

void InitTempo();
void PlayNote(uint16_t octave, uint16_t note, uint16_t duration);
void AlarmTune1();
void AlarmTune2();
