// The demo machine: a fresh machine folder with its disk image, CMOS image,
// machine.toml and drives, and a few DOS programs on its C:.
#pragma once

#include <filesystem>
#include <string>

// Creates a fresh demo machine in dir (missing or empty). With image_drives
// its C: is the disk image's FAT partition and its A: a diskette image.
bool InitMachine(const std::filesystem::path& dir, std::string& error,
                 bool image_drives = false);

// Writes a few small DOS programs (.COM and .EXE) onto the C: of a new demo
// machine, for a checksum run to find: into its folder, or with
// image_drives into the FAT partition of its disk image.
bool WriteDemoPrograms(const std::filesystem::path& machine_dir, bool image_drives,
                       std::string& error);
