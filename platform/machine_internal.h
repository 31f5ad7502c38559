// Host-side helpers shared by main, the platform's machine files and their
// tests: the running machine, its state at the end of the run, the image
// files, and the host texts.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "platform/host.h"

// The value of the restore password when the machine configures no hash.
// It is a setting default, compared only when no hash is stored; a machine
// made by --init-machine stores its hash instead.
extern const char kShippedRestorePassword[];

// "YYYY-MM-DD HH:MM:SS" as milliseconds since 1970-01-01 00:00:00 of the
// same calendar. False for any other form or an impossible date or time.
bool ParseClockStart(std::string_view text, int64_t& ms);
// Days since 1970-01-01 of a proleptic Gregorian date.
int64_t DaysFromCivil(int64_t year, unsigned month, unsigned day);

// Host usage (--help) and version (--version) texts, each ending in a line
// break.
std::string HostUsageText();
std::string HostVersionText();

// Opens an image file read/write, else read-only. Returns the descriptor,
// or -1 with a one-line message. writable tells which open succeeded.
// Regular files and block devices only.
int OpenImageFile(const std::filesystem::path& path, bool& writable,
                  std::string& error);

// The line that tells the restore password of a new machine and the
// command that changes it (no line break). default_machine: the default
// folder, made on first use, whose command needs no --machine.
std::string NewMachineLine(const std::filesystem::path& dir, bool default_machine);
// The line that confirms a changed restore password (no line break).
std::string PasswordChangedLine(const std::filesystem::path& dir);
// A word as a POSIX shell reads it back: as it stands when it holds only
// characters the shell takes literally, else quoted.
std::string ShellWord(const std::string& word);

// Writes a few small DOS programs (.COM and .EXE) onto the C: of a new demo
// machine, for a checksum run to find: into its folder, or with
// image_drives into the FAT partition of its disk image.
bool WriteDemoPrograms(const std::filesystem::path& machine_dir, bool image_drives,
                       std::string& error);

// Writes text to standard output and flushes it; false with a message
// when it cannot be written (a full disk, a closed pipe).
bool WriteStandardOutput(const std::string& text, std::string& error);

// Takes an open-file-description lock on the whole image, a write lock
// when writable, else a read lock, as PC emulators on Linux lock theirs, so
// that an emulator or another run on the same file is refused rather than
// raced. A file this process holds locked already (an image drive on the
// disk image) passes without a second lock. False with a one-line message.
bool LockImageFile(int fd, bool writable, const std::filesystem::path& path,
                   std::string& error);

// Holds the machine folder for this run; a second run waits a short while,
// then gets false with a one-line message. A missing folder is no error
// here (loading the machine reports it).
bool LockMachineFolder(const std::filesystem::path& dir, std::string& error);

// The files of the machine (disk and CMOS images, drive images,
// machine.toml, state.toml) that no output of a run may name.
std::vector<std::filesystem::path> MachineFiles(const MachineConfig& config);
// False with a message when an output option names one of them (the same
// file by identity or by its resolved path).
bool CheckOutputsSpareMachine(const HostOptions& options,
                              const MachineConfig& config, std::string& error);

// Opens an output file for writing anew without blocking on a FIFO that
// has no reader (a FIFO with one, a terminal or /dev/null are fine).
// Returns the descriptor, or -1 with errno set.
int OpenOutputFile(const std::filesystem::path& path);

// Reads a whole input file of at most max_bytes: a regular file, or a pipe
// or character device read until its end; never blocks on a FIFO without a
// writer. False with a message that ends in the reason.
bool ReadBoundedFile(const std::filesystem::path& path, size_t max_bytes,
                     bool regular_only, std::string& bytes, std::string& error);
// The same for an open descriptor (standard input).
bool ReadBoundedFd(int fd, size_t max_bytes, std::string& bytes,
                   std::string& error);

// The largest machine.toml and key script read, in bytes.
constexpr size_t kMaxMachineTomlBytes = 1 << 20;
constexpr size_t kMaxKeyScriptBytes = 1 << 20;

