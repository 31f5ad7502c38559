// The binding of the running PC.
#include "platform/pc.h"

#include <unistd.h>

#include <atomic>

#include <cstdlib>

namespace pc_binding {

std::atomic<Pc*> bound_pc{nullptr};
static_assert(std::atomic<Pc*>::is_always_lock_free);

void NoRunningPc() {
  static const char kLine[] = "kvardelo: a platform call without a running PC\n";
  ssize_t ignored = write(STDERR_FILENO, kLine, sizeof kLine - 1);
  (void)ignored;
  std::abort();
}

}  // namespace pc_binding

using pc_binding::bound_pc;

Pc::Pc() : outer_(bound_pc.exchange(this)) {}

Pc::~Pc() {
  // The parts end while this PC is still bound: ending one (the console's
  // backend, say) may still use another.
  dos.reset();
  console.reset();
  password_echo.reset();
  terminal_signals.reset();
  events.reset();
  images.reset();
  bios.reset();
  clock.reset();
  notes.reset();
  bound_pc.store(outer_);
}
