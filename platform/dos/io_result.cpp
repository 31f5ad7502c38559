// The pending I/O result: a failure fetched later, or the end of the
// program with the runtime-error report.
#include <string>
#include <utility>

#include "platform/dos/runtime.h"
#include "platform/host.h"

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

}  // namespace

bool Blocked(Io io) {
  Pending& p = ThePending();
  if (p.code == 0) return false;
  if (io == Io::Fetch) return true;
  RuntimeError(std::exchange(p.code, 0), p.operation, p.dos_path, p.host_path);
}

void Fail(Io io, int16_t code, const char* operation, std::string_view dos_path,
          std::string_view host_path) {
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
