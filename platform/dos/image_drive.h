// The image drive: a DOS drive whose files are those of a FAT file system
// inside a disk or diskette image (HOST.md section 4a).
#pragma once

#include <memory>
#include <string>

#include "platform/dos/drive.h"

namespace dos {

// Null with a one-line error when the image cannot be opened at all. An
// image that holds no FAT file system still makes a drive: its every
// access answers 157 until the boot sector is mended.
std::unique_ptr<Drive> MakeImageDrive(const DriveConfig& config,
                                      std::string& error);

}  // namespace dos
