// The console core: the 80x25 screen memory with window, cursor and
// attribute, the output rules, the keyboard buffer, the speaker and delays.
// The backend (headless or terminal) shows the memory and delivers keys.
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <thread>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "platform/console/backend.h"
#include "platform/console/console.h"
#include "platform/console/console_start.h"
#include "platform/pc.h"
#include "platform/run/clock.h"
#include "platform/run/end.h"
#include "platform/run/events.h"

namespace {

constexpr uint8_t kDefaultAttr = 0x07;  // light grey on black
// A polling wait without a time limit gives up after this long without a
// key once the key script is used up.
constexpr int64_t kExhaustedPollMs = 3600 * 1000;
constexpr size_t kMaxLineLength = 255;
// The finest step of the DOS time: a clock reading cannot change sooner.
constexpr int64_t kClockStepMs = 10;

// No keys, nothing shown: stands in before StartConsole, so the console
// works in any order of start-up.
class NullBackend : public ConsoleBackend {
 public:
  void PollKeys(std::vector<TypedKey>&) override {}
  KeyWait WaitForKey(int64_t) override { return KeyWait::Exhausted; }
  bool KeysExhausted() override { return true; }
  void Finish(const ScreenView&) override {}
};

class NullSpeaker : public SpeakerSink {
 public:
  void ToneOn(int, int64_t) override {}
  void ToneOff(int64_t) override {}
};

struct KeyByte {
  uint8_t code;
  bool first;  // the first byte of a key: reading it takes the key
};

}  // namespace

// The console core of the PC: screen memory, cursor, window, keys, and the
// backend and speaker attached.
struct ConsoleState {
  std::array<uint8_t, kScreenBytes> screen{};
  std::map<uint16_t, std::array<uint8_t, kScreenBytes>> pages;
  WindowRect win{1, 1, kScreenCols, kScreenRows};
  int cx = 1, cy = 1;  // cursor, relative to the window
  uint8_t attr = kDefaultAttr;
  std::deque<KeyByte> buffer;
  std::vector<TypedKey> typed;  // scratch for PollKeys
  bool secret = false;
  bool dirty = false;           // changed since the backend's last Present
  bool waiting_noted = false;   // a key test found no key since the last take
  int64_t no_key_since_ms = 0;  // when that first happened
  bool attached = false;  // a backend of the run's own, not the null one
  bool finished = false;
  int64_t last_reading_step = INT64_MIN;  // real clock: of the last reading
  // Scrolls of the window not yet made in screen memory (see ScrollUp),
  // and the window's bottom row as it was at each of the last ones: a ring
  // of more rows than a window keeps above its bottom row, of a power of
  // two so that a scroll finds its place in it cheaply.
  int64_t deferred = 0;
  std::array<std::array<uint8_t, kScreenCols * 2>, 32> held{};
  static_assert(kScreenRows - 1 <= 32);
  std::unique_ptr<ConsoleBackend> backend = std::make_unique<NullBackend>();
  std::unique_ptr<SpeakerSink> speaker = std::make_unique<NullSpeaker>();
  ConsoleHooks hooks;  // of the layer that runs the program
};

namespace {

ConsoleState& C() { return PartOf(&Pc::console); }

int WinWidth(const ConsoleState& c) { return c.win.x2 - c.win.x1 + 1; }
int WinHeight(const ConsoleState& c) { return c.win.y2 - c.win.y1 + 1; }

uint8_t* CellAt(ConsoleState& c, int col, int row) {  // screen coordinates
  return &c.screen[static_cast<size_t>(((row - 1) * kScreenCols + (col - 1)) * 2)];
}

void Changed(ConsoleState& c) {
  if (c.dirty) return;
  c.dirty = true;
  c.backend->ScreenChanged();
}

// Blank cells in attr from p on, eight at a time where there are eight:
// every scrolled line blanks a row.
inline void Blank(uint8_t* p, size_t cells, uint8_t attr) {
  const uint8_t cell[2] = {' ', attr};
  uint16_t one;
  std::memcpy(&one, cell, 2);
#if defined(__SSE2__)
  if (cells >= 8) {
    const __m128i eight = _mm_set1_epi16(static_cast<short>(one));
#pragma GCC unroll 10
    for (size_t k = 0; k + 8 <= cells; k += 8)
      _mm_storeu_si128(reinterpret_cast<__m128i*>(p + 2 * k), eight);
    // The last eight cells, overlapping those written before.
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p + 2 * (cells - 8)), eight);
    return;
  }
