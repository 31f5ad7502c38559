// Program end, host errors, runtime errors, and memory blocks.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <new>
#include <string>

#include "platform/console.h"
#include "platform/dos.h"
#include "platform/host.h"
#include "platform/machine_internal.h"

namespace {

std::function<void(int)> end_handler;
ConsoleKind run_console_kind = ConsoleKind::Headless;

// The steps of a program end, in order. A step that ends the program again
// (a runtime error while closing a file, say) re-enters EndProgram, which
// carries on with the step after it: every step runs at most once, and the
// end cannot loop.
enum EndStep { kFinishConsole, kCloseFiles, kExitEvent, kCloseEvents,
               kSaveState, kStepCount };
int next_end_step = -1;  // -1: no end in progress
int end_code = 0;
bool reporting_runtime_error = false;

void SaveStateAtEnd() {
  std::string error;
  if (!SaveStateIfChanged(error)) {
    WriteHostLine(error);
    // The run did not end in order if what it changed is lost.
    if (end_code == 0) end_code = 64;
  }
}

[[noreturn]] void LeaveProcess(int code) {
  if (end_handler) {
    std::function<void(int)> handler = end_handler;
    handler(code);
  }
  std::fflush(nullptr);
  std::exit(code);
}

}  // namespace

void WriteHostLine(const std::string& text) {
  const std::string line = "kvardelo: " + text + "\n";
  std::fflush(stdout);
  size_t done = 0;
  while (done < line.size()) {
    ssize_t n = write(STDERR_FILENO, line.data() + done, line.size() - done);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
}

void SetRunConsoleKind(ConsoleKind kind) { run_console_kind = kind; }
ConsoleKind RunConsoleKind() { return run_console_kind; }

void SetProgramEndHandler(std::function<void(int)> handler) {
  end_handler = std::move(handler);
}

void EndProgram(int exit_code) {
  if (next_end_step < 0) {
    next_end_step = 0;
    end_code = exit_code;
  } else if (exit_code != 0) {
    end_code = exit_code;  // a failure during the end outranks the end
  }
  while (next_end_step < kStepCount) {
    switch (next_end_step++) {
      case kFinishConsole: FinishConsole(); break;
      case kCloseFiles: CloseAllFiles(); break;
      case kExitEvent: EmitEvent("exit", {{"code", end_code}}); break;
      case kCloseEvents: CloseEvents(); break;
      case kSaveState: SaveStateAtEnd(); break;
    }
  }
  next_end_step = -1;
  LeaveProcess(end_code);
}

void PrepareForEndlessHalt() {
  CloseAllFiles();
  CloseEvents();
  SaveStateAtEnd();
}

void HostError(const std::string& message) {
  WriteHostLine(message);
  LeaveProcess(64);
}

void RuntimeError(int code, const std::string& operation,
                  const std::string& dos_path, const std::string& host_path) {
  // A failure while reporting (the console line itself, say) does not
  // report again.
  if (!reporting_runtime_error) {
    reporting_runtime_error = true;
    WriteLn("Runtime error " + std::to_string(code));
    std::string line = "runtime error " + std::to_string(code) + ": " + operation;
    if (!dos_path.empty()) line += " " + dos_path;
    if (!host_path.empty()) line += " (" + host_path + ")";
    WriteHostLine(line);
    EmitEvent("runtime_error", {{"code", code}});
    reporting_runtime_error = false;
  }
  EndProgram(code);
}

uint8_t* GetMem(uint32_t size) {
  uint8_t* block = new (std::nothrow) uint8_t[size];
  if (!block) RuntimeError(dos_error::kOutOfMemory, "GetMem", "", "");
  return block;
}

void FreeMem(uint8_t* block) { delete[] block; }

void Halt(int exit_code) { EndProgram(exit_code); }
