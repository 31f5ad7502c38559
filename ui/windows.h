// Framed windows, the plain screen reset and screen save/restore.
#pragma once

#include <cstdint>

// Fills the box with blanks in the new colours; with frame = 1 draws a
// double-line frame on its outermost cells and leaves the inside as the
// window in force. Cursor at the window's top-left.
void DrawWindow(uint8_t x1, uint8_t y1, uint8_t x2, uint8_t y2,
                uint8_t background, uint8_t text_color, uint8_t frame);

// Window 1,1,80,25; background 0; text colour 7; screen cleared.
void ResetScreen();

uint8_t QueryVideoMode();
uint16_t TextScreenSegment();

// Screen, cursor, attribute and window, last in first out.
void SaveScreen();        // onto BoxSaveArea
void RestoreScreen();     // from BoxSaveArea
void SaveRunScreen();     // onto RunSaveArea
void RestoreRunScreen();  // from RunSaveArea
