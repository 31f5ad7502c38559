// The DOS I/O results: the codes in which the file layer, its drives and
// the image store under them all report. Below every room that uses them.
#pragma once

#include <cstdint>

namespace dos_error {
constexpr int16_t kFileNotFound = 2;
constexpr int16_t kPathNotFound = 3;
constexpr int16_t kTooManyOpenFiles = 4;
constexpr int16_t kAccessDenied = 5;
constexpr int16_t kInvalidDrive = 15;
constexpr int16_t kNotSameDevice = 17;  // a rename to another drive
constexpr int16_t kNoMoreFiles = 18;
constexpr int16_t kReadPastEnd = 100;
constexpr int16_t kDiskFull = 101;
constexpr int16_t kFileNotOpen = 103;
constexpr int16_t kFileNotOpenForInput = 104;
constexpr int16_t kFileNotOpenForOutput = 105;
constexpr int16_t kWriteProtected = 150;
constexpr int16_t kDriveNotReady = 152;
constexpr int16_t kDataError = 154;      // an image drive's chain loops, ends early or leaves
constexpr int16_t kUnknownMedium = 157;  // an image drive without a FAT boot sector
constexpr int16_t kWriteFault = 160;     // the host refused a write to an image
constexpr int16_t kOutOfMemory = 203;
}  // namespace dos_error