#endif
  const uint64_t four = one * 0x0001000100010001ULL;
  for (size_t q = cells / 4; q > 0; --q, p += 8) std::memcpy(p, &four, 8);
  for (size_t r = cells % 4; r > 0; --r, p += 2) std::memcpy(p, &one, 2);
}

// Copies a row's bytes (at most a screen row), sixteen at a time where
// there are sixteen.
inline void CopyRow(uint8_t* to, const uint8_t* from, size_t bytes) {
#if defined(__SSE2__)
  if (bytes >= 16) {
#pragma GCC unroll 10
    for (size_t k = 0; k + 16 <= bytes; k += 16)
      _mm_storeu_si128(reinterpret_cast<__m128i*>(to + k),
                       _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + k)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(to + bytes - 16),
                     _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + bytes - 16)));
    return;
  }
#endif
  std::memcpy(to, from, bytes);
}

void FillCells(ConsoleState& c, int row, int x1, int x2) {
  if (x2 < x1) return;
  Blank(CellAt(c, x1, row), static_cast<size_t>(x2 - x1 + 1), c.attr);
}

void ClearScreenMemory(ConsoleState& c, uint8_t attr) {
  Blank(c.screen.data(), c.screen.size() / 2, attr);
}

// Scrolls the window up by one row; the new bottom row is blank in the
// current attribute. Nothing outside the window moves. A run of lines
// scrolls the rest of the window once for all of them: a scroll only puts
// the bottom row aside and blanks it, and Settle moves the rows before the
// screen is next looked at, or written anywhere but at the cursor on the
// bottom row.
// Without blank, the caller fills the whole new bottom row at once.
void ScrollUp(ConsoleState& c, bool blank = true) {
  uint8_t* bottom = CellAt(c, c.win.x1, c.win.y2);
  uint8_t* aside = c.held[static_cast<size_t>(c.deferred) % c.held.size()].data();
  ++c.deferred;
  const size_t cells = static_cast<size_t>(WinWidth(c));
  if (cells == kScreenCols) {  // the full width, at a size known here
    CopyRow(aside, bottom, kScreenCols * 2);
    if (blank) Blank(bottom, kScreenCols, c.attr);
    return;
  }
  CopyRow(aside, bottom, cells * 2);
  if (blank) Blank(bottom, cells, c.attr);
}

// Makes the deferred scrolls in screen memory: the rows above the bottom
// move up by their number, and the bottom rows put aside take their places
// below them.
void SettleRows(ConsoleState& c) {
  const int64_t d = c.deferred;
  c.deferred = 0;
  const size_t bytes = static_cast<size_t>(WinWidth(c)) * 2;
  const int kept = static_cast<int>(std::min<int64_t>(d, WinHeight(c) - 1));
  for (int row = c.win.y1; row + kept < c.win.y2; ++row)
    std::memcpy(CellAt(c, c.win.x1, row), CellAt(c, c.win.x1, row + kept), bytes);
  for (int i = 0; i < kept; ++i)
    std::memcpy(CellAt(c, c.win.x1, c.win.y2 - kept + i),
                c.held[static_cast<size_t>(d - kept + i) % c.held.size()].data(), bytes);
}

