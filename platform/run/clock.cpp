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
  // The sum of the changes made by setting the clock, of either kind.
  int64_t changes_ms = 0;
  // Virtual: the host's time zone is looked up only when the offset is
  // asked for; until then offset_ms lacks start_ms - (the host's local
  // time at the start), whose UTC is kept here.
  bool zone_pending = false;
  int64_t host_utc_at_start_ms = 0;
  SteadyClock::time_point steady_start = SteadyClock::now();
};

namespace {

ClockState& Clock() { return PartOf(&Pc::clock); }

int64_t HostUtcNowMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// The host's local time of a UTC time, both in milliseconds since 1970.
int64_t HostLocalOfUtcMs(int64_t utc_ms) {
  time_t secs = static_cast<time_t>(utc_ms / 1000);
  struct tm local {};
  localtime_r(&secs, &local);
  return utc_ms + static_cast<int64_t>(local.tm_gmtoff) * 1000;
}

}  // namespace

int64_t HostLocalNowMs() { return HostLocalOfUtcMs(HostUtcNowMs()); }

void StartClock(ClockKind kind, int64_t start_ms) {
  ClockState& c = Clock();
  c = ClockState{};
  c.kind = kind;
  c.start_ms = start_ms;
  if (kind == ClockKind::Virtual) {
    c.zone_pending = true;
    c.host_utc_at_start_ms = HostUtcNowMs();
  } else {
    c.offset_ms = start_ms - HostLocalNowMs();
  }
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
  c.changes_ms += change;
  if (c.kind == ClockKind::Virtual) c.adjust_ms += change;
}

int64_t ClockOffsetMs() {
  ClockState& c = Clock();
  if (c.zone_pending) {
    c.zone_pending = false;
    c.offset_ms += c.start_ms - HostLocalOfUtcMs(c.host_utc_at_start_ms);
  }
  return c.offset_ms;
}

int64_t ClockChangesMs() { return Clock().changes_ms; }
