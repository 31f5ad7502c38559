// Date and time texts and the 365/30 day difference on a set clock.
#include <gtest/gtest.h>

#include <string>

#include "tests/support/platform_kit.h"
#include "util/datetime.h"

namespace {

void SetClock(int year, unsigned month, unsigned day, int hour = 12,
              int minute = 0, int second = 0) {
  StartClock(ClockKind::Virtual,
             kit::LocalMs(year, month, day, hour, minute, second));
}

TEST(UtilDateTimeTest, DateTextAndWeekday) {
  struct Case {
    int year;
    unsigned month, day;
    const char* date;
    const char* weekday;
  };
  const Case cases[] = {
      {1995, 1, 3, "03.01. 1995", "utery"},
      {1995, 11, 14, "14.11. 1995", "utery"},
      {1995, 1, 1, "01.01. 1995", "nedele"},
      {1995, 1, 2, "02.01. 1995", "pondeli"},
      {1995, 1, 4, "04.01. 1995", "streda"},
      {1995, 1, 5, "05.01. 1995", "ctvrtek"},
      {1995, 1, 6, "06.01. 1995", "patek"},
      {2024, 12, 28, "28.12. 2024", "sobota"},
  };
  for (const Case& c : cases) {
    SetClock(c.year, c.month, c.day);
    std::string weekday;
    EXPECT_EQ(DateText(&weekday), c.date);
    EXPECT_EQ(weekday, c.weekday) << c.date;
    EXPECT_EQ(DateText(), c.date);
  }
}

TEST(UtilDateTimeTest, TimeText) {
  SetClock(1995, 1, 3, 9, 5, 7);
  EXPECT_EQ(TimeText(), "09:05:07");
  SetClock(1995, 1, 3, 0, 0, 0);
  EXPECT_EQ(TimeText(), "00:00:00");
  SetClock(1995, 1, 3, 23, 59, 59);
  EXPECT_EQ(TimeText(), "23:59:59");
}

TEST(UtilDateTimeTest, DayDifferenceByThe365And30Rule) {
  struct Case {
    int year;
    unsigned month, day;  // today
    std::string stored;
    int16_t expected;
  };
  const Case cases[] = {
      {1995, 1, 8, "01.01. 1995", -7},
      {1995, 1, 3, "03.01. 1995", 0},
      {1995, 1, 3, "03.01. 1995 and more", 0},
      {1995, 1, 3, "20.12. 1994", -18},  // 14 calendar days
      {1995, 3, 1, "31.01. 1995", -30},  // 29 calendar days
      {1995, 1, 3, "10.01. 1995", 7},    // a date to come
      // Written without leading zeros: the day and month pieces are "3."
      // and ". " and count as 0, the year piece is "95".
      {1995, 1, 3, "3.1. 1995",
       static_cast<int16_t>(365 * (95 - 1995) + 30 * (0 - 1) + (0 - 3))},
      // Nothing stored: every piece counts as 0, in 16 bits.
      {1995, 1, 3, "",
       static_cast<int16_t>(365 * (0 - 1995) + 30 * (0 - 1) + (0 - 3))},
      // Leading blanks and a sign are part of a number.
      {1995, 1, 3, " 3. 1. 1995", 0},
      {1995, 1, 3, "03.01.  995", static_cast<int16_t>(365 * (995 - 1995))},
      {1995, 1, 3, "03.+1. 1995", 0},
      {1995, 1, 3, "03.01. 19x5", static_cast<int16_t>(-365 * 1995)},
      {1995, 1, 3, "03.01. 1996", 365},
  };
  for (const Case& c : cases) {
    SetClock(c.year, c.month, c.day);
    EXPECT_EQ(DayDifference(c.stored), c.expected) << "'" << c.stored << "'";
  }
}

}  // namespace