// The deferred scrolls made, if there are any (the screen is looked at
// often, and mostly none are).
inline void Settle(ConsoleState& c) {
  if (c.deferred != 0) SettleRows(c);
}

void NextRow(ConsoleState& c, bool blank = true) {
  if (++c.cy > WinHeight(c)) {
    ScrollUp(c, blank);
    c.cy = WinHeight(c);
  }
}

void PutChar(ConsoleState& c, uint8_t b) {
  switch (b) {
    case 7:
      EmitEvent("bell");
      c.backend->Bell();
      return;
    case 8:
      if (c.cx > 1) --c.cx;
      break;
    case 10:
      NextRow(c);
      break;
    case 13:
      c.cx = 1;
      break;
    default: {
      uint8_t* p = CellAt(c, c.win.x1 + c.cx - 1, c.win.y1 + c.cy - 1);
      p[0] = b;
      p[1] = c.attr;
      // The cursor never stands past the edge: writing the last cell of a
      // row wraps at once, and of the bottom row scrolls at once.
      if (++c.cx > WinWidth(c)) {
        c.cx = 1;
        NextRow(c);
      }
    }
  }
  Changed(c);
}

bool IsControl(uint8_t b) { return b == 7 || b == 8 || b == 10 || b == 13; }

// Whether none of the eight bytes at `at` is below 14, so that none is a
// control character.
inline bool PlainEight(const char* at) {
  uint64_t x;
  std::memcpy(&x, at, 8);
  return ((x - 0x0E0E0E0E0E0E0E0EULL) & ~x & 0x8080808080808080ULL) == 0;
}

#if defined(__SSE2__)
inline __m128i Load16(const char* at) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
}

// The same for sixteen bytes.
inline bool PlainSixteen(__m128i x) {
  const __m128i at_least = _mm_set1_epi8(14);
  return _mm_movemask_epi8(_mm_cmpeq_epi8(_mm_max_epu8(x, at_least), x)) == 0xFFFF;
}
#endif

// How many bytes from text[i] on are plain, at most limit: sixty-four,
// sixteen or eight at a time where none of them is below 14, as a long
// line is mostly plain.
size_t PlainRun(std::string_view text, size_t i, size_t limit) {
  const size_t end = std::min(text.size() - i, limit);
  const char* s = text.data() + i;
  size_t n = 0;
#if defined(__SSE2__)
  // The least of four blocks is below 14 exactly when one of their bytes is.
  for (; n + 64 <= end; n += 64) {
    const __m128i least = _mm_min_epu8(_mm_min_epu8(Load16(s + n), Load16(s + n + 16)),
                                       _mm_min_epu8(Load16(s + n + 32), Load16(s + n + 48)));
    if (!PlainSixteen(least)) break;
  }
#endif
  while (n < end) {
#if defined(__SSE2__)
    if (n + 16 <= end && PlainSixteen(Load16(s + n))) {
      n += 16;
      continue;
    }
#endif
    if (n + 8 <= end && PlainEight(s + n)) {
      n += 8;
      continue;
    }
    if (IsControl(static_cast<uint8_t>(s[n]))) break;
    ++n;
  }
  return n;
}

// At the start of a run of plain characters at text[i]: the rows of the
// run that will have scrolled out of the window by its end are not
// written; i and the cursor move past them as writing them would move
// them. A long line in a small window so costs what the window shows.
// plain_end gets the end of the run where it was measured.
void SkipHiddenRows(ConsoleState& c, std::string_view text, size_t& i, size_t& plain_end) {
  const size_t width = static_cast<size_t>(WinWidth(c));
  const size_t height = static_cast<size_t>(WinHeight(c));
  const size_t first = width - static_cast<size_t>(c.cx) + 1;  // the cursor's row
  const size_t least = first + (height + 1) * width;
  if (i < plain_end || text.size() - i < least) return;
  const size_t run = PlainRun(text, i, text.size());
  plain_end = i + run;
  if (run < least) return;
  // The full rows after the cursor's, of which the last height - 1 stay
  // above the row the run ends in; the rows before them are skipped.
  const size_t full = (run - first) / width;
  size_t skipped = full - height + 2;
  i += first + (skipped - 1) * width;
  c.cx = 1;
  for (; skipped > 0 && c.cy < static_cast<int>(height); --skipped) ++c.cy;
  if (skipped > 0) {
    // Scrolls whose rows nobody sees: the rows written next fill the
    // bottom row and every row put aside that the window keeps.
    c.deferred += static_cast<int64_t>(skipped);
    FillCells(c, c.win.y2, c.win.x1, c.win.x2);
  }
}

