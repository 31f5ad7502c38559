// Code page 437 as Unicode, and the screen as text: the dump and the rows
// that the backends write. Below the console core and its backends alike.
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/console/backend.h"

// Codes 32 to 126 are ASCII and map to themselves; the two tables cover 0 to 31 and 128 to 255.
// Every result fits in 16 bits, which the UTF-8 code below relies on when it stops at three bytes.
char32_t Cp437ToUnicode(uint8_t ch) {
  static const char16_t kLow[32] = {
      u' ',    u'\u263A', u'\u263B', u'\u2665', u'\u2666', u'\u2663', u'\u2660',
      u'\u2022', u'\u25D8', u'\u25CB', u'\u25D9', u'\u2642', u'\u2640', u'\u266A',
      u'\u266B', u'\u263C', u'\u25BA', u'\u25C4', u'\u2195', u'\u203C', u'\u00B6',
      u'\u00A7', u'\u25AC', u'\u21A8', u'\u2191', u'\u2193', u'\u2192', u'\u2190',
      u'\u221F', u'\u2194', u'\u25B2', u'\u25BC'};
  static const char16_t kHigh[128] = {
      u'\u00C7', u'\u00FC', u'\u00E9', u'\u00E2', u'\u00E4', u'\u00E0', u'\u00E5', u'\u00E7',
      u'\u00EA', u'\u00EB', u'\u00E8', u'\u00EF', u'\u00EE', u'\u00EC', u'\u00C4', u'\u00C5',
      u'\u00C9', u'\u00E6', u'\u00C6', u'\u00F4', u'\u00F6', u'\u00F2', u'\u00FB', u'\u00F9',
      u'\u00FF', u'\u00D6', u'\u00DC', u'\u00A2', u'\u00A3', u'\u00A5', u'\u20A7', u'\u0192',
      u'\u00E1', u'\u00ED', u'\u00F3', u'\u00FA', u'\u00F1', u'\u00D1', u'\u00AA', u'\u00BA',
      u'\u00BF', u'\u2310', u'\u00AC', u'\u00BD', u'\u00BC', u'\u00A1', u'\u00AB', u'\u00BB',
      u'\u2591', u'\u2592', u'\u2593', u'\u2502', u'\u2524', u'\u2561', u'\u2562', u'\u2556',
      u'\u2555', u'\u2563', u'\u2551', u'\u2557', u'\u255D', u'\u255C', u'\u255B', u'\u2510',
      u'\u2514', u'\u2534', u'\u252C', u'\u251C', u'\u2500', u'\u253C', u'\u255E', u'\u255F',
      u'\u255A', u'\u2554', u'\u2569', u'\u2566', u'\u2560', u'\u2550', u'\u256C', u'\u2567',
      u'\u2568', u'\u2564', u'\u2565', u'\u2559', u'\u2558', u'\u2552', u'\u2553', u'\u256B',
      u'\u256A', u'\u2518', u'\u250C', u'\u2588', u'\u2584', u'\u258C', u'\u2590', u'\u2580',
      u'\u03B1', u'\u00DF', u'\u0393', u'\u03C0', u'\u03A3', u'\u03C3', u'\u00B5', u'\u03C4',
      u'\u03A6', u'\u0398', u'\u03A9', u'\u03B4', u'\u221E', u'\u03C6', u'\u03B5', u'\u2229',
      u'\u2261', u'\u00B1', u'\u2265', u'\u2264', u'\u2320', u'\u2321', u'\u00F7', u'\u2248',
      u'\u00B0', u'\u2219', u'\u00B7', u'\u221A', u'\u207F', u'\u00B2', u'\u25A0', u'\u00A0'};
  if (ch < 32) return kLow[ch];
  // Must come before the test for 128, which would pass 127 through as a control character.
  if (ch == 127) return U'\u2302';
  if (ch < 128) return ch;
  return kHigh[ch - 128];
}

// Code 130 is U+00E9: 0xC0 | 3 and 0x80 | 0x29 give the bytes C3 A9.
std::string Cp437ToUtf8(uint8_t ch) {
  const char32_t cp = Cp437ToUnicode(ch);
  std::string out;
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    // Code 219 is U+2588 and gives E2 96 88: the top four bits, the middle six, the low six.
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
  return out;
}

