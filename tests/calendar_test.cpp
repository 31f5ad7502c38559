// The calendar of the clock, the DOS date and the FAT stamps: days since
// 1970 and back, checked against dates the host's own calendar gives.
#include <gtest/gtest.h>

#include <ctime>

#include "platform/run/calendar.h"

namespace {

// Days since 1970 of a UTC date, as the C library counts them.
int64_t HostDays(int year, int month, int day) {
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  return static_cast<int64_t>(timegm(&tm)) / 86400;  // midnight: exact
}

}  // namespace

TEST(Calendar, KnownDays) {
  struct Case {
    int64_t year;
    int month, day;
    int64_t days;
  };
  const Case cases[] = {
      {1970, 1, 1, 0},        {1969, 12, 31, -1},    {1980, 1, 1, 3652},
      {2000, 2, 29, 11016},   {2000, 3, 1, 11017},   {2099, 12, 31, 47481},
      {2100, 3, 1, 47541},    {1900, 3, 1, -25508},  {1600, 2, 29, -135081},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DaysFromCivil(c.year, c.month, c.day), c.days) << c.year << "-" << c.month;
    const CivilDate back = CivilFromDays(c.days);
    EXPECT_EQ(back.year, c.year) << c.days;
    EXPECT_EQ(back.month, c.month) << c.days;
    EXPECT_EQ(back.day, c.day) << c.days;
  }
}

// Every day from 1900 to 2200 against the host's calendar, there and back,
// and the month lengths with it.
TEST(Calendar, AgreesWithTheHostDayByDay) {
  for (int year = 1900; year <= 2200; ++year) {
    for (int month = 1; month <= 12; ++month) {
      const int length = DaysInMonth(year, month);
      ASSERT_EQ(HostDays(year, month, length) + 1,
                month == 12 ? HostDays(year + 1, 1, 1) : HostDays(year, month + 1, 1))
          << year << "-" << month;
      for (int day = 1; day <= length; ++day) {
        const int64_t days = DaysFromCivil(year, month, day);
        ASSERT_EQ(days, HostDays(year, month, day)) << year << "-" << month << "-" << day;
        const CivilDate back = CivilFromDays(days);
        ASSERT_TRUE(back.year == year && back.month == month && back.day == day) << days;
      }
    }
  }
}

TEST(Calendar, FloorDivRoundsDown) {
  EXPECT_EQ(FloorDiv(7, 2), 3);
  EXPECT_EQ(FloorDiv(-7, 2), -4);
  EXPECT_EQ(FloorDiv(-8, 2), -4);
  EXPECT_EQ(FloorDiv(-1, 86400000), -1);
  EXPECT_EQ(FloorDiv(0, 86400000), 0);
}
