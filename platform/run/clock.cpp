// The machine clock: the host clock plus an offset (real), or a clock that
// moves only when the program looks at it (virtual), so that a headless run
// takes no host time for its waits and repeats to the millisecond.
#include "platform/run/clock.h"

#include <time.h>

#include <chrono>
#include <thread>

#include "platform/pc.h"
#include "platform/run/end.h"

using SteadyClock = std::chrono::steady_clock;

// The machine clock of the PC.
struct ClockState {
  ClockKind kind = ClockKind::Real;
  // Real: machine wall clock = host local clock + offset_ms.
  // Virtual: machine wall clock = start_ms + elapsed_ms + adjust_ms, and
  // offset_ms is the offset at the start plus the adjustments.
  int64_t offset_ms = 0;
  int64_t start_ms = 0;
  int64_t elapsed_ms = 0;
  int64_t adjust_ms = 0;
  SteadyClock::time_point steady_start = SteadyClock::now();
};

namespace {

ClockState& Clock() { return PartOf(&Pc::clock); }

}  // namespace

int64_t HostLocalNowMs() {
  using namespace std::chrono;
  const auto now = system_clock::now();
  const int64_t utc_ms =
      duration_cast<milliseconds>(now.time_since_epoch()).count();
  time_t secs = static_cast<time_t>(utc_ms / 1000);
  struct tm local {};
  localtime_r(&secs, &local);
  return utc_ms + static_cast<int64_t>(local.tm_gmtoff) * 1000;
}

void StartClock(ClockKind kind, int64_t start_ms) {
  ClockState& c = Clock();
  c = ClockState{};
  c.kind = kind;
  c.start_ms = start_ms;
  c.offset_ms = start_ms - HostLocalNowMs();
}

ClockKind CurrentClockKind() { return Clock().kind; }

int64_t MachineElapsedMs() {
  const ClockState& c = Clock();
  if (c.kind == ClockKind::Virtual) return c.elapsed_ms;
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             SteadyClock::now() - c.steady_start)
      .count();
}

int64_t MachineNowMs() {
  const ClockState& c = Clock();
  if (c.kind == ClockKind::Virtual)
    return c.start_ms + c.elapsed_ms + c.adjust_ms;
  return HostLocalNowMs() + c.offset_ms;
}

void AdvanceClock(int64_t ms) {
  HandlePendingSignal();
  if (ms <= 0) return;
  ClockState& c = Clock();
  if (c.kind == ClockKind::Virtual) {
    c.elapsed_ms += ms;
    return;
  }
  // In slices, so that a signal noted meanwhile ends a long wait soon.
  constexpr int64_t kSliceMs = 100;
  for (int64_t left = ms; left > 0; left -= kSliceMs) {
    std::this_thread::sleep_for(std::chrono::milliseconds(left < kSliceMs ? left : kSliceMs));
    HandlePendingSignal();
  }
}

void TickClock() {
  HandlePendingSignal();
  ClockState& c = Clock();
  if (c.kind == ClockKind::Virtual) ++c.elapsed_ms;
}

void SetMachineNowMs(int64_t ms) {
  ClockState& c = Clock();
  const int64_t change = ms - MachineNowMs();
  c.offset_ms += change;
  if (c.kind == ClockKind::Virtual) c.adjust_ms += change;
}

int64_t ClockOffsetMs() { return Clock().offset_ms; }