namespace {

// A character's UTF-8 bytes, one to three.
struct Utf8Char {
  // How many entries of bytes count; the rest are 0.
  uint8_t size;
  char bytes[3];
};

// Built on the first call and kept, so that drawing a screen of 2000 cells is a lookup per cell
// and makes no string for each.
const std::array<Utf8Char, 256>& Utf8Table() {
  static const std::array<Utf8Char, 256> table = [] {
    std::array<Utf8Char, 256> t{};
    for (size_t i = 0; i < 256; ++i) {
      const char32_t cp = Cp437ToUnicode(static_cast<uint8_t>(i));
      Utf8Char& c = t[i];
      // The same split into one, two or three bytes as in Cp437ToUtf8; a change to one belongs in
      // the other.
      if (cp < 0x80) {
        c = {1, {static_cast<char>(cp), 0, 0}};
      } else if (cp < 0x800) {
        c = {2, {static_cast<char>(0xC0 | (cp >> 6)), static_cast<char>(0x80 | (cp & 0x3F)), 0}};
      } else {
        c = {3,
             {static_cast<char>(0xE0 | (cp >> 12)), static_cast<char>(0x80 | ((cp >> 6) & 0x3F)),
              static_cast<char>(0x80 | (cp & 0x3F))}};
      }
    }
    return t;
  }();
  return table;
}

}  // namespace

// The dump is 25 rows of characters, a line "--", 25 rows of attributes in hex, and a line with
// the cursor and window. Rows keep all 80 cells, trailing blanks included.
std::string FormatScreenDump(const ScreenView& s) {
  static const char kHex[] = "0123456789abcdef";
  const auto& utf8 = Utf8Table();
  // Written through a pointer into room made once: the characters at three
  // bytes at most, the attributes at two hex digits, each row's newline.
  std::string out(kScreenRows * (kScreenCols * 3 + 1) + 3 + kScreenRows * (kScreenCols * 2 + 1),
                  '\0');
  // The room is 25 * 241 + 3 + 25 * 161 = 10053 bytes, the most the two blocks can take, so p
  // needs no bounds check. A change to the layout must change that sum too.
  char* p = out.data();
  for (int row = 0; row < kScreenRows; ++row) {
    for (int col = 0; col < kScreenCols; ++col) {
      // A cell is two bytes, the character at the even offset: row 1, column 0 is at byte 160 and
      // its attribute at 161.
      const Utf8Char& c = utf8[s.cells[(row * kScreenCols + col) * 2]];
      // All three bytes are copied whatever the size, and p moves only past those that count; the
      // next write covers the surplus. This stays in bounds because each cell has three bytes of
      // room.
      p[0] = c.bytes[0];
      p[1] = c.bytes[1];
      p[2] = c.bytes[2];
      p += c.size;
    }
    *p++ = '\n';
  }
  *p++ = '-';
  *p++ = '-';
  *p++ = '\n';
  for (int row = 0; row < kScreenRows; ++row) {
    for (int col = 0; col < kScreenCols; ++col) {
      // High digit first and no separator: attribute 0x1F is written as "1f".
      const uint8_t a = s.cells[(row * kScreenCols + col) * 2 + 1];
      *p++ = kHex[a >> 4];
      *p++ = kHex[a & 15];
    }
    *p++ = '\n';
  }
  // Cuts off the room that shorter characters left unused. It must come before the append, or zero
  // bytes would stand in front of the cursor line.
  out.resize(static_cast<size_t>(p - out.data()));
  out += "cursor " + std::to_string(s.cursor_col) + " " +
         std::to_string(s.cursor_row) + " window " +
         std::to_string(s.window.x1) + " " + std::to_string(s.window.y1) + " " +
         std::to_string(s.window.x2) + " " + std::to_string(s.window.y2) +
         "\n";
  return out;
}

// Blanks are cut from the right of each row and empty rows from the bottom, so a blank screen
// gives an empty string, without even a newline.
std::string ScreenTextRows(const ScreenView& s) {
  const auto& utf8 = Utf8Table();
  std::vector<std::string> rows;
  for (int row = 0; row < kScreenRows; ++row) {
    int len = kScreenCols;
    const uint8_t* cells = s.cells + row * kScreenCols * 2;
    // A 0 cell shows as a blank, so it is cut like one.
    while (len > 0 && (cells[(len - 1) * 2] == ' ' || cells[(len - 1) * 2] == 0))
      --len;
    std::string text;
    for (int col = 0; col < len; ++col) {
      // A 0 cell inside the row is written as a space, since the table maps it to one.
      const Utf8Char& c = utf8[cells[col * 2]];
      text.append(c.bytes, c.size);
    }
    // Empty rows are kept for now, because one above a row with text has to stay as an empty line.
    rows.push_back(std::move(text));
  }
  while (!rows.empty() && rows.back().empty()) rows.pop_back();
  std::string out;
  for (const std::string& r : rows) out += r + '\n';
  return out;
}
