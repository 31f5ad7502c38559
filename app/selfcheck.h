// The check of the program's own file.
#pragma once

#include <cstdint>

uint32_t ExpectedProgramLength();
uint16_t ExpectedHeaderSum();
void SelfCheck();
