// The pending I/O result: a failure fetched later, or the end of the
// program with the runtime-error report.
#include <sys/stat.h>

#include <cstring>
#include <string>
#include <utility>

#include "platform/dos/runtime.h"
#include "platform/host.h"
#include "platform/machine_internal.h"

namespace dos {
namespace {

struct Pending {
  int16_t code = 0;
  std::string operation, dos_path, host_path;
};

Pending& ThePending() {
  static Pending pending;
  return pending;
}

struct HostCause {
  int err = 0;
  int16_t code = 0;
};
HostCause& TheHostCause() {
  static HostCause cause;
  return cause;
}

// A failure that the host caused, noted for the end of the run. A file
// without its owner's write bit is read-only in DOS: its access denied is
// DOS's own answer, not the host's.
void NoteFailureCause(int16_t code, const char* operation, std::string_view dos_path,
                      std::string_view host_path) {
  const HostCause cause = std::exchange(TheHostCause(), HostCause{});
  if (cause.err == 0 || cause.code != code || host_path.empty()) return;
  struct stat st;
  const std::string host(host_path);
  if (code == dos_error::kAccessDenied && stat(host.c_str(), &st) == 0 &&
      !(st.st_mode & S_IWUSR))
    return;
  const std::string device =
      dos_path.size() >= 2 && dos_path[1] == ':' ? "drive " + std::string(dos_path.substr(0, 2))
                                                 : std::string("a drive");
  NoteDeviceFailure(device, host,
                    std::string(operation) + " " + std::string(dos_path) +
                        " refused by the host: " + std::strerror(cause.err));
}

}  // namespace

void NoteHostCause(int err, int16_t code) { TheHostCause() = {err, code}; }

bool Blocked(Io io) {
  TheHostCause() = {};
  Pending& p = ThePending();
  if (p.code == 0) return false;
  if (io == Io::Fetch) return true;
  RuntimeError(std::exchange(p.code, 0), p.operation, p.dos_path, p.host_path);
}

void Fail(Io io, int16_t code, const char* operation, std::string_view dos_path,
          std::string_view host_path) {
  NoteFailureCause(code, operation, dos_path, host_path);
  if (io == Io::Check)
    RuntimeError(code, operation, std::string(dos_path), std::string(host_path));
  Pending& p = ThePending();
  p.code = code;
  p.operation = operation;
  p.dos_path.assign(dos_path);
  p.host_path.assign(host_path);
}

void ClearPending() { ThePending().code = 0; }

}  // namespace dos

int16_t IoResult() { return std::exchange(dos::ThePending().code, 0); }
