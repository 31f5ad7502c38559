// Reading the CMOS backup file, for the check and for the restore.
#pragma once

#include <cstdint>

// Reads up to 64 bytes of cmos.zal. When it cannot be opened the I/O text
// is shown in an error box and the result is false.
bool ReadCmosBackup(uint8_t saved[64], uint16_t& count);
