// The check of the program's own file.
#pragma once

#include <cstddef>
#include <cstdint>

struct DosArguments;

// The build stamp: a record in the program file that the post-build step
// (tools/stamp.cpp) finds by its magic and fills with the length and the
// 32-byte header sum of the linked file. Both are zero until then.
struct ProgramStamp {
  uint8_t magic[16];
  uint32_t length;      // file length in bytes
  uint16_t header_sum;  // sum of the first 32 bytes, unsigned, in 16 bits
};
inline constexpr uint8_t kStampMagic[16] = {0xe2, 0x6e, 0x74, 0x04, 0xd8, 0x06,
                                            0x39, 0x12, 0xc3, 0xeb, 0x55, 0x07,
                                            0x99, 0xd4, 0x93, 0x71};
inline constexpr size_t kStampLengthOffset = offsetof(ProgramStamp, length);
inline constexpr size_t kStampSumOffset = offsetof(ProgramStamp, header_sum);
// The number of leading bytes whose sum is checked.
inline constexpr size_t kHeaderBytes = 32;

uint32_t ExpectedProgramLength();
uint16_t ExpectedHeaderSum();
void SelfCheck(const DosArguments& arguments);
