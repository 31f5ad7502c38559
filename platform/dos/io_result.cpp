// The pending I/O result: a failure fetched later, or the end of the
// program with the runtime-error report.
#include <sys/stat.h>

#include <cstring>
#include <string>
#include <utility>

#include "platform/dos/runtime.h"
#include "platform/dos/runtime_error.h"
#include "platform/run/end.h"

namespace dos {
namespace {

// A failure that the host caused, noted for the end of the run. A file
// without its owner's write bit is read-only in DOS: its access denied is
// DOS's own answer, not the host's.
void NoteFailureCause(IoState& state, int16_t code, const char* operation,
                      std::string_view dos_path, std::string_view host_path) {
  const int err = std::exchange(state.cause_err, 0);
  const int16_t cause_code = std::exchange(state.cause_code, 0);
  if (err == 0 || cause_code != code || host_path.empty()) return;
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
                        " refused by the host: " + std::strerror(err));
}

}  // namespace

void NoteHostCause(int err, int16_t code) {
  IoState& state = Dos().io;
  state.cause_err = err;
  state.cause_code = code;
}

bool BlockedByPending(IoState& state, Io io) {
  if (io == Io::Fetch) return true;
  RuntimeError(std::exchange(state.code, 0), state.operation, state.dos_path,
               state.host_path);
}

void Fail(IoState& state, Io io, int16_t code, const char* operation,
          std::string_view dos_path, std::string_view host_path) {
  NoteFailureCause(state, code, operation, dos_path, host_path);
  if (io == Io::Check)
    RuntimeError(code, operation, std::string(dos_path), std::string(host_path));
  state.code = code;
  state.operation = operation;
  state.dos_path.assign(dos_path);
  state.host_path.assign(host_path);
}

}  // namespace dos

int16_t IoResult() { return std::exchange(dos::Dos().io.code, 0); }
