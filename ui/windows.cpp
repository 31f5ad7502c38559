// Framed windows, the plain screen reset and screen save/restore.
#include "ui/windows.h"

#include <cstring>

#include "platform/bios/bios.h"
#include "platform/console/console.h"

namespace {

constexpr char kCornerTopLeft = static_cast<char>(201);
constexpr char kCornerTopRight = static_cast<char>(187);
constexpr char kCornerBottomLeft = static_cast<char>(200);
constexpr char kCornerBottomRight = static_cast<char>(188);
constexpr char kHorizontal = static_cast<char>(205);
constexpr char kVertical = static_cast<char>(186);

void WriteRepeated(char c, int count) {
  for (int i = 0; i < count; ++i) WriteChar(c);
}

// A frame whose right edge is column 80 or whose bottom edge is row 25 has
// no room for the drawing window one column wider and one row taller, and
// its last corner would wrap and scroll the box. Such a frame goes straight
// into the screen memory, in the attribute in force, cell by cell.
void PokeFrame(int x1, int y1, int x2, int y2) {
  uint8_t* screen = ScreenMemory();
  const uint8_t attr = TextAttr();
  auto put = [&](int col, int row, char c) {
    if (col < 1 || col > kScreenCols || row < 1 || row > kScreenRows) return;
    uint8_t* cell = screen + ((row - 1) * kScreenCols + (col - 1)) * 2;
    cell[0] = static_cast<uint8_t>(c);
    cell[1] = attr;
  };
  put(x1, y1, kCornerTopLeft);
  put(x2, y1, kCornerTopRight);
  put(x1, y2, kCornerBottomLeft);
  put(x2, y2, kCornerBottomRight);
  for (int col = x1 + 1; col < x2; ++col) {
    put(col, y1, kHorizontal);
    put(col, y2, kHorizontal);
  }
  for (int row = y1 + 1; row < y2; ++row) put(x1, row, kVertical);
  for (int row = y1 + 1; row < y2; ++row) put(x2, row, kVertical);
}

}  // namespace

void DrawWindow(uint8_t x1, uint8_t y1, uint8_t x2, uint8_t y2,
                uint8_t background, uint8_t text_color, uint8_t frame) {
  Window(x1, y1, x2, y2);
  TextBackground(background);
  TextColor(text_color);
  ClrScr();
  if (frame != kDoubleFrame) return;

  const int w = static_cast<uint8_t>(x2 - x1);
  const int h = static_cast<uint8_t>(y2 - y1);
  if (x2 + 1 > kScreenCols || y2 + 1 > kScreenRows) {
    PokeFrame(x1, y1, x2, y2);
  } else {
    // One column and one row more than the box, so that the bottom-right
    // corner does not sit in the window's last cell and nothing scrolls.
    Window(x1, y1, x2 + 1, y2 + 1);
    GotoXY(1, 1);
    WriteChar(kCornerTopLeft);
    GotoXY(w + 1, 1);
    WriteChar(kCornerTopRight);
    GotoXY(1, h + 1);
    WriteChar(kCornerBottomLeft);
    GotoXY(w + 1, h + 1);
    WriteChar(kCornerBottomRight);

    GotoXY(2, 1);
    if (w >= 2) WriteRepeated(kHorizontal, w - 1);
    GotoXY(2, h + 1);
    if (w >= 2) WriteRepeated(kHorizontal, w - 1);

    if (h >= 2) {
      for (int row = 2; row <= h; ++row) {
        GotoXY(1, row);
        WriteChar(kVertical);
      }
      for (int row = 2; row <= h; ++row) {
        GotoXY(w + 1, row);
        WriteChar(kVertical);
      }
    }
  }
  Window(x1 + 1, y1 + 1, x2 - 1, y2 - 1);
}

void ResetScreen() {
  Window(1, 1, kScreenCols, kScreenRows);
  TextBackground(kBlack);
  TextColor(kLightGray);
  ClrScr();
}

void WriteLines(std::span<const std::string_view> lines, bool last_line_end) {
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i + 1 < lines.size() || last_line_end)
      WriteLn(lines[i]);
    else
      Write(lines[i]);
  }
}

uint8_t QueryVideoMode() { return BiosVideoMode(); }

// Modes above 16 are graphics modes of later adapters with no text page of
// their own in this table; their saves use the colour text screen, so that a
// save and its restore still put back the visible picture.
uint16_t SegmentForVideoMode(uint8_t mode) {
  if (mode <= 6) return 0xB800;
  if (mode <= 10) return 0xB000;
  if (mode <= 12) return 0xA800;
  if (mode <= 16) return 0xA000;
  return 0xB800;
}

uint16_t TextScreenSegment() { return SegmentForVideoMode(QueryVideoMode()); }

SavedScreen SaveScreen() {
  const uint16_t segment = TextScreenSegment();
  SavedScreen saved;
  saved.cursor_col = static_cast<uint8_t>(WhereX());
  saved.cursor_row = static_cast<uint8_t>(WhereY());
  saved.attr = TextAttr();
  saved.window = CurrentWindow();
  std::memcpy(saved.copy.data(), VideoSegmentMemory(segment), kScreenBytes);
  return saved;
}

void RestoreScreen(const SavedScreen& saved) {
  const uint16_t segment = TextScreenSegment();
  std::memcpy(VideoSegmentMemory(segment), saved.copy.data(), kScreenBytes);
  Window(saved.window.x1, saved.window.y1, saved.window.x2, saved.window.y2);
  GotoXY(saved.cursor_col, saved.cursor_row);
  SetTextAttr(saved.attr);
}
