// The console: output rules, window and colours, keys on the virtual clock,
// screen dumps and the headless end.
#include <gtest/gtest.h>
#include <iconv.h>

#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/console/backend.h"
#include "platform/console/console.h"
#include "platform/console/console_start.h"
#include "platform/dos.h"
#include "platform/dos/dos_start.h"
#include "platform/finish.h"
#include "platform/machine/machine.h"
#include "platform/run/clock.h"
#include "platform/run/end.h"
#include "platform/run/events.h"
#include "platform/run/options.h"
#include "tests/support/harness.h"
#include "tests/support/platform_kit.h"

namespace {

namespace fs = std::filesystem;

constexpr int64_t kStartMs = 788954400000;  // 1995-01-03 10:00:00

class ConsoleFixture : public ::testing::Test {
 protected:
  void Start(const std::string& keys,
             std::optional<fs::path> screens_dir = std::nullopt,
             std::optional<fs::path> screen_file = std::nullopt) {
    StartClock(ClockKind::Virtual, kStartMs);
    CaptureEventsInMemory();
    HostOptions options;
    options.keys_text = keys;
    options.screens_dir = screens_dir;
    options.screen_file = screen_file;
    std::string error;
    ASSERT_TRUE(StartConsole(options, ConsoleKind::Headless, error)) << error;
  }
  void SetUp() override { Start(""); }

