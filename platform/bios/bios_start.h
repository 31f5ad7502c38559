// The BIOS's start from the machine folder and what the run's end takes
// from it: the running machine, its warm-start word and clock offset; the
// image files it opens and locks, as the image drives do.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "platform/machine_config.h"

struct DiskImageLayout;

// The machine: disk and CMOS images, warm-start word, clock offset, the
// password hash. Must come first.
bool StartBios(const MachineConfig& config, MachineState& state,
               std::string& error);

// The machine that StartBios started, or nullptr before it.
const MachineConfig* RunningMachine();
// The BIOS warm-start word now.
uint16_t WarmStartWord();

// Opens an image file read/write, else read-only. Returns the descriptor,
// or -1 with a one-line message. writable tells which open succeeded.
// Regular files and block devices only.
int OpenImageFile(const std::filesystem::path& path, bool& writable,
                  std::string& error);
// Keeps an image file that the machine's check has opened, so that
// StartBios takes it rather than opening the same file again: its
// descriptor, which open succeeded, and its layout when the check read it
// (nullptr otherwise). Whatever StartBios does not take, it closes; so
// does the PC's end.
void KeepCheckedImage(const std::filesystem::path& path, int fd, bool writable,
                      const DiskImageLayout* layout);
// Takes an open-file-description lock on the whole image, a write lock
// when writable, else a read lock, as PC emulators on Linux lock theirs, so
// that an emulator or another run on the same file is refused rather than
// raced. A file this PC holds locked already (an image drive on the disk
// image) passes without a second lock. False with a one-line message.
bool LockImageFile(int fd, bool writable, const std::filesystem::path& path,
                   std::string& error);

// Takes the clock's changes just after StartClock as the baseline: the
// state saved at the end carries the loaded offset plus what the run
// changed.
void NoteClockBaseline();
// The machine's state as the run leaves it, when the clock offset, the
// warm-start word or the kept geometry differ from what the run started
// with (or from what was saved since); nothing otherwise.
std::optional<MachineState> StateToSave();
// The state was written to state.toml: later changes count from it.
void NoteStateSaved(const MachineState& saved);
