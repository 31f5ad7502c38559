// Framed windows, the plain screen and the two screen save areas, checked
// cell by cell in the screen memory.
#include <gtest/gtest.h>

#include <string>

#include "tests/support/platform_kit.h"
#include "ui/windows.h"

namespace {

using kit::CellAttr;
using kit::CellChar;
using kit::CellText;
using kit::Cp437;

// Starts a fresh console for each test that draws, so no window, colour or cursor carries over.
// The tests lay down a known pattern or text, draw, and then read characters and attributes back
// from screen memory, together with the window, cursor and current colour. Snapshots taken
// beforehand supply the expected values for cells that must not change and for restored screens.
class UiWindowsTest : public ::testing::Test {
 protected:
  void SetUp() override { kit::StartConsoleForTest(); }
};

// Fills the whole screen with a dotted pattern that a stray write or a
// scroll would disturb.
void FillPattern() {
  // Sets the window and colour to their plain state first; the loop below then changes only the
  // cells.
  ResetScreen();
  for (int row = 1; row <= kScreenRows; ++row)
    for (int col = 1; col <= kScreenCols; ++col) {
      // A cell is two bytes, character then attribute, and positions count from 1: column 1, row 1
      // is at offset 0 and column 80, row 25 at 3998. Writing to memory directly cannot wrap or
      // scroll, even in the last cell.
      uint8_t* cell = ScreenMemory() + ((row - 1) * kScreenCols + col - 1) * 2;
      // Neighbours in a row or a column get different letters, so a shift by one cell either way
      // shows.
      cell[0] = static_cast<uint8_t>('a' + (row + col) % 26);
      cell[1] = 0x07;
    }
}

void ExpectWindow(int x1, int y1, int x2, int y2) {
  const WindowRect w = CurrentWindow();
  EXPECT_EQ(w.x1, x1);
  EXPECT_EQ(w.y1, y1);
  EXPECT_EQ(w.x2, x2);
  EXPECT_EQ(w.y2, y2);
}

TEST_F(UiWindowsTest, LargeFrameOnBlue) {
  FillPattern();
  const kit::ScreenState before = kit::Snapshot();
  DrawWindow(2, 2, 79, 24, 1, 15, 1);
  for (int row = 1; row <= kScreenRows; ++row) {
    for (int col = 1; col <= kScreenCols; ++col) {
      const bool inside = col >= 2 && col <= 79 && row >= 2 && row <= 24;
      const size_t at = static_cast<size_t>(((row - 1) * kScreenCols + col - 1) * 2);
      uint8_t want = ' ';
      if (!inside) {
        want = before.memory[at];
      } else if ((col == 2 || col == 79) && (row == 2 || row == 24)) {
        // Corners are tested before the edges, since a corner cell also meets both edge conditions
        // below.
        want = col == 2 ? (row == 2 ? 201 : 200) : (row == 2 ? 187 : 188);
      } else if (row == 2 || row == 24) {
        want = 205;
      } else if (col == 2 || col == 79) {
        want = 186;
      }
      // ASSERT stops at the first wrong cell; a shifted screen would otherwise report up to 2000
      // of them.
      ASSERT_EQ(CellChar(col, row), want) << "col " << col << " row " << row;
      ASSERT_EQ(CellAttr(col, row), inside ? 0x1F : before.memory[at + 1])
          << "col " << col << " row " << row;
    }
  }
  // With a frame the window is one cell smaller on each side, and the cursor starts in its corner.
  ExpectWindow(3, 3, 78, 23);
  EXPECT_EQ(WhereX(), 1);
  EXPECT_EQ(WhereY(), 1);
  EXPECT_EQ(TextAttr(), 0x1F);
}

TEST_F(UiWindowsTest, SmallFramesLeaveTheCellsAroundThemAlone) {
  struct Case {
    uint8_t x1, y1, x2, y2;
    // The picture is one cell wider than the box on each side, so writes just outside the frame
    // are caught too.
    std::vector<std::string> rows;  // from row y1 - 1 to y2 + 1
    // The two cases with 0 are only two cells high or wide, so the frame leaves no room inside and
    // no window is checked.
    int wx1, wy1, wx2, wy2;         // the window afterwards, 0: any
  };
  // "." marks a cell that must keep the pattern.
  const Case cases[] = {
      {10, 5, 20, 7,
       {".............", ".╔═════════╗.", ".║         ║.", ".╚═════════╝.",
        "............."},
       11, 6, 19, 6},
      {10, 5, 13, 6, {"......", ".╔══╗.", ".╚══╝.", "......"}, 0, 0, 0, 0},
      {10, 5, 11, 8,
       {"....", ".╔╗.", ".║║.", ".║║.", ".╚╝.", "...."}, 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    FillPattern();
    const kit::ScreenState before = kit::Snapshot();
    DrawWindow(c.x1, c.y1, c.x2, c.y2, 3, 0, 1);
    for (size_t i = 0; i < c.rows.size(); ++i) {
      const int row = c.y1 - 1 + static_cast<int>(i);
      // Turns each frame character into one byte, so that index k counts columns. In the UTF-8
      // source it takes several bytes.
      const std::string want = Cp437(c.rows[i]);
      for (size_t k = 0; k < want.size(); ++k) {
        const int col = c.x1 - 1 + static_cast<int>(k);
        const size_t at = static_cast<size_t>(((row - 1) * kScreenCols + col - 1) * 2);
        if (want[k] == '.') {
          EXPECT_EQ(CellChar(col, row), before.memory[at])
              << "col " << col << " row " << row;
          EXPECT_EQ(CellAttr(col, row), before.memory[at + 1]);
        } else {
          EXPECT_EQ(CellChar(col, row), static_cast<uint8_t>(want[k]))
              << "box " << int(c.x1) << "," << int(c.y1) << " col " << col
              << " row " << row;
          EXPECT_EQ(CellAttr(col, row), 0x30);
        }
      }
    }
    if (c.wx1) ExpectWindow(c.wx1, c.wy1, c.wx2, c.wy2);
  }
}

TEST_F(UiWindowsTest, UnframedBarAndBlinkingColours) {
  FillPattern();
  DrawWindow(1, 1, 80, 1, 4, 14, 0);
  EXPECT_EQ(CellText(1, 1, 80), std::string(80, ' '));
  for (int col = 1; col <= 80; ++col) ASSERT_EQ(CellAttr(col, 1), 0x4E);
  // Without a frame the window is the whole rectangle, so the text written next starts in the
  // bar's first cell.
  ExpectWindow(1, 1, 80, 1);
  Write("ab");
  EXPECT_EQ(CellText(1, 1, 3), "ab ");
  EXPECT_EQ(CellAttr(2, 1), 0x4E);
  EXPECT_EQ(CellAttr(1, 2), 0x07);  // the row below is untouched

  // 142 is blinking yellow, background 10 takes its low bits: green.
  DrawWindow(5, 5, 10, 7, 10, 142, 1);
  // 142 is 0x8E, the blink bit plus colour 14. 10 & 7 = 2 gives background 0x20, and together they
  // make 0xAE.
  for (int row = 5; row <= 7; ++row)
    for (int col = 5; col <= 10; ++col) ASSERT_EQ(CellAttr(col, row), 0xAE);
  EXPECT_EQ(CellChar(5, 5), 201);
}

TEST_F(UiWindowsTest, FramesOnTheScreenEdgesDoNotScroll) {
  FillPattern();
  // The frame needs the cell at column 80, row 25, where ordinary output would move on and scroll
  // the screen by a row.
  DrawWindow(1, 1, 80, 25, 1, 15, 1);
  EXPECT_EQ(CellText(1, 1, 80), Cp437("╔" + [] {
              std::string s;
              for (int i = 0; i < 78; ++i) s += "═";
              return s;
            }() + "╗"));
  EXPECT_EQ(CellChar(1, 25), 200);
  EXPECT_EQ(CellChar(80, 25), 188);
  EXPECT_EQ(CellChar(40, 25), 205);
  for (int row = 2; row <= 24; ++row) {
    ASSERT_EQ(CellChar(1, row), 186) << row;
    ASSERT_EQ(CellChar(80, row), 186) << row;
    ASSERT_EQ(CellText(2, row, 78), std::string(78, ' ')) << row;
  }
  ExpectWindow(2, 2, 79, 24);

  // A notice box for a 75-character text reaches column 80.
  FillPattern();
  // The right side is the text length plus 5: 75 + 5 = 80, the last column.
  DrawWindow(3, 8, 80, 10, 2, 0, 1);
  EXPECT_EQ(CellChar(3, 8), 201);
  EXPECT_EQ(CellChar(80, 8), 187);
  EXPECT_EQ(CellChar(80, 9), 186);
  EXPECT_EQ(CellChar(80, 10), 188);
  EXPECT_EQ(CellChar(3, 11), 'a' + (3 + 11) % 26);  // nothing scrolled
  ExpectWindow(4, 9, 79, 9);
}

TEST_F(UiWindowsTest, ResetScreenAfterDrawing) {
  // Leaves blinking colours, a smaller window and a moved cursor behind, so that each of them has
  // to be reset.
  DrawWindow(2, 2, 79, 24, 1, 142, 1);
  GotoXY(5, 5);
  ResetScreen();
  for (int row = 1; row <= kScreenRows; ++row)
    for (int col = 1; col <= kScreenCols; ++col) {
      ASSERT_EQ(CellChar(col, row), ' ');
      ASSERT_EQ(CellAttr(col, row), 0x07);
    }
  ExpectWindow(1, 1, 80, 25);
  EXPECT_EQ(WhereX(), 1);
  EXPECT_EQ(WhereY(), 1);
  EXPECT_EQ(TextAttr(), 0x07);
}

TEST_F(UiWindowsTest, SavedStatesComeBackExactlyLastInFirstOut) {
  DrawWindow(5, 5, 40, 12, 1, 142, 1);
  Write("alpha");
  GotoXY(3, 2);
  SetTextAttr(0xF1);  // kept as the byte, not through the colour operations
  const kit::ScreenState a = kit::Snapshot();
  // Both saves are open at once and must hold separate copies. If the inner one replaced the
  // outer, the last restore would show b again instead of a.
  const SavedScreen outer = SaveScreen();

  DrawWindow(20, 10, 70, 20, 4, 14, 1);
  Write("beta");
  GotoXY(5, 3);
  const kit::ScreenState b = kit::Snapshot();
  const SavedScreen inner = SaveScreen();

  // Changes the cells, window, colour and cursor, so the inner restore has to bring back all of
  // them.
  ResetScreen();
  Write("gamma");
  RestoreScreen(inner);
  kit::ExpectSameState(kit::Snapshot(), b, "inner restore");
  RestoreScreen(outer);
  kit::ExpectSameState(kit::Snapshot(), a, "outer restore");
}

// Uses no fixture, because the segment follows from the mode number alone and needs no console.
TEST(UiWindowsSegmentTest, SegmentByVideoMode) {
  // The cases sit on the edges of the ranges: 7 and 10 give 0xB000, 11 and 12 give 0xA800, 13 and
  // 16 give 0xA000. Modes below 7 and from 17 up to 255 are expected at 0xB800.
  const struct {
    uint8_t mode;
    uint16_t segment;
  } cases[] = {{0, 0xB800},  {3, 0xB800},  {6, 0xB800},  {7, 0xB000},
               {10, 0xB000}, {11, 0xA800}, {12, 0xA800}, {13, 0xA000},
               {16, 0xA000}, {17, 0xB800}, {255, 0xB800}};
  for (const auto& c : cases)
    EXPECT_EQ(SegmentForVideoMode(c.mode), c.segment) << int(c.mode);
}

}  // namespace
