// The checksum mismatch dialog.
#pragma once

#include <cstdint>
#include <string_view>

void ShowChecksumMismatch(std::string_view full_name, int32_t old_size,
                          int32_t old_sum, int32_t new_size, int32_t new_sum);