// The signals of a run: SIGXFSZ is ignored, so that a write past the file
// size limit fails as a full disk. Headless, SIGTERM, SIGHUP and SIGINT
// only note themselves; the next safe point (a clock reading, a key test,
// the screen shown) ends the run in order with exit code 128 + N.
void InstallRunSignals(bool headless);
// That safe point: ends the run when a signal is noted or another thread
// asked for the end, unless the finishing steps are under way.
void HandlePendingSignal();
// What a signal handler calls to have the run end at the next safe point
// (async-signal-safe).
void NotePendingSignal(int sig);
// Asks for the end with this exit code, taken at the next safe point; the
// first request stays. (The terminal's reading thread asks through the
// running PC's end request, which it is handed when it starts.)
void RequestProgramEnd(int exit_code);
// 128 + N for a noted signal N, else the code asked for, else 0.
int PendingEndCode();
// The finishing steps begin and end (FinishProgram): meanwhile a safe
// point ends nothing more, and the reading thread knows the end is taken.
void BeginFinishing();
void EndFinishing();
// The halted machine's end: exit code 66; on a terminal the machine first
// waits with its last screen.
[[noreturn]] void EndProgramHalted();
// The lines of the device failures noted, after the terminal is given
// back; each is said once.
void ReportDeviceFailures();
// The line set by SetClosingHostLine, written once.
void WriteClosingHostLine();
// True the first time key is noted in this run: a host line said once.
bool FirstNoteOf(const std::string& key);
// Whether the runtime-error report is being made (a failure in it does
// not report again).
bool& ReportingRuntimeError();
// Keeps fd (the locked machine folder, or -1) open until the run ends; the
// one held before is closed.
void HoldMachineFolderLock(int fd);

// True when standard input and standard output are both terminals.
bool StdioIsTerminal();

// Reads a new restore password: twice without echo on a terminal, else one
// line of standard input. False with a message (nothing to store).
bool ReadNewPassword(std::string& password, std::string& error);
// Overwrites a secret's bytes before it is dropped.
void WipeSecret(std::string& secret);

// One "kvardelo: " line on standard error.
void WriteHostLine(const std::string& text);
// A "kvardelo: " line written last on standard error when the process
// ends (after the terminal is given back and every other line).
void SetClosingHostLine(const std::string& text);

// The command that repairs this machine from A: (the repair hint).
std::string ConsoleRepairCommand();

// An emulated device failed for a host reason (its image read-only for
// this user, a host I/O error): the run goes on as the PC would, and its
// end says so in one line per device, "DEVICE (HOST_FILE): REASON", the
// first reason kept.
void NoteDeviceFailure(const std::string& device, const std::string& host_file,
                       const std::string& reason);
// Why this user may not write path, as the host says it ("Permission
// denied", "Read-only file system"); "opened read-only" when it now may.
std::string WriteRefusedReason(const std::filesystem::path& path);

// The machine that StartBios started, or nullptr before it.
const MachineConfig* RunningMachine();
// The BIOS warm-start word now.
uint16_t WarmStartWord();

// The console kind of this run (headless until main sets it).
void SetRunConsoleKind(ConsoleKind kind);
ConsoleKind RunConsoleKind();

// Takes the clock offset just after StartClock as the baseline: the state
// saved at the end carries the loaded offset plus what the run changed.
void NoteClockBaseline();

// Writes state.toml when the clock offset or the warm-start word differ
// from what the run started with. False with a message when writing failed.
bool SaveStateIfChanged(std::string& error);

// SaveMachineState with the reason of a failure.
bool WriteMachineState(const MachineConfig& config, const MachineState& state,
                       std::string& error);

// Writes bytes to path through a temporary file in the same folder and a
// rename, so that readers see the old or the new file, never a part.
bool WriteFileAtomically(const std::filesystem::path& path,
                         const std::string& bytes, std::string& error);
