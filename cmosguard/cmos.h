// The CMOS backup and check.
#pragma once

#include <cstdint>

extern uint8_t CmosImage[64];

void CheckCmos();
void ReadCmos();
void SaveCmosBackup();
void VerifyCmos();