  static th::Screen Dump() {
    th::Screen s;
    const std::string text = FormatScreenDump(CurrentScreenView());
    EXPECT_TRUE(th::ParseScreen(text, s)) << text;
    return s;
  }
  // Screen text of one row, columns col..col+len-1, as the program wrote it.
  static std::string Cells(int col, int row, int len) {
    std::string out;
    const uint8_t* m = ScreenMemory();
    for (int i = 0; i < len; ++i)
      out += static_cast<char>(m[((row - 1) * 80 + col - 1 + i) * 2]);
    return out;
  }
  static uint8_t AttrAt(int col, int row) {
    return ScreenMemory()[((row - 1) * 80 + col - 1) * 2 + 1];
  }
  static std::vector<std::string> Events(const std::string& name) {
    std::vector<std::string> out;
    for (const std::string& e : CapturedEvents())
      if (th::EventName(e) == name) out.push_back(e);
    return out;
  }
  // The run ends through EndProgram and is finished as main finishes it;
  // its exit code.
  static int EndCode(const std::function<void()>& run) {
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    int code = -1;
    try {
      run();
    } catch (const ProgramEnd& e) {
      code = FinishProgram(e);
    }
    testing::internal::GetCapturedStdout();
    last_stderr_ = testing::internal::GetCapturedStderr();
    return code;
  }
  static inline std::string last_stderr_;
  // The line of the console; the program end may add its own lines after
  // it (a machine left by another test whose state cannot be saved).
  static std::string FirstLine(const std::string& s) {
    return s.substr(0, s.find('\n') + 1);
  }
};

using ConsoleOutput = ConsoleFixture;
using ConsoleKeys = ConsoleFixture;
using ConsoleDump = ConsoleFixture;

// ---- output ------------------------------------------------------------------

struct OutputCase {
  const char* name;
  // Screen coordinates counted from 1, with both corners inside: {30, 10, 32, 11} is three columns
  // by two rows.
  WindowRect window;
  const char* text;
  std::vector<std::string> rows;  // the window's rows afterwards
  int col, row;                   // cursor, relative to the window
};

// The cases pin down that wrapping happens with the character that fills the last column, not with
// the one after it. Fifteen characters in a 5 by 3 window therefore scroll at once: "abcde" is
// lost, the last row is blank and the cursor stands at 1, 3.
TEST_F(ConsoleOutput, WritesWrapsAndScrollsInsideTheWindow) {
  const OutputCase cases[] = {
      {"plain", {1, 1, 5, 3}, "ab", {"ab   ", "     ", "     "}, 3, 1},
      {"wrap past the right edge", {1, 1, 5, 3}, "abcdefg",
       {"abcde", "fg   ", "     "}, 3, 2},
      {"last cell of a row wraps at once", {1, 1, 5, 3}, "abcde",
       {"abcde", "     ", "     "}, 1, 2},
      {"bottom-right cell scrolls at once", {1, 1, 5, 3}, "abcdefghijklmno",
       {"fghij", "klmno", "     "}, 1, 3},
      {"backspace moves left", {1, 1, 5, 3}, "ab\bc", {"ac   ", "     ", "     "},
       3, 1},
      {"backspace stops at the left edge", {1, 1, 5, 3}, "\b\bx",
       {"x    ", "     ", "     "}, 2, 1},
      {"line feed keeps the column", {1, 1, 5, 3}, "ab\ncd",
       {"ab   ", "  cd ", "     "}, 5, 2},
      {"carriage return to the left edge", {1, 1, 5, 3}, "abc\rX",
       {"Xbc  ", "     ", "     "}, 2, 1},
      {"bell prints nothing", {1, 1, 5, 3}, "a\ab", {"ab   ", "     ", "     "},
       3, 1},
      {"line feed at the bottom scrolls", {1, 1, 5, 3}, "a\r\nb\r\nc\r\nd",
       {"b    ", "c    ", "d    "}, 2, 3},
      {"window away from the corner", {30, 10, 32, 11}, "1234567",
       {"456", "7  "}, 2, 2},
      {"a window of one row", {10, 5, 14, 5}, "abcdefg", {"fg   "}, 3, 1},
  };
  for (const OutputCase& t : cases) {
    SCOPED_TRACE(t.name);
    // Gives each case a blank full screen and drops the window of the case before.
    TextMode(3);
    Window(t.window.x1, t.window.y1, t.window.x2, t.window.y2);
    Write(t.text);
    for (size_t i = 0; i < t.rows.size(); ++i)
      EXPECT_EQ(Cells(t.window.x1, t.window.y1 + static_cast<int>(i),
                      t.window.x2 - t.window.x1 + 1),
                t.rows[i])
          << "row " << i + 1;
    EXPECT_EQ(WhereX(), t.col);
    EXPECT_EQ(WhereY(), t.row);
  }
}

// The window is four columns by two rows, so each Write fills exactly one row. The dots around it
// show whether a scroll inside the window touches a neighbouring cell on any side.
TEST_F(ConsoleOutput, ScrollingLeavesTheRestOfTheScreenAndUsesTheAttribute) {
  SetTextAttr(0x07);
  for (int i = 0; i < 25 * 80; ++i) WriteChar('.');  // scrolls once at the end
  Window(3, 3, 6, 4);
  SetTextAttr(0x1E);
  Write("ABCD");  // row 1 of the window
  Write("EFGH");  // row 2, bottom-right: scrolls at once
  EXPECT_EQ(Cells(3, 3, 4), "EFGH");
  EXPECT_EQ(Cells(3, 4, 4), "    ");
  EXPECT_EQ(AttrAt(3, 4), 0x1E);  // the new line in the current attribute
  EXPECT_EQ(Cells(2, 3, 1), ".");
  EXPECT_EQ(Cells(7, 3, 1), ".");
  EXPECT_EQ(Cells(3, 2, 4), "....");
  EXPECT_EQ(Cells(3, 5, 4), "....");
  EXPECT_EQ(AttrAt(2, 4), 0x07);
  // Row 25 became blank when dot number 2000 filled the bottom-right cell, and it was outside the
  // later window.
  EXPECT_EQ(Cells(1, 25, 80), std::string(80, ' '));  // the full-screen scroll
  // The whole-screen write scrolled at the bottom-right cell: the first
  // row of dots left, 24 rows remain plus the blank last row.
  EXPECT_EQ(Cells(1, 24, 80), std::string(80, '.'));
}

// The screen as the output rules make it, one scroll at a time: the
// console, which makes a run of scrolls at once, must show the same at
// every look.
struct ModelScreen {
  std::vector<uint8_t> cells = std::vector<uint8_t>(80 * 25 * 2, 0);
  int x1 = 1, y1 = 1, x2 = 80, y2 = 25, cx = 1, cy = 1;
  uint8_t attr = 0x07;
  uint8_t* At(int col, int row) { return &cells[static_cast<size_t>(((row - 1) * 80 + col - 1) * 2)]; }
  void Blank(int row) {
    for (int col = x1; col <= x2; ++col) *At(col, row) = ' ', At(col, row)[1] = attr;
  }
  void NextRow() {
    if (++cy <= y2 - y1 + 1) return;
    cy = y2 - y1 + 1;
    for (int row = y1; row < y2; ++row)
      std::memcpy(At(x1, row), At(x1, row + 1), static_cast<size_t>(x2 - x1 + 1) * 2);
    Blank(y2);
  }
  void Put(char ch) {
    if (ch == '\n') return NextRow();
    if (ch == '\r') cx = 1;
    if (ch == '\b' && cx > 1) --cx;
    if (ch == '\r' || ch == '\b') return;
    uint8_t* p = At(x1 + cx - 1, y1 + cy - 1);
    p[0] = static_cast<uint8_t>(ch);
    p[1] = attr;
    if (++cx > x2 - x1 + 1) {
      cx = 1;
      NextRow();
    }
  }
};

TEST_F(ConsoleOutput, ARunOfScrollsShowsAsEachScrollWouldHaveLeftIt) {
  ModelScreen m;
  TextMode(3);
  for (size_t i = 0; i < m.cells.size(); i += 2) m.cells[i] = ' ', m.cells[i + 1] = 0x07;
  uint32_t seed = 12345;
  auto next = [&seed](uint32_t n) {
    seed = seed * 1103515245u + 12345u;
    return (seed >> 8) % n;
  };
  for (int step = 0; step < 3000; ++step) {
    switch (next(12)) {
      case 0: {  // a window: full width, narrow, one row
        const int x1 = next(3) == 0 ? 1 : 1 + static_cast<int>(next(40));
        const int y1 = 1 + static_cast<int>(next(20));
        const int x2 = next(3) == 0 ? 80 : x1 + static_cast<int>(next(static_cast<uint32_t>(81 - x1)));
        const int y2 = next(4) == 0 ? y1 : y1 + static_cast<int>(next(static_cast<uint32_t>(26 - y1)));
        Window(x1, y1, x2, y2);
        m.x1 = x1, m.y1 = y1, m.x2 = x2, m.y2 = y2, m.cx = m.cy = 1;
        break;
      }
      case 1: {
        const int col = 1 + static_cast<int>(next(static_cast<uint32_t>(m.x2 - m.x1 + 1)));
        const int row = 1 + static_cast<int>(next(static_cast<uint32_t>(m.y2 - m.y1 + 1)));
        GotoXY(col, row);
        m.cx = col, m.cy = row;
        break;
      }
      case 2:
        SetTextAttr(static_cast<uint8_t>(next(256)));
        m.attr = TextAttr();
        break;
      case 3:
        if (next(8) == 0) {
          ClrScr();
          for (int row = m.y1; row <= m.y2; ++row) m.Blank(row);
          m.cx = m.cy = 1;
        }
        break;
      case 4: {  // the screen looked at
        const uint8_t* shown = ScreenMemory();
        ASSERT_EQ(std::memcmp(shown, m.cells.data(), m.cells.size()), 0) << "step " << step;
        ASSERT_EQ(WhereX(), m.cx);
        ASSERT_EQ(WhereY(), m.cy);
        break;
      }
      default: {  // lines, sometimes more than the window holds, and single characters
        const int lines = static_cast<int>(next(4) == 0 ? next(60) : next(3));
        for (int l = 0; l < lines; ++l) {
          // Some far longer than the window shows (a deep path).
          std::string text;
          for (uint32_t k = next(10) == 0 ? next(4000) : next(100); k > 0; --k)
            text += static_cast<char>('!' + next(90));
          WriteLn(text);
          for (char ch : text + "\r\n") m.Put(ch);
        }
        const char single = "ab\r\n\b"[next(5)];
        WriteChar(single);
        m.Put(single);
      }
    }
  }
  for (int l = 0; l < 30; ++l) {  // and as a dump shows it
    WriteLn("last");
    for (char ch : std::string("last\r\n")) m.Put(ch);
  }
  EXPECT_EQ(std::memcmp(CurrentScreenView().cells, m.cells.data(), m.cells.size()), 0);
}

// Writing text at once (with WriteLn when line) leaves the screen and the
// cursor as writing it one character at a time does, each from the screen
// that set_up makes.
template <typename SetUp>
void ExpectWriteActsAsEachCharacter(const std::string& text, SetUp set_up, bool line) {
  std::vector<uint8_t> shown[2];
  int where[2][2];
  for (int way = 0; way < 2; ++way) {
    set_up();
    if (way == 0) {
      Write(text);
      if (line) WriteLn("");
    } else {
      for (const char ch : text) WriteChar(ch);
      if (line) WriteChar('\r'), WriteChar('\n');
    }
    const uint8_t* m = ScreenMemory();
    shown[way].assign(m, m + 25 * 80 * 2);
    where[way][0] = WhereX();
    where[way][1] = WhereY();
  }
  EXPECT_TRUE(shown[0] == shown[1]);
  EXPECT_EQ(where[0][0], where[1][0]);
  EXPECT_EQ(where[0][1], where[1][1]);
}

// A line far longer than the window shows leaves the screen and cursor
// as writing it character by character does, over a screen whose every
// row differs, whatever the window, the cursor and the length.
TEST_F(ConsoleOutput, ALineLongerThanTheWindowLeavesWhatEachCharacterWould) {
  struct Case {
    WindowRect w;
    int col, row;
  };
  const Case cases[] = {{{1, 1, 80, 25}, 1, 1},  {{1, 1, 80, 25}, 40, 25},
                        {{3, 3, 78, 23}, 1, 21}, {{3, 3, 78, 23}, 76, 5},
                        {{10, 5, 14, 7}, 3, 2},  {{1, 12, 80, 12}, 80, 1},
                        {{7, 7, 7, 7}, 1, 1}};
  for (const Case& c : cases) {
    const size_t width = static_cast<size_t>(c.w.x2 - c.w.x1 + 1);
    const size_t height = static_cast<size_t>(c.w.y2 - c.w.y1 + 1);
    const size_t least = (width - static_cast<size_t>(c.col) + 1) + (height + 1) * width;
    for (const size_t length : {least - 1, least, least + 1, least + width - 1, least + width,
                                least + 7 * width + 3, size_t{5000}}) {
      for (const bool line : {false, true}) {
        SCOPED_TRACE(::testing::Message() << "window " << int(c.w.x1) << "," << int(c.w.y1)
                                          << " " << width << "x" << height << " at " << c.col
                                          << "," << c.row << ", " << length << " characters"
                                          << (line ? " and a line end" : ""));
        std::string text;
        for (size_t k = 0; k < length; ++k) text += static_cast<char>('A' + (k * 7 + k / 13) % 26);
        ExpectWriteActsAsEachCharacter(text, [&] {
          TextMode(3);
          for (int k = 0; k < 25 * 80 - 1; ++k) WriteChar(static_cast<char>('a' + (k / 80) % 26));
          Window(c.w.x1, c.w.y1, c.w.x2, c.w.y2);
          GotoXY(c.col, c.row);
          SetTextAttr(0x1E);
        }, line);
      }
    }
  }
}

// A text short enough for one row, with a control byte or a plain byte
// below 14 at any place (the first, the last, where eight or sixteen
// bytes are looked at together), acts as written one character at a
// time, whether it ends inside the row, at its last cell or past it.
TEST_F(ConsoleOutput, AShortTextWithALowByteAnywhereActsAsEachCharacter) {
  const char bytes[] = {'\r', '\n', '\b', '\x0c', '\x0e'};
  const size_t lengths[] = {1, 5, 7, 8, 9, 15, 16, 17, 24, 31, 33};
  for (const size_t length : lengths) {
    for (const int ends_at : {40, 80, 81}) {  // the column of its last byte
      for (size_t at = 0; at < length; ++at) {
        for (const char byte : bytes) {
          SCOPED_TRACE(::testing::Message() << length << " bytes ending at column " << ends_at
                                            << ", byte " << int(byte) << " at " << at);
          std::string text(length, 'k');
          for (size_t k = 0; k < length; ++k) text[k] = static_cast<char>('a' + k % 26);
          text[at] = byte;
          ExpectWriteActsAsEachCharacter(text, [&] {
            TextMode(3);
            Window(1, 20, 80, 25);
            GotoXY(ends_at - static_cast<int>(length) + 1, 6);
            SetTextAttr(0x1E);
          }, true);
        }
      }
    }
  }
}

// Control bytes anywhere in a run, beside plain bytes below 14 and above
// 127, act where they stand, as written one character at a time.
TEST_F(ConsoleOutput, ControlBytesInALongRunActWhereTheyStand) {
  const struct {
    size_t at;
    char byte;
  } marks[] = {{0, '\r'},      {7, '\n'},     {8, '\x00'},  {9, '\t'},     {15, '\b'},
               {16, '\x0c'},   {23, '\x0e'},  {24, '\n'},   {31, '\x7f'},  {40, '\x80'},
               {63, '\xff'},   {64, '\r'},    {100, '\x0b'}, {101, '\n'},  {190, '\b'},
               {300, '\r'},    {301, '\n'},   {2999, '\n'}};
  const WindowRect windows[] = {{1, 1, 80, 25}, {10, 5, 30, 9}};
  for (const WindowRect& w : windows) {
    for (const auto& mark : marks) {
      SCOPED_TRACE(::testing::Message() << "window " << int(w.x1) << "," << int(w.y1)
                                        << ", byte " << int(static_cast<uint8_t>(mark.byte))
                                        << " at " << mark.at);
      std::string text;
      for (size_t k = 0; k < 3000; ++k) text += static_cast<char>('A' + (k * 7 + k / 13) % 26);
      text[mark.at] = mark.byte;
      text[mark.at / 2] = mark.byte;
      ExpectWriteActsAsEachCharacter(text, [&] {
        TextMode(3);
        Window(w.x1, w.y1, w.x2, w.y2);
        SetTextAttr(0x1E);
      }, false);
    }
  }
}

TEST_F(ConsoleOutput, WriteLnEndsTheLineAndBellIsAnEvent) {
  WriteLn("ab");
  Write("c\a");
  EXPECT_EQ(Cells(1, 1, 3), "ab ");
  EXPECT_EQ(Cells(1, 2, 2), "c ");
  EXPECT_EQ(WhereX(), 2);
  EXPECT_EQ(WhereY(), 2);
  EXPECT_EQ(Events("bell").size(), 1u);
}

TEST_F(ConsoleOutput, WindowRefusesBadRectanglesAndKeepsTheCursor) {
  // The rectangles cover edges below 1, edges beyond 80 and 25, and corners in the wrong order.
  const int bad[][4] = {{0, 1, 80, 25}, {1, 0, 80, 25}, {1, 1, 81, 25},
                        {1, 1, 80, 26}, {6, 2, 5, 9},   {2, 6, 9, 5},
                        {-1, 1, 5, 5},  {1, 1, 0, 0}};
  for (const auto& r : bad) {
    SCOPED_TRACE(testing::Message() << r[0] << "," << r[1] << "," << r[2]
                                    << "," << r[3]);
    Window(10, 5, 20, 8);
    // An accepted window puts the cursor at 1, 1, so a cursor still at 3, 2 shows that the refused
    // call changed nothing.
    GotoXY(3, 2);
    Window(r[0], r[1], r[2], r[3]);
    const WindowRect w = CurrentWindow();
    EXPECT_EQ(w.x1, 10);
    EXPECT_EQ(w.y1, 5);
    EXPECT_EQ(w.x2, 20);
    EXPECT_EQ(w.y2, 8);
    EXPECT_EQ(WhereX(), 3);
    EXPECT_EQ(WhereY(), 2);
  }
  Window(80, 25, 80, 25);  // a single cell is a window
  EXPECT_EQ(CurrentWindow().x1, 80);
  EXPECT_EQ(WhereX(), 1);
  Write("Z");  // writing it scrolls the one-cell window at once
  EXPECT_EQ(Cells(80, 25, 1), " ");
}

TEST_F(ConsoleOutput, CursorMovesOutsideTheWindowAreIgnored) {
  Window(10, 10, 20, 12);
  GotoXY(4, 2);
  // The window has 11 columns and 3 rows, so column 12 and row 4 are the first values outside it.
  for (auto [c, r] : {std::pair{0, 1}, {1, 0}, {12, 1}, {1, 4}, {-3, 2}}) {
    GotoXY(c, r);
    EXPECT_EQ(WhereX(), 4);
    EXPECT_EQ(WhereY(), 2);
  }
  GotoXY(11, 3);
  const ScreenView v = CurrentScreenView();
  // The screen view gives the cursor in screen coordinates: 10 + 11 - 1 = 20 and 10 + 3 - 1 = 12.
  EXPECT_EQ(v.cursor_col, 20);
  EXPECT_EQ(v.cursor_row, 12);
}

TEST_F(ConsoleOutput, ColoursChangeTheirPartOfTheAttribute) {
  struct Step {
    const char* what;
    std::function<void()> act;
    uint8_t attr;
  };
  // The steps build on each other, so their order matters. The low four bits are the text colour,
  // the next three the background and the top bit blinks. Text 142 is 0x8E, which over background
  // 1 gives 0x9E. Background 10 keeps its low three bits, 2, and leaves blink and text alone,
  // giving 0xAE.
  const Step steps[] = {
      {"start", [] {}, 0x07},
      {"background 1", [] { TextBackground(1); }, 0x17},
      {"text 142: blinking yellow", [] { TextColor(142); }, 0x9E},
      {"background 10 keeps blink: green", [] { TextBackground(10); }, 0xAE},
      {"text 15 ends blinking", [] { TextColor(15); }, 0x2F},
      {"text 16: black, blinking", [] { TextColor(16); }, 0xA0},
      {"exact attribute", [] { SetTextAttr(0xFC); }, 0xFC},
      {"background 0", [] { TextBackground(0); }, 0x8C},
  };
  for (const Step& s : steps) {
    s.act();
    EXPECT_EQ(TextAttr(), s.attr) << s.what;
  }
}

TEST_F(ConsoleOutput, ClrScrAndTextMode) {
  for (int i = 0; i < 100; ++i) WriteChar('x');
  Window(5, 5, 8, 6);
  TextBackground(4);
  ClrScr();
  EXPECT_EQ(Cells(5, 5, 4), "    ");
  EXPECT_EQ(AttrAt(5, 5), 0x47);
  EXPECT_EQ(AttrAt(9, 5), 0x07);
  EXPECT_EQ(Cells(1, 1, 4), "xxxx");
  // Moves the cursor away from the corner, so that the checks below can tell that TextMode resets
  // it together with the window, the colours and the cells.
  GotoXY(2, 2);
  TextMode(3);
  const th::Screen s = Dump();
  // Trailing blanks are cut from each row, so 25 empty rows leave just the 24 line breaks between
  // them.
  EXPECT_EQ(s.AllText(), std::string(24, '\n'));
  EXPECT_EQ(s.Attr(5, 5), 0x07);
  EXPECT_EQ(TextAttr(), 0x07);
  EXPECT_EQ(s.wx1, 1);
  EXPECT_EQ(s.wy2, 25);
  EXPECT_EQ(s.cursor_col, 1);
  EXPECT_EQ(s.cursor_row, 1);
}

// Segments B800 and B000 both lead to the visible screen. Another segment gets memory of its own,
// which stays the same from call to call and does not show on the screen.
TEST_F(ConsoleOutput, VideoSegments) {
  EXPECT_EQ(VideoSegmentMemory(0xB800), ScreenMemory());
  EXPECT_EQ(VideoSegmentMemory(0xB000), ScreenMemory());
  uint8_t* other = VideoSegmentMemory(0xA000);
  ASSERT_NE(other, ScreenMemory());
  EXPECT_EQ(other, VideoSegmentMemory(0xA000));
  EXPECT_NE(other, VideoSegmentMemory(0xA800));
  other[0] = 'Q';
  EXPECT_EQ(Cells(1, 1, 1), " ");

  // A copy out and back restores the picture exactly.
  TextColor(142);
  Write("\xC9\xCD\xBB");
  std::vector<uint8_t> saved(ScreenMemory(), ScreenMemory() + kScreenBytes);
  TextMode(3);
  // Writes straight into the video memory without any console call, and the dump below must still
  // show it.
  std::memcpy(VideoSegmentMemory(0xB800), saved.data(), kScreenBytes);
  EXPECT_EQ(std::vector<uint8_t>(ScreenMemory(), ScreenMemory() + kScreenBytes),
            saved);
  // Each of the three line characters takes three bytes in UTF-8, hence nine.
  EXPECT_EQ(Dump().Row(1).substr(0, 9), "╔═╗");
}

// ---- speaker and delay -----------------------------------------------------------

TEST_F(ConsoleOutput, ToneRulesAndDelay) {
  // 19 Hz is the lowest tone accepted. The ignored calls do not stop the tone that is sounding, so
  // the next event is the change to 19 Hz.
  Sound(400);
  Sound(18);  // ignored: no event, the 400 Hz tone goes on
  Sound(10);
  Sound(19);
  NoSound();
  const int64_t before = MachineElapsedMs();
  Delay(325);
  EXPECT_EQ(MachineElapsedMs() - before, 325);
  std::vector<std::string> names;
  for (const std::string& e : CapturedEvents()) names.push_back(th::EventName(e));
  EXPECT_EQ(names, (std::vector<std::string>{"tone", "tone", "tone_off", "delay"}));
  EXPECT_EQ(th::EventInt(Events("tone")[0], "hz"), 400);
  EXPECT_EQ(th::EventInt(Events("tone")[1], "hz"), 19);
  EXPECT_EQ(th::EventInt(Events("delay")[0], "ms"), 325);
  // The event carries the time at which the delay began, not when it ended.
  EXPECT_EQ(th::EventInt(Events("delay")[0], "t"), before);
}

// ---- keys on the virtual clock ------------------------------------------------------

TEST_F(ConsoleKeys, KeysComeAtTheirMomentsAfterTheKeyBeforeWasTaken) {
  // A key without a time of its own is typed 1000 ms after the key before was taken. A given time
  // counts from the same moment, so c comes at 6001 + 250 = 6251 although b was already typed at
  // 2000.
  Start("ab<after 250ms>c<after 0s>d");
  EXPECT_EQ(ReadKey(), 'a');  // 1 s after the start
  EXPECT_EQ(MachineElapsedMs(), 1000);
  Delay(5000);                // b is typed at 2000 and waits in the buffer
  // A key test looks first and then moves the clock by 1 ms, which is why b is taken at 6001 and
  // not at 6000.
  EXPECT_TRUE(KeyPressed());
  EXPECT_EQ(ReadKey(), 'b');  // taken at 6001
  EXPECT_EQ(ReadKey(), 'c');  // 250 ms later
  EXPECT_EQ(ReadKey(), 'd');  // at once
  std::vector<int64_t> t, code;
  for (const std::string& e : Events("key")) {
    t.push_back(th::EventInt(e, "t"));
    code.push_back(th::EventInt(e, "code"));
  }
  // The events carry the times at which the keys were taken, so b shows 6001.
  EXPECT_EQ(t, (std::vector<int64_t>{1000, 6001, 6251, 6251}));
  EXPECT_EQ(code, (std::vector<int64_t>{'a', 'b', 'c', 'd'}));
}

TEST_F(ConsoleKeys, KeyTestsMoveTheClockAndSeeTheKeyWhenItIsTyped) {
  Start("<after 10ms>x");
  int tests = 0;
  while (!KeyPressed()) ++tests;
  // Tests at 0 to 9 ms find nothing, and the one at 10 ms sees the key and ends the loop
  // uncounted.
  EXPECT_EQ(tests, 10);  // 1 ms per test
  EXPECT_TRUE(KeyPressed());  // it stays until read
  EXPECT_EQ(ReadKey(), 'x');
  EXPECT_FALSE(KeyPressed());
}

// Special keys arrive as two reads, a zero and then a code. The second half must count as a
// waiting key, or a program that polls between the reads would take it for a new key.
TEST_F(ConsoleKeys, TwoPartKeyGivesZeroThenItsCode) {
  Start("<F1><Up>");
  EXPECT_EQ(ReadKey(), 0);
  EXPECT_TRUE(KeyPressed());  // the kept second code
  EXPECT_EQ(ReadKey(), 59);
  EXPECT_EQ(ReadKey(), 0);
  EXPECT_EQ(ReadKey(), 72);
  std::vector<int64_t> t, code;
  for (const std::string& e : Events("key")) {
    t.push_back(th::EventInt(e, "t"));
    code.push_back(th::EventInt(e, "code"));
  }
  EXPECT_EQ(code, (std::vector<int64_t>{0, 59, 0, 72}));
  // The next key counts from the first byte's read.
  EXPECT_EQ(t[2] - t[0], 1000);
}

TEST_F(ConsoleKeys, SecretInputLogsNoCodes) {
  Start("pw");
  SetSecretInput(true);
  ReadKey();
  SetSecretInput(false);
  ReadKey();
  const std::vector<std::string> keys = Events("key");
  ASSERT_EQ(keys.size(), 2u);
  EXPECT_FALSE(th::EventHas(keys[0], "code"));
  // Searches the whole event text, so the key cannot slip out through some other field either.
  EXPECT_EQ(keys[0].find('p'), std::string::npos);
  EXPECT_EQ(th::EventInt(keys[1], "code"), 'w');
}

TEST_F(ConsoleKeys, ReadLineEchoesEditsAndEndsOnEnter) {
  // The backspace removes b, and F1, Esc and Ctrl+B add nothing to the line. Code 59 of F1 is also
  // the character ';', so the second half of a two-part key must be dropped along with its zero.
  Start("ab<Bksp>c<F1><Esc><Ctrl+B>d<Enter>next<Enter>");
  GotoXY(5, 3);
  EXPECT_EQ(ReadLine(), "acd");
  EXPECT_EQ(Cells(5, 3, 4), "acd ");
  EXPECT_EQ(WhereX(), 1);
  EXPECT_EQ(WhereY(), 4);
  EXPECT_EQ(ReadLine(), "next");
  EXPECT_EQ(Cells(1, 4, 4), "next");
}

TEST_F(ConsoleKeys, ReadLineBackspaceAcrossAWrappedRow) {
  Start("abcd<Bksp><Bksp>x<Enter>");
  // Three columns make "abc" fill the first row and put d on the second. The first backspace
  // removes d, and the second has to step back over the row's edge to remove c.
  Window(1, 1, 3, 5);
  EXPECT_EQ(ReadLine(), "abx");
  EXPECT_EQ(Cells(1, 1, 3), "abx");
  EXPECT_EQ(Cells(1, 2, 3), "   ");
}

TEST_F(ConsoleKeys, ReadWithNoKeyLeftEndsWith65) {
  Start("a");
  ReadKey();
  EXPECT_EQ(EndCode([] { ReadKey(); }), 65);
  EXPECT_EQ(FirstLine(last_stderr_), "kvardelo: key script exhausted\n");
}

TEST_F(ConsoleKeys, PollingWithoutKeysEndsAfterAnHour) {
  Start("a");
  ReadKey();
  const int64_t taken = MachineElapsedMs();
  // Separates the two moments from which the hour could be counted: the last key taken and the
  // first empty test 100 s later.
  Delay(100000);
  int64_t last = 0;
  EXPECT_EQ(EndCode([&] {
              for (;;) {
                // Noted before each test, so when the end breaks out of the endless loop this
                // holds the time of the test that caused it.
                last = MachineElapsedMs();
                KeyPressed();
              }
            }),
            65);
  // An hour counted from the first key test that found nothing.
  EXPECT_EQ(last - (taken + 100000), 3600 * 1000);
  EXPECT_EQ(FirstLine(last_stderr_), "kvardelo: key script exhausted\n");
}

TEST_F(ConsoleKeys, PollingForAFarKeyWaitsForIt) {
  // Two hours is beyond the one-hour limit for idle polling. The limit must not apply while the
  // script still holds a key.
  Start("<after 7200s>z");
  while (!KeyPressed()) {
  }
  // The extra millisecond is the cost of the test that found the key.
  EXPECT_EQ(MachineElapsedMs(), 7200 * 1000 + 1);
  EXPECT_EQ(ReadKey(), 'z');
}

TEST_F(ConsoleKeys, NoScriptMeansNoKeys) {
  Start("");
  // An empty script does not end the program at the first key test; a blocking read does.
  EXPECT_FALSE(KeyPressed());
  EXPECT_EQ(EndCode([] { ReadKey(); }), 65);
}

// ---- screen dumps -------------------------------------------------------------------

TEST_F(ConsoleDump, FormatOfAScreenDump) {
  Window(2, 2, 10, 4);
  SetTextAttr(0x1F);
  // The zero byte is added separately because a C string would end there. The window is nine
  // columns wide, so the text wraps after A, and the zero shows as a blank in the dump.
  Write(std::string("\xC9\xCD\xBB\xBA\xC8\xBC\xB2") + '\0' + "A\x01\x7F\xFF");
  GotoXY(3, 2);
  const std::string dump = FormatScreenDump(CurrentScreenView());
  std::vector<std::string> lines;
  for (size_t p = 0, q; p < dump.size(); p = q + 1) {
    q = dump.find('\n', p);
    ASSERT_NE(q, std::string::npos) << "every line ends with a line break";
    lines.push_back(dump.substr(p, q - p));
  }
  // 25 rows of text, the separator, 25 rows of attributes and the line with cursor and window.
  ASSERT_EQ(lines.size(), 52u);
  EXPECT_EQ(lines[0], std::string(80, ' '));
  EXPECT_EQ(lines[1], " ╔═╗║╚╝▓ A" + std::string(70, ' '));
  EXPECT_EQ(lines[2], " ☺⌂\u00A0" + std::string(76, ' '));
  EXPECT_EQ(lines[25], "--");
  std::string row1;
  for (int i = 0; i < 80; ++i) row1 += "07";
  EXPECT_EQ(lines[26], row1);
  std::string row2 = "07";
  for (int i = 0; i < 9; ++i) row2 += "1f";
  for (int i = 0; i < 70; ++i) row2 += "07";
  EXPECT_EQ(lines[27], row2);
  // The cursor is given in screen coordinates: 3, 2 in a window that starts at 2, 2 is 4, 3.
  EXPECT_EQ(lines[51], "cursor 4 3 window 2 2 10 4");
}

TEST_F(ConsoleDump, HighHalfMatchesTheSystemCodePageTable) {
  iconv_t cd = iconv_open("UTF-8", "IBM437");
  if (cd == reinterpret_cast<iconv_t>(-1)) GTEST_SKIP() << "no IBM437 in iconv";
  // Starts at 0x20 because iconv treats the bytes below as control characters, while the screen
  // has pictures for them. A few of those are checked by hand after the loop.
  for (int c = 0x20; c <= 0xFF; ++c) {
    if (c == 0x7F) continue;  // a control character to iconv
    char in = static_cast<char>(c);
    char out[8] = {};
    char* ip = &in;
    char* op = out;
    size_t il = 1, ol = sizeof out;
    ASSERT_NE(iconv(cd, &ip, &il, &op, &ol), static_cast<size_t>(-1)) << c;
    EXPECT_EQ(Cp437ToUtf8(static_cast<uint8_t>(c)), std::string(out, op))
        << "byte " << c;
  }
  iconv_close(cd);
  EXPECT_EQ(Cp437ToUtf8(0), " ");
  EXPECT_EQ(Cp437ToUtf8(0x7F), "⌂");
  EXPECT_EQ(Cp437ToUtf8(0x10), "►");
  EXPECT_EQ(Cp437ToUtf8(0x1F), "▼");
}

TEST_F(ConsoleDump, DumpsWhenTheProgramStartsWaitingAndAtTheEnd) {
  th::TempDir tmp;
  const fs::path screens = tmp.path / "screens";
  const fs::path screen = tmp.path / "screen.txt";
  // The two keys come a second apart, which leaves time for empty key tests before each.
  Start("ab", screens, screen);
  Write("one");
  EXPECT_FALSE(KeyPressed());  // 0001: first test without a key
  EXPECT_FALSE(KeyPressed());  // no new dump
  Write(" two");
  EXPECT_EQ(ReadKey(), 'a');   // 0002: a read that finds the buffer empty
  Write(" three");
  while (!KeyPressed()) {      // 0003: first test since a was taken
  }
  // Takes b, which is already waiting, so the program does not wait and no fourth dump is made.
  ReadKey();
  WriteLn();
  WriteLn("   last   ");
  testing::internal::CaptureStdout();
  FinishConsole();
  FinishConsole();  // once only
  const std::string out = testing::internal::GetCapturedStdout();

  const std::vector<std::string> expect = {"one", "one two", "one two three"};
  for (size_t i = 0; i < expect.size(); ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "%04zu.txt", i + 1);
    SCOPED_TRACE(name);
    ASSERT_TRUE(fs::exists(screens / name));
    EXPECT_EQ(th::ReadScreen(screens / name).AllText(),
              expect[i] + std::string(24, '\n'));
  }
  EXPECT_FALSE(fs::exists(screens / "0004.txt"));
  const std::string final_dump = th::ReadFile(screens / "final.txt");
  EXPECT_EQ(th::ReadFile(screen), final_dump);
  EXPECT_EQ(final_dump, FormatScreenDump(CurrentScreenView()));
  // Trailing blanks and the empty rows at the end are cut, while the leading blanks of the last
  // line stay.
  EXPECT_EQ(out, "one two three\n   last\n");
}

