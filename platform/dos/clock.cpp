// DOS date and time over the machine clock. Every reading moves a virtual
// clock on by 1 ms; setting a value moves the clock's offset.
#include "platform/console/console_start.h"
#include "platform/dos.h"
#include "platform/run/calendar.h"
#include "platform/run/clock.h"
#include "platform/run/events.h"

namespace {

constexpr int64_t kMsPerDay = 86400000;

// A reading of the clock: the value now, then the virtual clock moves on.
int64_t ReadClock() {
  const int64_t now = MachineNowMs();
  TickClock();
  ConsoleIdle();
  return now;
}

}  // namespace

void GetDate(uint16_t& year, uint16_t& month, uint16_t& day,
             uint16_t& weekday) {
  const int64_t days = FloorDiv(ReadClock(), kMsPerDay);
  const CivilDate date = CivilFromDays(days);
  year = static_cast<uint16_t>(date.year);
  month = static_cast<uint16_t>(date.month);
  day = static_cast<uint16_t>(date.day);
  // 1970-01-01 was a Thursday.
  weekday = static_cast<uint16_t>(((days % 7) + 7 + 4) % 7);
}

void GetTime(uint16_t& hour, uint16_t& minute, uint16_t& second,
             uint16_t& hundredths) {
  // The milliseconds since midnight, before it as after it; they fit 32
  // bits, whose divisions are the cheaper.
  const int64_t rest = ReadClock() % kMsPerDay;
  const uint32_t in_day = static_cast<uint32_t>(rest < 0 ? rest + kMsPerDay : rest);
  hour = static_cast<uint16_t>(in_day / 3600000);
  minute = static_cast<uint16_t>(in_day / 60000 % 60);
  second = static_cast<uint16_t>(in_day / 1000 % 60);
  hundredths = static_cast<uint16_t>(in_day / 10 % 100);
}

void SetDate(uint16_t year, uint16_t month, uint16_t day) {
  const bool ok = year >= 1980 && year <= 2099 && month >= 1 && month <= 12 &&
                  day >= 1 && day <= DaysInMonth(year, month);
  EmitEvent("set_date", {{"year", year},
                         {"month", month},
                         {"day", day},
                         {"accepted", ok, true}});
  if (!ok) return;
  const int64_t now = MachineNowMs();
  const int64_t in_day = now - FloorDiv(now, kMsPerDay) * kMsPerDay;
  SetMachineNowMs(DaysFromCivil(year, month, day) * kMsPerDay + in_day);
}

void SetTime(uint16_t hour, uint16_t minute, uint16_t second,
             uint16_t hundredths) {
  const bool ok = hour < 24 && minute < 60 && second < 60 && hundredths < 100;
  EmitEvent("set_time", {{"hour", hour},
                         {"minute", minute},
                         {"second", second},
                         {"accepted", ok, true}});
  if (!ok) return;
  // Only the time of day changes; 01:02:03.04 becomes midnight + 3723040 ms.
  const int64_t midnight = FloorDiv(MachineNowMs(), kMsPerDay) * kMsPerDay;
  SetMachineNowMs(midnight + hour * 3600000LL + minute * 60000LL +
                  second * 1000LL + hundredths * 10LL);
}
