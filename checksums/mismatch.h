// The checksum mismatch dialog.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/dos.h"

// The report line for a changed file: full name, two blanks, new size minus
// old size (signed 32-bit arithmetic) in its shortest decimal form.
std::string MismatchReportLine(std::string_view full_name, int32_t old_size,
                               int32_t new_size);

// Appends the report line to the open report, shows the warning with old and
// new values and waits for one key, given back upper-cased (Answer): ESC ends
// the program, Ctrl+D (4) erases the file, anything else (S included)
// changes nothing here. The screen is restored before it returns.
char ShowChecksumMismatch(DosFile& report, std::string_view full_name,
                          int32_t old_size, int32_t old_sum, int32_t new_size,
                          int32_t new_sum);