TEST_F(ConsoleDump, ProgramEndWritesTheScreen) {
  th::TempDir tmp;
  const fs::path screen = tmp.path / "screen.txt";
  Start("", std::nullopt, screen);
  Write("Runtime error 2");
  // No test code calls FinishConsole here: the end of the program itself has to write the screen
  // file.
  EXPECT_EQ(EndCode([] { ReadKey(); }), 65);
  EXPECT_EQ(th::ReadScreen(screen).Row(1).substr(0, 15), "Runtime error 2");
}

// Works without the fixture, whose Start would fail the test on an error. Each wrong option is
// removed before the next is tried, so that a failure has one cause, and the last call shows that
// a start without any keys is accepted.
TEST(ConsoleStart, BadScriptKeysFileOrSoundFail) {
  StartClock(ClockKind::Virtual, kStartMs);
  HostOptions options;
  options.keys_text = "ok<Foo>";
  std::string error;
  EXPECT_FALSE(StartConsole(options, ConsoleKind::Headless, error));
  EXPECT_NE(error.find("<Foo>"), std::string::npos) << error;
  options.keys_text.reset();
  options.keys_file = "/nonexistent/keys.txt";
  EXPECT_FALSE(StartConsole(options, ConsoleKind::Headless, error));
  EXPECT_NE(error.find("/nonexistent/keys.txt"), std::string::npos) << error;
  options.keys_file.reset();
  options.sound = "beeper";
  EXPECT_FALSE(StartConsole(options, ConsoleKind::Headless, error));
  options.sound = "none";
  EXPECT_TRUE(StartConsole(options, ConsoleKind::Headless, error)) << error;
}

}  // namespace

