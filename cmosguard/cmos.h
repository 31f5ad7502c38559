// The CMOS backup and check.
#pragma once

#include <cstdint>

extern uint8_t CmosImage[64];

void CheckCmos();
void ReadCmos();
void SaveCmosBackup();
void VerifyCmos();

// Reads up to 64 bytes of cmos.zal. When it cannot be opened the I/O text
// is shown in an error box and the result is false.
bool ReadCmosBackup(uint8_t saved[64], uint16_t& count);
