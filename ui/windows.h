// Framed windows, the plain screen reset and screen save/restore.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "platform/console/console.h"
#include "ui/colors.h"

// Fills the box with blanks in the new colours; with frame = 1 draws a
// double-line frame on its outermost cells and leaves the inside as the
// window in force. Cursor at the window's top-left.
void DrawWindow(uint8_t x1, uint8_t y1, uint8_t x2, uint8_t y2,
                uint8_t background, uint8_t text_color, uint8_t frame);

// Window 1,1,80,25; background 0; text colour 7; screen cleared.
void ResetScreen();

// Writes a table of text lines from the cursor, each followed by a line end;
// with last_line_end false the last one is not, so that a window filled to
// its last row does not scroll.
void WriteLines(std::span<const std::string_view> lines,
                bool last_line_end = true);

// The video mode of the 80x25 colour text screen.
constexpr uint8_t kColorTextMode = 3;

// The first line of the full-screen warnings.
constexpr std::string_view kWarningTitle =
    "                            V A R O V A N I";

uint8_t QueryVideoMode();
// The text memory segment of a video mode, and of the current one.
uint16_t SegmentForVideoMode(uint8_t mode);
uint16_t TextScreenSegment();

// One saved screen state: the 4000 bytes of text memory, the cursor
// (relative to the window), the exact attribute and the window. The caller
// that saves owns the state until it puts it back, so saves nest as the
// calls do, last in, first out; message boxes, the checksum dialog and the
// checksum run each keep their own.
struct SavedScreen {
  std::array<uint8_t, kScreenBytes> copy{};
  uint8_t cursor_col = 1;
  uint8_t cursor_row = 1;
  uint8_t attr = 0;
  WindowRect window{1, 1, 80, 25};
};

// Screen, cursor, attribute and window.
SavedScreen SaveScreen();
void RestoreScreen(const SavedScreen& saved);
// The same save and restore around the whole checksum run: a state of its
// own, so that the boxes and the dialog shown during the run never touch it.
inline SavedScreen SaveRunScreen() { return SaveScreen(); }
inline void RestoreRunScreen(const SavedScreen& saved) { RestoreScreen(saved); }
