// What the machine folder describes, as the rooms of the platform take it:
// the machine (its disk and CMOS images, drives, environment and password
// hash, from machine.toml) and its state (what a run leaves for the next,
// in state.toml). machine/machine.h reads and writes them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

struct DriveConfig {
  char letter = 'C';
  std::filesystem::path host_path;  // absolute
  bool inserted = true;
  bool write_protected = false;
  // A drive in an image: the image (absolute; empty for a folder drive)
  // and its partition, 1-4, or 0 for an image that is one file system.
  std::filesystem::path image{};
  int partition = 0;
  std::string format{};  // the image's `format`; empty when not given
};

struct MachineConfig {
  std::filesystem::path dir;  // absolute machine folder
  std::filesystem::path disk_image;
  std::string disk_format;  // [disk] format; empty when not given
  // 0 for both: machine.toml sets none and the disk gives none (no VHD
  // footer, nothing kept in state.toml): the BIOS takes it from the
  // partition table at start.
  int heads = 16;
  int sectors = 63;
  bool disk_write_protected = false;
  std::filesystem::path cmos_image;
  std::map<char, DriveConfig> drives;  // by upper-case letter
  std::string cwd = "C:\\";
  std::vector<std::pair<std::string, std::string>> env;  // in file order
  std::string password_hash;  // empty: the shipped password
};

struct MachineState {
  int64_t clock_offset_ms = 0;
  uint16_t warm_start = 0;
  // The disk's geometry as the machine's first run worked it out from the
  // partition table; 0 for both while none is kept.
  int heads = 0;
  int sectors = 0;
};
