// The 80x25 colour text console of the PC: screen memory, window, colours,
// cursor, text output, keyboard, speaker and delays.
//
// Coordinates are 1-based, column first. Cursor positions are relative to
// the window in force. Characters are code page 437 bytes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/console/screen.h"

// The visible text screen: per cell a character byte, then an attribute
// byte, row by row from the top left. Writes through this pointer show on
// the screen like any other output.
uint8_t* ScreenMemory();

// The text memory at offset 0 of a video segment. 0xB800 and 0xB000 are the
// visible screen; any other segment is a separate 4000-byte page.
uint8_t* VideoSegmentMemory(uint16_t segment);

// Text mode 3: screen cleared, full-screen window, light grey on black.
void TextMode(int mode);

// Refuses silently an empty rectangle or one outside 1-80 x 1-25; otherwise
// the cursor goes to the window's top-left cell.
void Window(int x1, int y1, int x2, int y2);
WindowRect CurrentWindow();

// Blanks in the current attribute; cursor to 1,1 of the window.
void ClrScr();

// Cursor, relative to the window; a position outside it is ignored.
void GotoXY(int col, int row);
int WhereX();
int WhereY();

// Text colour: low four bits, blinking when above 15. Background: low three
// bits. The other part of the attribute stays.
void TextColor(int color);
void TextBackground(int color);
uint8_t TextAttr();
void SetTextAttr(uint8_t attr);

// Output at the cursor in the current attribute: 7 sounds the bell and
// prints nothing, 8 moves left unless at the left edge, 10 goes to the next
// row, 13 to the left edge; past the right edge to the next row; below the
// bottom row the window scrolls up at once.
void WriteChar(char c);
void Write(std::string_view text);
void WriteLn(std::string_view text = {});

// Keyboard. ReadKey waits for a key and does not echo; a two-part key gives
// 0, then its second code on the next read. KeyPressed is true while a key
// or a kept second code waits.
uint8_t ReadKey();
bool KeyPressed();

// Line input with echo; Backspace edits, Enter ends (and moves to the next
// line). Returns the text typed, without the Enter.
std::string ReadLine();

// While on, the keys the program reads are logged without their codes (a
// password is being typed).
void SetSecretInput(bool on);

// Speaker. A frequency of 18 Hz or less is ignored and leaves the speaker
// as it was.
void Sound(int hz);
void NoSound();

// Returns after about that many milliseconds of machine time.
void Delay(int ms);

// Off: Ctrl+Break / Ctrl+C do not end the program.
void SetBreakHandling(bool on);