// Whether no byte of text is below 14, so that none is a control
// character: sixteen or eight at a time, the last ones overlapping.
bool AllPlain(std::string_view text) {
  const char* s = text.data();
  const size_t n = text.size();
#if defined(__SSE2__)
  if (n >= 16) {
    for (size_t k = 0; k + 16 <= n; k += 16)
      if (!PlainSixteen(Load16(s + k))) return false;
    return PlainSixteen(Load16(s + n - 16));
  }
#endif
  if (n >= 8) return PlainEight(s) && PlainEight(s + n - 8);
  for (size_t k = 0; k < n; ++k)
    if (static_cast<uint8_t>(s[k]) < 14) return false;
  return true;
}

// Writes n plain characters from s, each with attr, into the cells from p
// on: sixteen or eight at a time, the last ones overlapping.
void PutCells(uint8_t* p, const char* s, size_t n, uint8_t attr) {
#if defined(__SSE2__)
  const __m128i attrs = _mm_set1_epi8(static_cast<char>(attr));
  if (n >= 16) {
    auto put16 = [&](size_t k) {
      const __m128i chars = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + k));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(p + 2 * k), _mm_unpacklo_epi8(chars, attrs));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(p + 2 * k + 16),
                       _mm_unpackhi_epi8(chars, attrs));
    };
    for (size_t k = 0; k + 16 <= n; k += 16) put16(k);
    put16(n - 16);
    return;
  }
  if (n >= 8) {
    auto put8 = [&](size_t k) {
      const __m128i chars = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(s + k));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(p + 2 * k), _mm_unpacklo_epi8(chars, attrs));
    };
    put8(0);
    put8(n - 8);
    return;
  }
#endif
  for (size_t k = 0; k < n; ++k) {
    p[2 * k] = static_cast<uint8_t>(s[k]);
    p[2 * k + 1] = attr;
  }
}

// A text of plain characters that ends in the cursor's row, as a file
// name mostly is, written at once; false for any other text, untouched.
// Inline in the callers of PutText, which need not be entered for it.
inline bool PutShortText(ConsoleState& c, std::string_view text) {
  const int width = WinWidth(c);
  if (text.size() > static_cast<size_t>(width - c.cx + 1) || !AllPlain(text)) return false;
  if (text.empty()) return true;
  PutCells(CellAt(c, c.win.x1 + c.cx - 1, c.win.y1 + c.cy - 1), text.data(), text.size(),
           c.attr);
  c.cx += static_cast<int>(text.size());
  if (c.cx > width) {  // the last cell of a row wraps at once
    c.cx = 1;
    NextRow(c);
  }
  Changed(c);
  return true;
}