namespace {

// ---- the WAV recording of the speaker ------------------------------------------

uint32_t Le32(const std::string& s, size_t at) { return th::LittleEndian(s, at, 4); }

TEST(ConsoleSpeaker, WavFollowsTheMachineTimeLine) {
  th::TempDir tmp;
  const fs::path wav = tmp.path / "beep.wav";
  std::string error;
  std::unique_ptr<SpeakerSink> sink = MakeSpeakerSink("wav:" + wav.string(), error);
  ASSERT_TRUE(sink) << error;
  sink->ToneOn(400, 100);  // 100 ms of silence first
  sink->ToneOn(1000, 600);
  sink->ToneOff(800);
  sink->ToneOn(500, 900);
  sink->ToneOff(1000);
  sink->Finish(5000);      // the silence after the last tone is cut
  const std::string f = th::ReadFile(wav);
  ASSERT_GE(f.size(), 44u);
  EXPECT_EQ(f.substr(0, 4), "RIFF");
  EXPECT_EQ(f.substr(8, 8), "WAVEfmt ");
  const uint32_t rate = Le32(f, 24);
  ASSERT_EQ(Le32(f, 32) & 0xFFFF, 2u);  // 16-bit mono: 2 bytes a sample
  const uint32_t bytes = Le32(f, 40);
  EXPECT_EQ(bytes / 2, rate);  // 1000 ms
  EXPECT_EQ(f.size(), 44u + bytes);
  EXPECT_EQ(Le32(f, 4), 36 + bytes);
  auto sample = [&](size_t i) {
    return static_cast<int16_t>(static_cast<uint8_t>(f[44 + 2 * i]) |
                                static_cast<uint8_t>(f[45 + 2 * i]) << 8);
  };
  // Count the square wave's rising edges in each stretch: its frequency.
  auto edges = [&](int from_ms, int to_ms) {
    int n = 0;
    for (size_t i = rate * static_cast<size_t>(from_ms) / 1000 + 1;
         i < rate * static_cast<size_t>(to_ms) / 1000; ++i)
      if (sample(i) > 0 && sample(i - 1) <= 0) ++n;
    return n;
  };
  EXPECT_EQ(edges(0, 100), 0);
  EXPECT_NEAR(edges(100, 600), 200, 2);  // 400 Hz for 0.5 s
  EXPECT_NEAR(edges(600, 800), 200, 2);  // 1000 Hz for 0.2 s
  EXPECT_EQ(edges(800, 900), 0);
  EXPECT_NEAR(edges(900, 1000), 50, 2);
  EXPECT_FALSE(MakeSpeakerSink("wav:" + (tmp.path / "no/such.wav").string(), error));
}

// ---- the real program, headless --------------------------------------------------

// The help pages read one key each: with two keys from standard input the
// third read finds the script used up.
TEST(ConsoleProgram, KeysFromStdinDumpsAndExhaustion) {
  th::Machine m = th::NewMachine();
  th::RunOptions o;
  o.args = {"/?"};
  o.no_keys = true;
  o.host_options = {"--keys", "-"};
  // The line break is not a key: the events below hold just a and Esc.
  o.stdin_text = "a\n<Esc>";
  o.screens = true;
  th::RunResult r = th::Run(m, o);
  EXPECT_EQ(r.exit_code, 65);
  EXPECT_EQ(r.err, "kvardelo: key script exhausted\n");
  // One dump for each wait, including the third, which finds no key. Nothing is written after that
  // wait, so the third dump equals the final screen.
  ASSERT_EQ(r.screens.size(), 3u);
  EXPECT_EQ(r.screens[2].AllText(), r.screen.AllText());
  std::vector<int64_t> codes, times;
  for (const std::string& e : r.Events("key")) {
    codes.push_back(th::EventInt(e, "code"));
    times.push_back(th::EventInt(e, "t"));
  }
  ASSERT_EQ(codes, (std::vector<int64_t>{'a', 27}));
  EXPECT_EQ(times[1] - times[0], 1000);
  ASSERT_FALSE(r.events.empty());
  EXPECT_EQ(th::EventName(r.events.back()), "exit");
  // Standard output: the last screen's rows, trailing blanks and empty
  // rows cut.
  std::string text = r.screen.AllText();
  while (!text.empty() && text.back() == '\n') text.pop_back();
  EXPECT_EQ(r.out, text + "\n");
}

}  // namespace

