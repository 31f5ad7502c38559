// Program end, host errors, runtime errors, and memory blocks.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <new>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "platform/console.h"
#include "platform/disk_image.h"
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
enum EndStep { kFinishConsole, kCloseFiles, kWriteBackImages, kExitEvent,
               kCloseEvents, kSaveState, kDeviceFailures, kStepCount };
int next_end_step = -1;  // -1: no end in progress
int end_code = 0;
bool reporting_runtime_error = false;

void SaveStateAtEnd() {
  std::string error;
  if (!SaveStateIfChanged(error)) {
    WriteHostLine(error);
    // The run did not end in order if what it changed is lost: a host
    // error, whatever the end would have said (a restart included).
    end_code = 64;
  }
}

// What images read through a cache still hold goes to them; a host that
// refuses it is a host error, whatever the end would have said.
void WriteBackImagesAtEnd() {
  std::string error;
  if (!WriteBackQemuImages(error)) {
    WriteHostLine(error);
    end_code = 64;
  }
}

std::string closing_host_line;

[[noreturn]] void LeaveProcess(int code) {
  if (!closing_host_line.empty()) {
    const std::string line = closing_host_line;
    closing_host_line.clear();
    WriteHostLine(line);
  }
  if (end_handler) {
    std::function<void(int)> handler = end_handler;
    handler(code);
  }
  std::fflush(nullptr);
  std::exit(code);
}

struct DeviceFailure {
  std::string device, host_file, reason;
};
std::vector<DeviceFailure> device_failures;

// After the terminal is given back, so the lines stay readable; noted
// failures are said once.
void ReportDeviceFailures() {
  for (const DeviceFailure& f : device_failures)
    WriteHostLine(f.device + " (" + f.host_file + "): " + f.reason);
  device_failures.clear();
}

volatile sig_atomic_t pending_signal = 0;

void NoteSignal(int sig) { pending_signal = sig; }

}  // namespace

void InstallRunSignals(bool headless) {
  signal(SIGXFSZ, SIG_IGN);
  if (!headless) return;
  struct sigaction sa {};
  sa.sa_handler = NoteSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  for (int sig : {SIGTERM, SIGHUP, SIGINT}) sigaction(sig, &sa, nullptr);
}

void HandlePendingSignal() {
  if (pending_signal == 0 || next_end_step >= 0) return;
  const int sig = pending_signal;
  pending_signal = 0;
  EndProgram(128 + sig);
}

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

void NoteDeviceFailure(const std::string& device, const std::string& host_file,
                       const std::string& reason) {
  for (const DeviceFailure& f : device_failures)
    if (f.device == device) return;
  device_failures.push_back({device, host_file, reason});
}

std::string WriteRefusedReason(const std::filesystem::path& path) {
  if (faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) != 0) return std::strerror(errno);
  return "opened read-only";
}

void SetClosingHostLine(const std::string& text) { closing_host_line = text; }

void ResetPlatform() {
  ResetBios();
  ResetClock();
  ResetConsole();
  ResetEvents();
  ResetDosLayer();
  end_handler = nullptr;
  closing_host_line.clear();
  run_console_kind = ConsoleKind::Headless;
  next_end_step = -1;
  end_code = 0;
  reporting_runtime_error = false;
  pending_signal = 0;
  device_failures.clear();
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
      case kWriteBackImages: WriteBackImagesAtEnd(); break;
      case kExitEvent: EmitEvent("exit", {{"code", end_code}}); break;
      case kCloseEvents: CloseEvents(); break;
      case kSaveState: SaveStateAtEnd(); break;
      case kDeviceFailures: ReportDeviceFailures(); break;
    }
  }
  next_end_step = -1;
  LeaveProcess(end_code);
}

void PrepareForEndlessHalt() {
  CloseAllFiles();
  WriteBackImagesAtEnd();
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
    WriteLn(fmt::format("Runtime error {}", code));
    std::string line = fmt::format("runtime error {}: {}", code, operation);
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

int OpenOutputFile(const std::filesystem::path& path) {
  const int fd =
      open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NONBLOCK, 0644);
  if (fd >= 0) fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

bool ReadBoundedFd(int fd, size_t max_bytes, std::string& bytes,
                   std::string& error) {
  bytes.clear();
  // Read without blocking: a pipe whose writer is silent is waited on in
  // short steps, so that a signal that ends the run (SIGTERM) ends this
  // wait too. A pipe without a writer gives its end at once.
  const int flags = fcntl(fd, F_GETFL);
  if (flags >= 0) fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  char buf[65536];
  bool ok = true;
  for (;;) {
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
      pollfd ready{fd, POLLIN, 0};
      poll(&ready, 1, 100);
      HandlePendingSignal();
      continue;
    }
    if (n < 0) {
      error = std::strerror(errno);
      ok = false;
      break;
    }
    if (bytes.size() + static_cast<size_t>(n) > max_bytes) {
      error = "larger than " + std::to_string(max_bytes) + " bytes";
      ok = false;
      break;
    }
    bytes.append(buf, static_cast<size_t>(n));
  }
  if (flags >= 0) fcntl(fd, F_SETFL, flags);
  return ok;
}

bool ReadBoundedFile(const std::filesystem::path& path, size_t max_bytes,
                     bool regular_only, std::string& bytes,
                     std::string& error) {
  bytes.clear();
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    error = std::strerror(errno);
    return false;
  }
  struct stat st;
  bool ok = fstat(fd, &st) == 0;
  if (!ok) {
    error = std::strerror(errno);
  } else if (!S_ISREG(st.st_mode) &&
             (regular_only || !(S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode)))) {
    error = "not a regular file";
    ok = false;
  } else if (S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) > max_bytes) {
    error = "larger than " + std::to_string(max_bytes) + " bytes";
    ok = false;
  }
  // A pipe with a writer is read to its end; one without gives its end at
  // once.
  if (ok) fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  ok = ok && ReadBoundedFd(fd, max_bytes, bytes, error);
  close(fd);
  return ok;
}