// Writes text as PutChar would, byte by byte, but a run of plain
// characters goes into the row at once; a run measured once is not
// measured again row by row.
[[gnu::noinline]] void PutLongText(ConsoleState& c, std::string_view text) {
  size_t i = 0, plain_end = 0;
  while (i < text.size()) {
    const uint8_t b = static_cast<uint8_t>(text[i]);
    if (IsControl(b)) {
      PutChar(c, b);
      ++i;
      continue;
    }
    SkipHiddenRows(c, text, i, plain_end);
    const int width = WinWidth(c);
    uint8_t* p = CellAt(c, c.win.x1 + c.cx - 1, c.win.y1 + c.cy - 1);
    // The plain characters that fit in the cursor's row, at once.
    const size_t room = std::min(static_cast<size_t>(width - c.cx + 1), text.size() - i);
    const size_t n = i < plain_end ? std::min(room, plain_end - i) : PlainRun(text, i, room);
    PutCells(p, text.data() + i, n, c.attr);
    i += n;
    c.cx += static_cast<int>(n);
    if (c.cx > width) {  // the last cell of a row wraps at once
      c.cx = 1;
      // A row the run fills next need not be blanked first.
      NextRow(c, plain_end < i + static_cast<size_t>(width));
    }
    Changed(c);
  }
}

void PutText(ConsoleState& c, std::string_view text) {
  if (!PutShortText(c, text)) PutLongText(c, text);
}

ScreenView View(ConsoleState& c) {
  Settle(c);
  return ScreenView{c.screen.data(), c.win.x1 + c.cx - 1, c.win.y1 + c.cy - 1,
                    c.win};
}

void Present(ConsoleState& c) {
  HandlePendingSignal();
  c.dirty = false;
  c.backend->Present(View(c));
}

// Moves the keys typed by now into the keyboard buffer.
void PumpKeys(ConsoleState& c) {
  c.typed.clear();
  c.backend->PollKeys(c.typed);
  for (const TypedKey& k : c.typed) {
    c.buffer.push_back(KeyByte{k.code, true});
    if (k.two_part) c.buffer.push_back(KeyByte{k.second, false});
  }
}

[[noreturn]] void KeysExhausted() {
  static const char kLine[] = "kvardelo: key script exhausted\n";
  std::fflush(stdout);
  ssize_t ignored = write(STDERR_FILENO, kLine, sizeof kLine - 1);
  (void)ignored;
  EndProgram(65);
}

void NoteWaiting(ConsoleState& c) {
  c.backend->WaitingForKey(View(c));
}

void BeforeKeyWait(ConsoleState& c) {
  if (c.hooks.before_key_wait) c.hooks.before_key_wait();
}

}  // namespace

ScreenView CurrentScreenView() { return View(C()); }

// ---- screen memory, window, colours, cursor --------------------------------

uint8_t* ScreenMemory() {
  ConsoleState& c = C();
  // The caller may write into it: the backend is told now.
  Settle(c);
  Changed(c);
  return c.screen.data();
}

uint8_t* VideoSegmentMemory(uint16_t segment) {
  if (segment == 0xB800 || segment == 0xB000) return ScreenMemory();
  auto [it, added] = C().pages.try_emplace(segment);
  if (added) it->second.fill(0);
  return it->second.data();
}

void TextMode(int) {
  ConsoleState& c = C();
  Settle(c);
  c.attr = kDefaultAttr;
  c.win = WindowRect{1, 1, kScreenCols, kScreenRows};
  c.cx = c.cy = 1;
  ClearScreenMemory(c, c.attr);
  Changed(c);
}

void Window(int x1, int y1, int x2, int y2) {
  if (x1 < 1 || y1 < 1 || x2 > kScreenCols || y2 > kScreenRows || x1 > x2 ||
      y1 > y2)
    return;
  ConsoleState& c = C();
  Settle(c);
  c.win = WindowRect{static_cast<uint8_t>(x1), static_cast<uint8_t>(y1),
                     static_cast<uint8_t>(x2), static_cast<uint8_t>(y2)};
  c.cx = c.cy = 1;
  Changed(c);
}

WindowRect CurrentWindow() { return C().win; }

void ClrScr() {
  ConsoleState& c = C();
  Settle(c);
  for (int row = c.win.y1; row <= c.win.y2; ++row)
    FillCells(c, row, c.win.x1, c.win.x2);
  c.cx = c.cy = 1;
  Changed(c);
}

