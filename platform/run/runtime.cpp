// The bottom of the program's end: the end thrown to main, the end asked
// for by a signal or another thread and taken at safe points, the run's
// notes for its end (device failures, the closing line), host lines, and
// the bounded reads and output files of the host. Nothing here calls back
// into the console, the files, the events or the machine: main finishes
// those (platform/finish.cpp).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "platform/pc.h"
#include "platform/run/end.h"
#include "platform/run/host_io.h"
#include "platform/run/options.h"
#include "platform/run/repair_hint.h"

namespace {

struct DeviceFailure {
  std::string device, host_file, reason;
};

}  // namespace

// What the run notes for its end, beside the end request.
struct RunNotes {
  ConsoleKind console_kind = ConsoleKind::Headless;
  std::string closing_host_line;
  std::string repair_command;  // the command that repairs after a halt
  std::vector<DeviceFailure> device_failures;
  std::vector<std::string> said_once;  // keys of the host lines said once
  bool reporting_runtime_error = false;
  int machine_folder_lock = -1;  // kept open, and so locked, for the run

  RunNotes() = default;
  RunNotes(const RunNotes&) = delete;
  RunNotes& operator=(const RunNotes&) = delete;
  ~RunNotes() {
    if (machine_folder_lock >= 0) close(machine_folder_lock);
  }
};

namespace {

RunNotes& Notes() { return PartOf(&Pc::notes); }

// The handlers' end request is the bound PC's; a signal after the PC
// ended is not noted.
void NoteSignalOfBoundPc(int sig) {
  if (Pc* pc = BoundPc()) pc->end.signal.store(sig);
}

}  // namespace

void NotePendingSignal(int sig) { NoteSignalOfBoundPc(sig); }

void InstallRunSignals(bool headless) {
  signal(SIGXFSZ, SIG_IGN);
  if (!headless) return;
  struct sigaction sa {};
  sa.sa_handler = NoteSignalOfBoundPc;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  for (int sig : {SIGTERM, SIGHUP, SIGINT}) sigaction(sig, &sa, nullptr);
}

void RequestProgramEnd(int exit_code) { ThePc().end.Request(exit_code); }

int PendingEndCode() { return ThePc().end.Code(); }

void HandlePendingSignal() {
  EndRequest& end = ThePc().end;
  if (end.finishing) return;
  if (const int code = end.Code()) {
    end.signal = 0;
    end.requested = 0;
    EndProgram(code);
  }
}

void BeginFinishing() { ThePc().end.finishing = true; }
void EndFinishing() { ThePc().end.finishing = false; }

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
  std::vector<DeviceFailure>& failures = Notes().device_failures;
  for (const DeviceFailure& f : failures)
    if (f.device == device) return;
  failures.push_back({device, host_file, reason});
}

void ReportDeviceFailures() {
  std::vector<DeviceFailure>& failures = Notes().device_failures;
  for (const DeviceFailure& f : failures)
    WriteHostLine(f.device + " (" + f.host_file + "): " + f.reason);
  failures.clear();
}

std::string WriteRefusedReason(const std::filesystem::path& path) {
  if (faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) != 0) return std::strerror(errno);
  return "opened read-only";
}

void SetClosingHostLine(const std::string& text) { Notes().closing_host_line = text; }

void SetRepairCommand(const std::string& command) { Notes().repair_command = command; }

std::string RepairCommand() {
  const RunNotes& notes = Notes();
  return notes.repair_command.empty() ? RepairCommandLine({}) : notes.repair_command;
}

void WriteClosingHostLine() {
  std::string& closing = Notes().closing_host_line;
  if (closing.empty()) return;
  const std::string line = std::exchange(closing, std::string());
  WriteHostLine(line);
}

bool FirstNoteOf(const std::string& key) {
  std::vector<std::string>& said = Notes().said_once;
  if (std::find(said.begin(), said.end(), key) != said.end()) return false;
  said.push_back(key);
  return true;
}

bool& ReportingRuntimeError() { return Notes().reporting_runtime_error; }

void HoldMachineFolderLock(int fd) {
  int& held = Notes().machine_folder_lock;
  if (held >= 0) close(held);
  held = fd;
}

void SetRunConsoleKind(ConsoleKind kind) { Notes().console_kind = kind; }
ConsoleKind RunConsoleKind() { return Notes().console_kind; }

void EndProgram(int exit_code) { throw ProgramEnd{exit_code}; }

void EndProgramHalted() { throw ProgramEnd{66, ProgramEnd::kHalted}; }

void HostError(const std::string& message) {
  WriteHostLine(message);
  throw ProgramEnd{64, ProgramEnd::kHostError};
}

int OpenOutputFile(const std::filesystem::path& path) {
  const int fd =
      open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NONBLOCK, 0644);
  if (fd >= 0) fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

namespace {

// Reads fd to its end, as ReadBoundedFd. A regular file never blocks, and
// a read of it that gives less than it asked for has reached its end.
bool ReadToEnd(int fd, bool regular, size_t max_bytes, std::string& bytes,
               std::string& error) {
  bytes.clear();
  // Read without blocking: a pipe whose writer is silent is waited on in
  // short steps, so that a signal that ends the run (SIGTERM) ends this
  // wait too. A pipe without a writer gives its end at once.
  const int flags = regular ? O_NONBLOCK : fcntl(fd, F_GETFL);
  const bool set_nonblock = flags >= 0 && !(flags & O_NONBLOCK);
  if (set_nonblock) fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  // Read straight into the text, in steps that grow with it: no large
  // buffer of its own to touch at every start.
  constexpr size_t kFirstStep = 4096;
  constexpr size_t kLargestStep = 65536;
  bool ok = true;
  for (;;) {
    const size_t have = bytes.size();
    const size_t step = std::min(std::max(have, kFirstStep), kLargestStep);
    bytes.resize(have + step);
    const ssize_t n = read(fd, bytes.data() + have, step);
    bytes.resize(have + (n > 0 ? static_cast<size_t>(n) : 0));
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
    if (bytes.size() > max_bytes) {
      error = "larger than " + std::to_string(max_bytes) + " bytes";
      ok = false;
      break;
    }
    if (regular && static_cast<size_t>(n) < step) break;
  }
  if (set_nonblock) fcntl(fd, F_SETFL, flags);
  return ok;
}

}  // namespace

bool ReadBoundedFd(int fd, size_t max_bytes, std::string& bytes,
                   std::string& error) {
  return ReadToEnd(fd, false, max_bytes, bytes, error);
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
  // once. A regular file never blocks: it is read as it was opened.
  if (ok && !S_ISREG(st.st_mode)) fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  ok = ok && ReadToEnd(fd, S_ISREG(st.st_mode), max_bytes, bytes, error);
  close(fd);
  return ok;
}
