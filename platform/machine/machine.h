// The machine folder: machine.toml (the machine's disk, CMOS, drives,
// environment and password hash) and state.toml (what a run leaves for the
// next: the clock offset, the warm-start word, the disk's geometry).
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "platform/run/options.h"

// The machine's settings file in its folder.
constexpr char kMachineFile[] = "machine.toml";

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

// Reads machine.toml and state.toml and checks the images. On failure
// returns false with a one-line message; nothing is written.
bool LoadMachine(const std::filesystem::path& dir, MachineConfig& config,
                 MachineState& state, std::string& error);
bool SaveMachineState(const MachineConfig& config, const MachineState& state);
// SaveMachineState with the reason of a failure.
bool WriteMachineState(const MachineConfig& config, const MachineState& state,
                       std::string& error);

// The default machine folder: $KVARDELO_MACHINE, else
// $XDG_DATA_HOME/kvardelo/machine, else ~/.local/share/kvardelo/machine.
std::filesystem::path DefaultMachineDir();

// --boot: COMSPEC names the drive started from, the rest of [env] as it
// stands. False with a message when that drive holds no medium.
bool ApplyBootDrive(const HostOptions& options, MachineConfig& config,
                    std::string& error);

// Stores the hash of a new restore password in machine.toml.
bool StorePasswordHash(const std::filesystem::path& dir,
                       const std::string& password, std::string& error);

// The files of the machine (disk and CMOS images, drive images,
// machine.toml, state.toml) that no output of a run may name.
std::vector<std::filesystem::path> MachineFiles(const MachineConfig& config);
// False with a message when an output option names one of them (the same
// file by identity or by its resolved path).
bool CheckOutputsSpareMachine(const HostOptions& options,
                              const MachineConfig& config, std::string& error);

// Writes bytes to path through a temporary file in the same folder and a
// rename, so that readers see the old or the new file, never a part.
bool WriteFileAtomically(const std::filesystem::path& path,
                         const std::string& bytes, std::string& error);