void GotoXY(int col, int row) {
  ConsoleState& c = C();
  if (col < 1 || row < 1 || col > WinWidth(c) || row > WinHeight(c)) return;
  Settle(c);
  c.cx = col;
  c.cy = row;
  Changed(c);
}

int WhereX() { return C().cx; }
int WhereY() { return C().cy; }

void TextColor(int color) {
  ConsoleState& c = C();
  c.attr = static_cast<uint8_t>((c.attr & 0x70) | (color & 0x0F) |
                                (color > 15 ? 0x80 : 0));
}

void TextBackground(int color) {
  ConsoleState& c = C();
  c.attr = static_cast<uint8_t>((c.attr & 0x8F) | ((color & 0x07) << 4));
}

uint8_t TextAttr() { return C().attr; }
void SetTextAttr(uint8_t attr) { C().attr = attr; }

// ---- output -----------------------------------------------------------------

void WriteChar(char ch) { PutChar(C(), static_cast<uint8_t>(ch)); }

void Write(std::string_view text) { PutText(C(), text); }

void WriteLn(std::string_view text) {
  HandlePendingSignal();  // a long run of output lines is a safe point too
  ConsoleState& c = C();
  PutText(c, text);
  // The line's end, as 13 and 10 would make it.
  c.cx = 1;
  NextRow(c);
  Changed(c);
}

// ---- keyboard ---------------------------------------------------------------

uint8_t ReadKey() {
  ConsoleState& c = C();
  PumpKeys(c);
  if (c.buffer.empty()) {
    BeforeKeyWait(c);
    NoteWaiting(c);
    while (c.buffer.empty()) {
      Present(c);
      if (c.backend->WaitForKey(-1) == KeyWait::Exhausted) KeysExhausted();
      PumpKeys(c);
    }
  }
  const KeyByte k = c.buffer.front();
  c.buffer.pop_front();
  if (k.first) {
    c.backend->KeyTaken();
    c.waiting_noted = false;
  }
  if (c.secret)
    EmitEvent("key");
  else
    EmitEvent("key", {{"code", k.code}});
  return k.code;
}

bool KeyPressed() {
  ConsoleState& c = C();
  PumpKeys(c);
  Present(c);
  const bool waiting = !c.buffer.empty();
  if (!waiting) {
    const int64_t now = MachineElapsedMs();
    if (!c.waiting_noted) {
      c.waiting_noted = true;
      c.no_key_since_ms = now;
      BeforeKeyWait(c);
      NoteWaiting(c);
    } else if (now - c.no_key_since_ms >= kExhaustedPollMs &&
               c.backend->KeysExhausted()) {
      KeysExhausted();
    }
  }
  TickClock();
  return waiting;
}

std::string ReadLine() {
  ConsoleState& c = C();
  std::string text;
  for (;;) {
    const uint8_t k = ReadKey();
    if (k == 0) {
      ReadKey();  // the second code of a two-part key: ignored
      continue;
    }
    if (k == 13) {
      PutChar(c, 13);
      PutChar(c, 10);
      return text;
    }
    if (k == 8) {
      if (text.empty()) continue;
      text.pop_back();
      // Back over the last character, onto the row above when the text
      // wrapped, and blank it without moving the cursor again.
      Settle(c);
      if (c.cx > 1) {
        --c.cx;
      } else if (c.cy > 1) {
        --c.cy;
        c.cx = WinWidth(c);
      } else {
        continue;  // scrolled out of the window already
      }
      uint8_t* p = CellAt(c, c.win.x1 + c.cx - 1, c.win.y1 + c.cy - 1);
      p[0] = ' ';
      p[1] = c.attr;
      Changed(c);
      continue;
    }
    if (k < 32 || text.size() >= kMaxLineLength) continue;
    text += static_cast<char>(k);
    PutChar(c, k);
  }
}

