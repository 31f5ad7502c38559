// DOS date and time over the machine clock. Every reading moves a virtual
// clock on by 1 ms; setting a value moves the clock's offset.
#include "platform/console/backend.h"
#include "platform/dos.h"
#include "platform/run/clock.h"
#include "platform/run/events.h"

namespace {

constexpr int64_t kMsPerDay = 86400000;

int64_t FloorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// Days since 1970-01-01 of a Gregorian date, and back.
int64_t DaysFromDate(int64_t y, int64_t m, int64_t d) {
  y -= m <= 2;
  const int64_t era = FloorDiv(y, 400);
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

void DateFromDays(int64_t z, int64_t& y, int64_t& m, int64_t& d) {
  z += 719468;
  const int64_t era = FloorDiv(z, 146097);
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp + (mp < 10 ? 3 : -9);
  y = yoe + era * 400 + (m <= 2);
}

int DaysInMonth(int y, int m) {
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (m == 2 && ((y % 4 == 0 && y % 100 != 0) || y % 400 == 0)) return 29;
  return kDays[m - 1];
}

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
  int64_t y, m, d;
  DateFromDays(days, y, m, d);
  year = static_cast<uint16_t>(y);
  month = static_cast<uint16_t>(m);
  day = static_cast<uint16_t>(d);
  // 1970-01-01 was a Thursday.
  weekday = static_cast<uint16_t>(((days % 7) + 7 + 4) % 7);
}

void GetTime(uint16_t& hour, uint16_t& minute, uint16_t& second,
             uint16_t& hundredths) {
  const int64_t now = ReadClock();
  const int64_t in_day = now - FloorDiv(now, kMsPerDay) * kMsPerDay;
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
  SetMachineNowMs(DaysFromDate(year, month, day) * kMsPerDay + in_day);
}

void SetTime(uint16_t hour, uint16_t minute, uint16_t second,
             uint16_t hundredths) {
  const bool ok = hour < 24 && minute < 60 && second < 60 && hundredths < 100;
  EmitEvent("set_time", {{"hour", hour},
                         {"minute", minute},
                         {"second", second},
                         {"accepted", ok, true}});
  if (!ok) return;
  const int64_t midnight = FloorDiv(MachineNowMs(), kMsPerDay) * kMsPerDay;
  SetMachineNowMs(midnight + hour * 3600000LL + minute * 60000LL +
                  second * 1000LL + hundredths * 10LL);
}
