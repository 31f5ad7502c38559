// The binding of the running PC.
#include "platform/pc.h"

#include <unistd.h>

#include <atomic>

#include <cstdlib>

namespace {

// The one mutable program-wide variable of the platform: the PC that the
// system's procedures run on. Atomic, so that a signal handler may read it.
std::atomic<Pc*> bound_pc{nullptr};
static_assert(std::atomic<Pc*>::is_always_lock_free);

}  // namespace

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

Pc* BoundPc() { return bound_pc.load(std::memory_order_acquire); }

Pc& ThePc() {
  Pc* pc = BoundPc();
  if (!pc) {
    static const char kLine[] = "kvardelo: a platform call without a running PC\n";
    ssize_t ignored = write(STDERR_FILENO, kLine, sizeof kLine - 1);
    (void)ignored;
    std::abort();
  }
  return *pc;
}
