// The machine clock, DOS date and time, and the events file.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/console/console.h"
#include "platform/console/console_start.h"
#include "platform/dos.h"
#include "platform/run/clock.h"
#include "platform/run/events.h"
#include "platform/run/options.h"
#include "tests/support/harness.h"
#include "tests/support/platform_kit.h"

namespace {

// Milliseconds since 1970 of a calendar date and time.
int64_t Ms(int y, unsigned mo, unsigned d, int h = 0, int mi = 0, int s = 0) {
  return kit::LocalMs(y, mo, d, h, mi, s);
}

struct Date {
  uint16_t y, m, d, wd;
};
// On the virtual clock each call is a reading and moves the time on by 1 ms, so the number of
// calls matters to tests that check elapsed time.
Date ReadDate() {
  Date r{};
  GetDate(r.y, r.m, r.d, r.wd);
  return r;
}
struct Time {
  uint16_t h, m, s, hs;
};
// Like ReadDate, this costs 1 ms on the virtual clock; the values returned are those from before
// that step.
Time ReadTime() {
  Time r{};
  GetTime(r.h, r.m, r.s, r.hs);
  return r;
}

TEST(ClockVirtual, MovesOnlyWhenLookedAt) {
  // Starts 5 ms short of a full second, so that a handful of readings carries the time into the
  // next one.
  StartClock(ClockKind::Virtual, Ms(1995, 1, 3, 10, 0, 0) + 995);
  std::string error;
  ASSERT_TRUE(StartConsole(HostOptions{}, ConsoleKind::Headless, error));
  EXPECT_EQ(MachineElapsedMs(), 0);
  EXPECT_EQ(MachineElapsedMs(), 0);  // looking at t is no reading
  Time t = ReadTime();
  EXPECT_EQ(t.h, 10);
  EXPECT_EQ(t.s, 0);
  // 995 ms is shown as 99 hundredths: the last digit is cut, not rounded.
  EXPECT_EQ(t.hs, 99);
  EXPECT_EQ(MachineElapsedMs(), 1);
  for (int i = 0; i < 4; ++i) ReadTime();
  // Five readings came before, so this one sees 995 + 5 ms, which is exactly the next second.
  t = ReadTime();  // the sixth reading: 1000 ms past the second
  EXPECT_EQ(t.s, 1);
  EXPECT_EQ(t.hs, 0);
  ReadDate();
  // Polling the keyboard counts as a reading too: six times, one date and this poll make the 8 ms
  // checked next.
  KeyPressed();
  EXPECT_EQ(MachineElapsedMs(), 8);
  AdvanceClock(1000);
  EXPECT_EQ(MachineElapsedMs(), 1008);
  // 995 ms at the start plus 1008 elapsed is 2003 ms past 10:00:00.
  EXPECT_EQ(MachineNowMs(), Ms(1995, 1, 3, 10, 0, 2) + 3);
}

TEST(ClockVirtual, TenthsDigitChangesEveryHundredReadings) {
  StartClock(ClockKind::Virtual, Ms(2001, 5, 6, 23, 59, 59));
  int changes = 0;
  // No tenths digit equals -1, so the first reading counts as a change.
  int prev = -1;
  for (int i = 0; i < 1000; ++i) {
    const int tenths = ReadTime().hs / 10;
    if (tenths != prev) ++changes;
    prev = tenths;
  }
  // The readings see 0 to 999 ms, so the digit runs from 0 to 9 once. The last step then brings
  // the clock to midnight exactly.
  EXPECT_EQ(changes, 10);
  // Past midnight: the date moves on too.
  const Date d = ReadDate();
  EXPECT_EQ(d.y, 2001);
  EXPECT_EQ(d.m, 5);
  EXPECT_EQ(d.d, 7);
}

TEST(ClockDate, WeekdaysFromSunday) {
  // Sunday is 0, as 2024-03-10 shows. The 1969 case has a negative millisecond count, so the day
  // must be found by rounding down, not toward zero.
  const struct {
    int y;
    unsigned m, d;
    int weekday;
  } cases[] = {{1995, 1, 3, 2}, {2000, 2, 29, 2}, {1980, 1, 1, 2},
               {2099, 12, 31, 4}, {1970, 1, 1, 4}, {2024, 3, 10, 0},
               {1969, 12, 31, 3}};
  for (const auto& c : cases) {
    // Noon keeps the date well away from either day boundary.
    StartClock(ClockKind::Virtual, Ms(c.y, c.m, c.d, 12));
    const Date d = ReadDate();
    EXPECT_EQ(d.y, c.y);
    EXPECT_EQ(d.m, c.m);
    EXPECT_EQ(d.d, c.d);
    EXPECT_EQ(d.wd, c.weekday) << c.y << "-" << c.m << "-" << c.d;
  }
}

TEST(ClockDate, SetDateAcceptsOnlyPossibleDates) {
  // Covers both ends of the accepted years, 1980 and 2099, and the leap rule: 1996 and 2000 have a
  // 29 February, 1995 does not.
  const struct {
    uint16_t y, m, d;
    bool ok;
  } cases[] = {
      {1996, 2, 29, true},  {1995, 2, 29, false}, {2000, 2, 29, true},
      {1995, 13, 1, false}, {1995, 0, 1, false},  {1995, 1, 32, false},
      {1995, 4, 31, false}, {1995, 1, 0, false},  {1979, 12, 31, false},
      {1980, 1, 1, true},   {2099, 12, 31, true}, {2100, 1, 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.y << "-" << c.m << "-" << c.d);
    const int64_t start = Ms(1995, 6, 15, 8, 30, 0);
    StartClock(ClockKind::Virtual, start);
    CaptureEventsInMemory();
    // Taken before the setting, so that the shift can be compared below.
    const int64_t offset = ClockOffsetMs();
    SetDate(c.y, c.m, c.d);
    // A refused date is logged as well, with the values asked for and accepted set to false.
    ASSERT_EQ(CapturedEvents().size(), 1u);
    const std::string& e = CapturedEvents()[0];
    EXPECT_EQ(th::EventName(e), "set_date");
    EXPECT_EQ(th::EventInt(e, "year"), c.y);
    EXPECT_EQ(th::EventInt(e, "month"), c.m);
    EXPECT_EQ(th::EventInt(e, "day"), c.d);
    EXPECT_EQ(th::EventInt(e, "accepted"), c.ok ? 1 : 0);
    // EventInt gives 1 for true, so it cannot tell a boolean from a number; the parsed value must
    // be a JSON boolean.
    EXPECT_EQ(nlohmann::json::parse(e).at("accepted"), nlohmann::json(c.ok));
    const int64_t now = MachineNowMs();
    if (c.ok) {
      EXPECT_EQ(now, Ms(c.y, c.m, c.d, 8, 30, 0));  // time of day kept
      // Exact equality works because neither setting nor asking for the time moves the virtual
      // clock: the offset shifts by just the size of the jump.
      EXPECT_EQ(ClockOffsetMs() - offset, now - start);
    } else {
      EXPECT_EQ(now, start);
      EXPECT_EQ(ClockOffsetMs(), offset);
    }
    CloseEvents();
  }
}

TEST(ClockDate, SetTimeAcceptsOnlyPossibleTimes) {
  // Each field is tried one past its highest value: hour 24, minute 60, second 60 and hundredth
  // 100.
  const struct {
    uint16_t h, m, s, hs;
    bool ok;
  } cases[] = {
      {0, 0, 0, 0, true},     {23, 59, 59, 0, true}, {24, 0, 0, 0, false},
      {12, 60, 0, 0, false},  {12, 0, 60, 0, false}, {12, 0, 0, 100, false},
      {7, 5, 3, 50, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.h << ":" << c.m << ":" << c.s);
    const int64_t start = Ms(1995, 6, 15, 8, 30, 0);
    StartClock(ClockKind::Virtual, start);
    CaptureEventsInMemory();
    SetTime(c.h, c.m, c.s, c.hs);
    ASSERT_EQ(CapturedEvents().size(), 1u);
    const std::string& e = CapturedEvents()[0];
    EXPECT_EQ(th::EventName(e), "set_time");
    EXPECT_EQ(th::EventInt(e, "hour"), c.h);
    EXPECT_EQ(th::EventInt(e, "minute"), c.m);
    EXPECT_EQ(th::EventInt(e, "second"), c.s);
    EXPECT_EQ(th::EventInt(e, "accepted"), c.ok ? 1 : 0);
    // A hundredth is 10 ms, so 7:05:03.50 lands 500 ms past the second. A refused time leaves the
    // clock at its start.
    EXPECT_EQ(MachineNowMs(),
              c.ok ? Ms(1995, 6, 15, c.h, c.m, c.s) + c.hs * 10 : start);
    if (c.ok) {
      // The first reading after the setting returns the set time unchanged, since a reading moves
      // the clock only afterwards.
      const Time t = ReadTime();
      EXPECT_EQ(t.h, c.h);
      EXPECT_EQ(t.m, c.m);
      EXPECT_EQ(t.s, c.s);
      EXPECT_EQ(t.hs, c.hs);
      // Setting the time keeps the date, even at 23:59:59, where the single earlier reading added
      // just 1 ms.
      EXPECT_EQ(ReadDate().d, 15);
    }
    CloseEvents();
  }
}

TEST(ClockVirtual, SettingTheTimeLeavesTheEventTimeLine) {
  StartClock(ClockKind::Virtual, Ms(1995, 6, 15, 8, 30, 0));
  AdvanceClock(500);
  SetTime(1, 0, 0, 0);
  SetDate(2010, 1, 1);
  // Elapsed time counts only what passed since the start, so events stay in order although the
  // clock went back to 1:00 and then jumped years ahead.
  EXPECT_EQ(MachineElapsedMs(), 500);
  AdvanceClock(250);
  // SetDate kept the 1:00:00 set just before it, and only the later 250 ms were added.
  EXPECT_EQ(MachineNowMs(), Ms(2010, 1, 1, 1, 0, 0) + 250);
}

// The virtual clock's offset is taken against the host's local time at
// its start, whether it is first asked for before or after a setting.
TEST(ClockVirtual, OffsetIsTheStartLessTheHostTimeAtTheStartPlusTheChanges) {
  const int64_t hour = 3600 * 1000;
  // The second pass asks for the offset only after the clock was changed; a host time worked out
  // from the changed clock at that point would give a wrong result.
  for (const bool asked_first : {true, false}) {
    SCOPED_TRACE(asked_first ? "asked before the setting" : "asked after it");
    StartClock(ClockKind::Virtual, HostLocalNowMs() + hour);
    EXPECT_EQ(ClockChangesMs(), 0);
    if (asked_first) {
      // The host clock may run on a little between the call that computed the start and the start
      // itself, hence the 100 ms of tolerance.
      EXPECT_NEAR(static_cast<double>(ClockOffsetMs()), hour, 100);
    }
    const int64_t was = MachineNowMs();
    SetMachineNowMs(was - 5 * hour);
    EXPECT_EQ(ClockChangesMs(), -5 * hour);
    // One hour ahead at the start less five hours of change is four hours behind.
    EXPECT_NEAR(static_cast<double>(ClockOffsetMs()), -4 * hour, 100);
    SetMachineNowMs(was);
    // Changes are added up with their signs, so going back to the earlier time cancels them
    // exactly.
    EXPECT_EQ(ClockChangesMs(), 0);
    EXPECT_NEAR(static_cast<double>(ClockOffsetMs()), hour, 100);
  }
}

TEST(ClockReal, HostClockPlusOffset) {
  const int64_t hour = 3600 * 1000;
  StartClock(ClockKind::Real, HostLocalNowMs() + hour);
  EXPECT_EQ(CurrentClockKind(), ClockKind::Real);
  EXPECT_NEAR(static_cast<double>(ClockOffsetMs()), hour, 100);
  EXPECT_NEAR(static_cast<double>(MachineNowMs() - HostLocalNowMs()), hour, 100);
  const int64_t offset = ClockOffsetMs();
  TickClock();  // a reading takes no time of its own on the real clock
  EXPECT_LT(MachineElapsedMs(), 100);
  // Real time passes between reading the clock and setting it, so the shift is checked with a
  // tolerance and not for equality.
  SetMachineNowMs(MachineNowMs() + 10 * 60 * 1000);
  EXPECT_NEAR(static_cast<double>(ClockOffsetMs() - offset), 600000, 100);
  EXPECT_NEAR(static_cast<double>(ClockChangesMs()), 600000, 100);
  const int64_t before = MachineElapsedMs();
  AdvanceClock(30);  // sleeps
  // Only a lower bound: a sleep may last longer than asked.
  EXPECT_GE(MachineElapsedMs() - before, 30);
}

TEST(ClockReal, HostLocalTimeFollowsTheTimeZone) {
  const char* old = std::getenv("TZ");
  // Copied because setenv may invalidate the pointer from getenv; afterwards old serves only to
  // tell whether TZ was set.
  const std::string saved = old ? old : "";
  setenv("TZ", "UTC0", 1);
  // Makes the C library read TZ again, which changing the environment alone does not guarantee.
  tzset();
  const int64_t utc = HostLocalNowMs();
  // POSIX counts the offset from local time to UTC, so a zone to the east has a negative number.
  setenv("TZ", "XXX-3", 1);  // three hours east of UTC
  tzset();
  const int64_t east = HostLocalNowMs();
  // A variable that was not set is removed again, since an empty TZ is a different setting. The
  // restore comes before the check, so later tests get the old zone back.
  if (old) setenv("TZ", saved.c_str(), 1); else unsetenv("TZ");
  tzset();
  EXPECT_NEAR(static_cast<double>(east - utc), 3 * 3600 * 1000, 1000);
}

// ---- events -------------------------------------------------------------------

TEST(ClockEvents, JsonLinesWithMachineTime) {
  th::TempDir tmp;
  const auto file = tmp.path / "events.jsonl";
  StartClock(ClockKind::Virtual, Ms(1995, 1, 3));
  std::string error;
  ASSERT_TRUE(OpenEvents(file, error)) << error;
  EmitEvent("halt");
  AdvanceClock(1234);
  // Fields are written in the order given here, after t and event; the comparison below is on the
  // exact text.
  EmitEvent("disk_read", {{"cylinder", 0}, {"head", 1}, {"sector", 1},
                          {"status", 0}});
  // The third member makes the 1 come out as true. The time stays at 1234, as emitting an event
  // does not move the clock.
  EmitEvent("set_time", {{"hour", 7}, {"accepted", 1, true}});
  // Written at once: readable before the log is closed.
  const std::string early = th::ReadFile(file);
  CloseEvents();
  EXPECT_EQ(early,
            "{\"t\":0,\"event\":\"halt\"}\n"
            "{\"t\":1234,\"event\":\"disk_read\",\"cylinder\":0,\"head\":1,"
            "\"sector\":1,\"status\":0}\n"
            "{\"t\":1234,\"event\":\"set_time\",\"hour\":7,\"accepted\":true}\n");
  EmitEvent("exit", {{"code", 0}});  // after the close: nowhere
  EXPECT_EQ(th::ReadFile(file), early);
  // Missing parent directories are not created: opening fails, and the error text must name the
  // path.
  EXPECT_FALSE(OpenEvents(tmp.path / "no" / "such" / "dir.jsonl", error));
  EXPECT_NE(error.find("dir.jsonl"), std::string::npos);
}

}  // namespace