void SetSecretInput(bool on) { C().secret = on; }

// ---- speaker, delay, break ----------------------------------------------------

void Sound(int hz) {
  if (hz <= 18) return;
  EmitEvent("tone", {{"hz", hz}});
  C().speaker->ToneOn(hz, MachineElapsedMs());
}

void NoSound() {
  EmitEvent("tone_off");
  C().speaker->ToneOff(MachineElapsedMs());
}

void Delay(int ms) {
  ConsoleState& c = C();
  if (ms < 0) ms = 0;
  EmitEvent("delay", {{"ms", ms}});
  Present(c);
  if (CurrentClockKind() == ClockKind::Real) {
    // Asleep, yet the keys (the terminal's escape among them) are seen.
    const int64_t until = MachineElapsedMs() + ms;
    for (int64_t left = ms; left > 0; left = until - MachineElapsedMs())
      c.backend->IdleFor(left);
  } else {
    AdvanceClock(ms);
  }
  PumpKeys(c);
}

void SetBreakHandling(bool on) { C().backend->SetBreakHandling(on); }

// ---- start and end --------------------------------------------------------------

void ConsoleIdle() {
  ConsoleState& c = C();
  PumpKeys(c);
  Present(c);
  if (CurrentClockKind() != ClockKind::Real || !c.buffer.empty()) return;
  // A program that reads the clock again within one step of it is waiting
  // for the clock to move: it sleeps until the next step, or a key.
  const int64_t now = MachineNowMs();
  const int64_t step = now >= 0 ? now / kClockStepMs : (now + 1) / kClockStepMs - 1;
  if (step == c.last_reading_step) {
    c.backend->IdleFor((step + 1) * kClockStepMs - now);
    PumpKeys(c);
    const int64_t later = MachineNowMs();
    c.last_reading_step =
        later >= 0 ? later / kClockStepMs : (later + 1) / kClockStepMs - 1;
  } else {
    c.last_reading_step = step;
  }
}

void SetConsoleHooks(ConsoleHooks hooks) { C().hooks = std::move(hooks); }

void ChangeMedium(const MediumChange& change) {
  ConsoleState& c = C();
  if (c.hooks.change_medium) c.hooks.change_medium(change);
}

void ConsoleBackend::IdleFor(int64_t ms) {
  if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

void BeginConsole() {
  ConsoleState& c = C();
  // A fresh console each time, so tests can start one after another; the
  // hooks stay, as they belong to the layer above.
  c.backend = std::make_unique<NullBackend>();
  c.speaker = std::make_unique<NullSpeaker>();
  c.pages.clear();
  c.buffer.clear();
  c.secret = false;
  c.waiting_noted = false;
  c.no_key_since_ms = 0;
  c.finished = false;
  c.last_reading_step = INT64_MIN;
  TextMode(3);
}

void AttachConsole(std::unique_ptr<ConsoleBackend> backend,
                   std::unique_ptr<SpeakerSink> speaker) {
  ConsoleState& c = C();
  c.speaker = std::move(speaker);
  c.backend = std::move(backend);
  c.attached = true;
  c.dirty = false;
  Changed(c);
}

bool ConsoleAttached() { return C().attached; }

std::unique_ptr<SpeakerSink> MakeSilentSpeaker() {
  return std::make_unique<NullSpeaker>();
}


void FinishConsole() {
  ConsoleState& c = C();
  if (c.finished) return;
  c.finished = true;
  // A recording that failed is said first and ends the run with 64 after
  // the screen's outputs are written all the same.
  const std::string sound_failure = c.speaker->Finish(MachineElapsedMs());
  if (!sound_failure.empty()) WriteHostLine(sound_failure);
  c.backend->Finish(View(c));
  if (!sound_failure.empty()) EndProgram(64);
}

void ConsoleWaitHalted() {
  ConsoleState& c = C();
  c.backend->WaitHalted(View(c));
}
