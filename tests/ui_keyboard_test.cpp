// Clock-watching waits, the timed key wait, hidden entry and the numeric
// field, measured on the virtual clock.
#include <gtest/gtest.h>

#include <string>

#include "tests/support/platform_kit.h"
#include "ui/keyboard.h"
#include "ui/windows.h"

namespace {

const int64_t kTen = kit::LocalMs(1995, 1, 3, 10, 0, 0);

TEST(UiKeyboardTest, WaitTenthsCountsChangesOfTheTenthsDigit) {
  struct Case {
    int64_t start_offset_ms;  // into the second at the start
    uint16_t n;
    int64_t min_ms, max_ms;
  };
  const Case cases[] = {
      {0, 0, 1, 1},  // a single reading
      {0, 1, 99, 102},
      {50, 1, 49, 52},  // the first tenth is cut short
      {0, 10, 999, 1002},
      {98, 10, 900, 905},
      {0, 200, 19999, 20002},
  };
  for (const Case& c : cases) {
    kit::StartConsoleForTest("", kTen + c.start_offset_ms);
    const int64_t start = MachineElapsedMs();
    WaitTenths(c.n);
    const int64_t took = MachineElapsedMs() - start;
    EXPECT_GE(took, c.min_ms) << "n " << c.n << " offset " << c.start_offset_ms;
    EXPECT_LE(took, c.max_ms) << "n " << c.n << " offset " << c.start_offset_ms;
  }
}

TEST(UiKeyboardTest, WaitKeyTimedFoldsKeysAndKeepsThePresetOnATimeout) {
  struct Case {
    const char* keys;
    int32_t limit;
    char expected;
  };
  const Case cases[] = {
      {"<after 0s>a", 5, 'a'},
      {"<after 0s><F1>", 5, static_cast<char>(187)},
      {"<after 0s><Up>", 5, static_cast<char>(200)},
      {"<after 2500ms>z", 5, 'z'},
      {"", 3, '?'},            // no key: the preset stays
      {"<after 0s>a", 0, '?'},  // limit 0: gives up at once
  };
  for (const Case& c : cases) {
    kit::StartConsoleForTest(c.keys);
    char key = '?';
    WaitKeyTimed(key, c.limit);
    EXPECT_EQ(key, c.expected) << c.keys << " limit " << c.limit;
  }
}

TEST(UiKeyboardTest, WaitKeyTimedGivesUpAfterLimitChangesOfTheSecond) {
  for (int64_t offset : {0, 400, 990}) {
    kit::StartConsoleForTest("", kTen + offset);
    char key = '?';
    const int64_t start = MachineElapsedMs();
    WaitKeyTimed(key, 3);
    const int64_t took = MachineElapsedMs() - start;
    EXPECT_GT(took, 2000) << offset;
    EXPECT_LE(took, 3004) << offset;
  }
  // A waiting key is not read when the limit is 0.
  kit::StartConsoleForTest("<after 0s>q");
  AdvanceClock(10);
  char key = '?';
  WaitKeyTimed(key, 0);
  EXPECT_EQ(key, '?');
  EXPECT_EQ(ReadKey(), 'q');
}

TEST(UiKeyboardTest, ReadHiddenShowsXAndKeepsKeysOutOfTheLog) {
  struct Case {
    const char* keys;
    std::string text;
  };
  const Case cases[] = {
      {"abc<Enter>", "abc"},
      {"ab<Bksp>c<Enter>", std::string("ab\bc")},
      // Escape and a two-part key, folded to 59 + 128, are characters too.
      {"a<Esc><F1><Enter>", std::string("a\x1b") + static_cast<char>(187)},
  };
  for (const Case& c : cases) {
    const size_t first = kit::StartConsoleForTest(c.keys);
    GotoXY(5, 2);
    std::string text = "old";
    ReadHidden(text, 120);
    const std::vector<std::string> events = kit::EventsFrom(first);
    for (const std::string& e : kit::Named(events, "key"))
      EXPECT_FALSE(th::EventHas(e, "code")) << e;
    EXPECT_FALSE(kit::Named(events, "key").empty());
    EXPECT_EQ(text, c.text) << c.keys;
    EXPECT_EQ(kit::CellText(5, 2, static_cast<int>(text.size()) + 1),
              std::string(text.size(), 'X') + " ")
        << c.keys;
  }
  // After the entry, keys are logged with their codes again.
  const size_t first = kit::StartConsoleForTest("p<Enter>k");
  std::string text;
  ReadHidden(text, 120);
  EXPECT_EQ(ReadKey(), 'k');
  const auto keys = kit::Named(kit::EventsFrom(first), "key");
  ASSERT_FALSE(keys.empty());
  EXPECT_EQ(th::EventInt(keys.back(), "code"), 'k');
}

TEST(UiKeyboardTest, ReadHiddenTimesOutWithWhatWasTyped) {
  kit::StartConsoleForTest("ab<after 200s>c");
  std::string text;
  const int64_t start = MachineElapsedMs();
  ReadHidden(text, 120);
  EXPECT_EQ(text, "ab");
  const int64_t took = MachineElapsedMs() - start;
  EXPECT_GT(took, 2000 + 119000);
  EXPECT_LE(took, 2000 + 120100);

  kit::StartConsoleForTest();
  ReadHidden(text, 2);
  EXPECT_EQ(text, "");
}

TEST(UiKeyboardTest, ReadNumberFields) {
  struct Case {
    uint8_t n;
    const char* keys;
    int16_t value;
    const char* shown;  // the field from where it began
  };
  const Case cases[] = {
      {2, "12x", 12, "12 "},  // complete without Enter; x is left unread
      {2, "5<Enter>", 5, "5 "},
      {2, "<Enter>5<Enter>", 5, "5 "},  // Enter on an empty field is ignored
      {2, "a1b<F1>2", 12, "12 "},       // other keys are not shown
      {2, "1<Bksp>73", 73, "73 "},
      {2, "<Bksp>4<Enter>", 4, "4 "},
      {4, "0007", 7, "0007 "},
      {4, "1995", 1995, "1995 "},
      {0, "99999<Enter>", 32767, "99999 "},
  };
  for (const Case& c : cases) {
    kit::StartConsoleForTest(c.keys);
    DrawWindow(1, 1, 80, 25, 0, 7, 0);
    GotoXY(10, 3);
    int16_t value = -1;
    ReadNumber(c.n, value);
    EXPECT_EQ(value, c.value) << c.keys;
    const std::string shown = c.shown;
    EXPECT_EQ(kit::CellText(10, 3, static_cast<int>(shown.size())), shown)
        << c.keys;
    if (std::string(c.keys) == "12x") {
      EXPECT_EQ(ReadKey(), 'x');
    }
    if (std::string(c.keys) == "1<Bksp>73") {
      EXPECT_EQ(WhereX(), 12);  // on the cell after the 3
    }
  }
}

}  // namespace