namespace {

// ---- medium changes reach the DOS drives ---------------------------------------

TEST_F(ConsoleKeys, MediumChangesReachTheDrivesWhenTheirKeyIsTyped) {
  th::TempDir tmp;
  fs::create_directories(tmp.path / "c");
  fs::create_directories(tmp.path / "a");
  MachineConfig config;
  config.dir = tmp.path;
  config.drives['C'] = DriveConfig{'C', tmp.path / "c", true, false};
  config.drives['A'] = DriveConfig{'A', tmp.path / "a", true, false};
  std::string error;
  ASSERT_TRUE(StartDos(config, {"C:\\KVARDELO.EXE"}, error)) << error;
  Start("<after 2s><eject A>x<protect C>");

  // Tries drive A: and then goes back to C:, so the probe leaves the current drive as it was. The
  // second IoResult clears the outcome of the way back.
  auto a_result = [] {
    ChDir("A:\\", Io::Fetch);
    const int16_t r = IoResult();
    ChDir("C:\\", Io::Fetch);
    IoResult();
    return r;
  };
  // Creating a file shows whether C: can be written. It is closed only if it was opened, and the
  // last IoResult clears any error left before the next probe.
  auto c_write_result = [] {
    DosFile f;
    Assign(f, "C:\\NEW.TXT");
    Rewrite(f, 1, Io::Fetch);
    const int16_t r = IoResult();
    if (r == 0) Close(f, Io::Fetch);
    IoResult();
    return r;
  };
  // The key test at 1999 finds nothing and moves the clock to 2000. Drive A: still answers,
  // because the change is applied when the console next looks for keys.
  Delay(1999);
  KeyPressed();  // at 1999: not yet typed
  EXPECT_EQ(a_result(), 0);
  EXPECT_TRUE(KeyPressed());  // typed at 2000, and the diskette is out
  EXPECT_EQ(a_result(), dos_error::kDriveNotReady);
  // Protecting C: stands after x in the script, so it waits until x is read; x being typed is not
  // enough.
  EXPECT_EQ(c_write_result(), 0);
  EXPECT_EQ(ReadKey(), 'x');  // the last key taken: C: is protected now
  EXPECT_EQ(c_write_result(), dos_error::kWriteProtected);
  CloseAllFiles();
}

// DOS started before the console, as main starts them: the console's key
// waits (a key read that has to wait, the first key test without a key)
// still bring the lines written so far to the host, and only they do.
TEST_F(ConsoleKeys, HeldTextReachesTheHostAtTheConsolesKeyWaits) {
  th::TempDir tmp;
  fs::create_directories(tmp.path / "c");
  MachineConfig config;
  config.dir = tmp.path;
  config.drives['C'] = DriveConfig{'C', tmp.path / "c", true, false};
  std::string error;
  ASSERT_TRUE(StartDos(config, {"C:\\KVARDELO.EXE"}, error)) << error;
  Start("<after 2s>x");
  DosFile f;
  Assign(f, "C:\\REPORT.TXT");
  RewriteText(f);
  const fs::path host = tmp.path / "c" / "REPORT.TXT";
  WriteTextLine(f, "one");
  Delay(10);
  EXPECT_EQ(th::ReadFile(host), "");  // a delay is no key wait
  EXPECT_FALSE(KeyPressed());
  EXPECT_EQ(th::ReadFile(host), "one\r\n");
  WriteTextLine(f, "two");
  EXPECT_FALSE(KeyPressed());  // still waiting since the first test
  EXPECT_EQ(th::ReadFile(host), "one\r\n");
  EXPECT_EQ(ReadKey(), 'x');  // the read waits for it
  EXPECT_EQ(th::ReadFile(host), "one\r\ntwo\r\n");
  WriteTextLine(f, "three");
  EXPECT_FALSE(KeyPressed());  // a fresh wait after the key was taken
  EXPECT_EQ(th::ReadFile(host), "one\r\ntwo\r\nthree\r\n");
  CloseAllFiles();
}

}  // namespace
