// The machine clock: the host clock plus an offset (real), or a clock that
// moves only when the program looks at it (virtual).
#pragma once

#include <cstdint>

enum class ClockKind { Real, Virtual };

// Starts the clock. start_ms: machine time at start in milliseconds since
// 1970-01-01 00:00:00 of the machine's local calendar.
void StartClock(ClockKind kind, int64_t start_ms);
// Milliseconds since 1970 of the host's local calendar, now.
int64_t HostLocalNowMs();
// Machine time since start, in milliseconds (the events' t).
int64_t MachineElapsedMs();
// Machine wall clock, milliseconds since 1970 (local calendar).
int64_t MachineNowMs();
// Moves the clock on: virtual clock by ms, real clock by sleeping.
void AdvanceClock(int64_t ms);
// A reading of the time: the virtual clock moves on by 1 ms.
void TickClock();
// Sets the machine wall clock; the clock offset changes by the same amount.
void SetMachineNowMs(int64_t ms);
// The machine clock less the host's local clock, in milliseconds.
int64_t ClockOffsetMs();
// The sum of the changes made by SetMachineNowMs since the clock started.
int64_t ClockChangesMs();
ClockKind CurrentClockKind();
