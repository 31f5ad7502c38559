// The machine folder: machine.toml (the machine's disk, CMOS, drives,
// environment and password hash) and state.toml (what a run leaves for the
// next: the clock offset, the warm-start word, the disk's geometry).
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "platform/machine_config.h"
#include "platform/run/options.h"

// The machine's settings file in its folder.
constexpr char kMachineFile[] = "machine.toml";

// Reads machine.toml and state.toml and checks the images. On failure
// returns false with a one-line message; nothing is written.
bool LoadMachine(const std::filesystem::path& dir, MachineConfig& config,
                 MachineState& state, std::string& error);
bool SaveMachineState(const MachineConfig& config, const MachineState& state);
// SaveMachineState with the reason of a failure.
bool WriteMachineState(const MachineConfig& config, const MachineState& state,
                       std::string& error);

// Writes state.toml when the running machine's state differs from what
// the run started with. False with a message when writing failed.
bool SaveStateIfChanged(std::string& error);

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
