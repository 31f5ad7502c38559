// The CMOS registers and the reading of their backup file, for the check
// and for the restore.
#pragma once

#include <cstdint>
#include <string_view>

// The CMOS registers, one byte each, as cmos.zal holds them.
constexpr uint16_t kCmosBytes = 64;

// Reads up to 64 bytes of the backup at path into saved; count is how many
// came. When it cannot be opened the I/O text is shown in an error box and
// the result is false.
bool ReadCmosBackup(std::string_view path, uint8_t (&saved)[kCmosBytes],
                    uint16_t& count);
