// The program's end and what is said at it. Wherever the program ends (its
// last step, a halt, a runtime error, a host error, the escape key, a
// signal), the end is thrown as a ProgramEnd and caught only in main (and
// by in-process tests), which hands it to FinishProgram (finish.h).
// Nothing on the way does more than unwind. Here too: the lines the run
// writes on standard error, and the signals that ask for the end.
#pragma once

#include <filesystem>
#include <string>


struct ProgramEnd {
  enum Kind {
    kOrderly,    // every finishing step, in order
    kHalted,     // the machine halted: on a terminal it waits first
    kHostError,  // the host failed the run: its screen outputs, exit event and closing line
  };
  int code;
  Kind kind = kOrderly;
};
[[noreturn]] void EndProgram(int exit_code);
// The halted machine's end: exit code 66; on a terminal the machine first
// waits with its last screen.
[[noreturn]] void EndProgramHalted();
// Host error: one "kvardelo: " line on stderr, exit 64, nothing of the
// machine finished; a run already on its console still writes its last
// screen to the screen outputs and its exit event.
[[noreturn]] void HostError(const std::string& message);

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

// The console kind of this run (headless until main sets it); the kinds
// are in options.h.
enum class ConsoleKind;
void SetRunConsoleKind(ConsoleKind kind);
ConsoleKind RunConsoleKind();

// One "kvardelo: " line on standard error.
void WriteHostLine(const std::string& text);
// A "kvardelo: " line written last on standard error when the process
// ends (after the terminal is given back and every other line).
void SetClosingHostLine(const std::string& text);
// The line set by SetClosingHostLine, written once.
void WriteClosingHostLine();

// The command that repairs this machine from A: (the repair hint's), as
// the console's start sets it from the command line; without one, the
// program's name with --boot A:.
void SetRepairCommand(const std::string& command);
std::string RepairCommand();

// An emulated device failed for a host reason (its image read-only for
// this user, a host I/O error): the run goes on as the PC would, and its
// end says so in one line per device, "DEVICE (HOST_FILE): REASON", the
// first reason kept.
void NoteDeviceFailure(const std::string& device, const std::string& host_file,
                       const std::string& reason);
// The lines of the device failures noted, after the terminal is given
// back; each is said once.
void ReportDeviceFailures();
// True the first time key is noted in this run: a host line said once.
bool FirstNoteOf(const std::string& key);
// Whether the runtime-error report is being made (a failure in it does
// not report again).
bool& ReportingRuntimeError();
// Keeps fd (the locked machine folder, or -1) open until the run ends; the
// one held before is closed.
void HoldMachineFolderLock(int fd);
// Why this user may not write path, as the host says it ("Permission
// denied", "Read-only file system"); "opened read-only" when it now may.
std::string WriteRefusedReason(const std::filesystem::path& path);
