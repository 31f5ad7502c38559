// The terminal key decoder: bytes as terminals send them, in DOS key codes.
#include "platform/console/terminal_keys.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// The keys as text: "97 13" for plain keys, "0:72" for a two-part key.
std::string Shown(const std::vector<TypedKey>& keys) {
  std::string out;
  for (const TypedKey& k : keys) {
    if (!out.empty()) out += ' ';
    // The "0:" prefix keeps the two kinds of key apart: the Up arrow, with second code 72, shows
    // as "0:72", while a plain 'H' shows as "72".
    out += k.two_part ? "0:" + std::to_string(k.second) : std::to_string(k.code);
  }
  return out;
}

// An empty string means that the decoder has no finished key to give, so the tests also use it to
// check that bytes are still waiting.
std::string Take(TerminalKeyDecoder& d) {
  std::vector<TypedKey> keys;
  d.TakeKeys(keys);
  return Shown(keys);
}

// Everything arrives at once; nothing is left waiting for a timeout.
std::string Decode(const std::string& bytes) {
  // A new decoder for each call keeps an unfinished sequence of one case out of the next. No Tick
  // follows, so an Escape still waiting at the end of the bytes would be missing from the result.
  TerminalKeyDecoder d;
  d.Feed(bytes, 1000);
  return Take(d);
}

struct Case {
  const char* what;
  // A std::string rather than a char pointer, because the Ctrl+Space case is a single zero byte,
  // which would end a C string.
  std::string bytes;
  const char* keys;
};

TEST(TerminalKeys, BytesAndSequencesGiveDosCodes) {
  // Some literals are split, as in "\xc4\x8d" "a", because a hex escape takes in every hex digit
  // after it and would swallow the letter. In the row of unknown sequences the first 'c' ends ESC
  // [ ? 1 ; 2 c and is dropped with it; only the second is a typed key, 99.
  const Case cases[] = {
      {"printable", "aZ~ 5", "97 90 126 32 53"},
      {"Enter", "\r", "13"},
      {"Ctrl+J stays 10", "\n", "10"},
      {"Backspace as DEL", "\x7f", "8"},
      {"Backspace as BS", "\b", "8"},
      {"Tab", "\t", "9"},
      {"Ctrl+A, Ctrl+C, Ctrl+D, Ctrl+Z", "\x01\x03\x04\x1a", "1 3 4 26"},
      {"Ctrl+Space is the PC's 0 3", std::string(1, '\0'), "0:3"},
      {"F1-F4, SS3 form", "\x1bOP\x1bOQ\x1bOR\x1bOS", "0:59 0:60 0:61 0:62"},
      {"F1-F5, tilde form", "\x1b[11~\x1b[12~\x1b[13~\x1b[14~\x1b[15~",
       "0:59 0:60 0:61 0:62 0:63"},
      {"F6-F10", "\x1b[17~\x1b[18~\x1b[19~\x1b[20~\x1b[21~",
       "0:64 0:65 0:66 0:67 0:68"},
      {"F11, F12", "\x1b[23~\x1b[24~", "0:133 0:134"},
      {"F1-F5, Linux console", "\x1b[[A\x1b[[E", "0:59 0:63"},
      {"arrows, CSI", "\x1b[A\x1b[B\x1b[D\x1b[C", "0:72 0:80 0:75 0:77"},
      {"arrows, application mode", "\x1bOA\x1bOB\x1bOD\x1bOC",
       "0:72 0:80 0:75 0:77"},
      {"Home/End, letters", "\x1b[H\x1b[F\x1bOH\x1bOF", "0:71 0:79 0:71 0:79"},
      {"Home/End, numbers", "\x1b[1~\x1b[4~\x1b[7~\x1b[8~", "0:71 0:79 0:71 0:79"},
      {"PgUp PgDn Ins Del", "\x1b[5~\x1b[6~\x1b[2~\x1b[3~", "0:73 0:81 0:82 0:83"},
      {"modifiers dropped", "\x1b[1;5A\x1b[3;2~\x1b[1;2P", "0:72 0:83 0:59"},
      {"Shift+Tab", "\x1b[Z", "0:15"},
      {"keypad, application mode", "\x1bOM\x1bOp\x1bOy\x1bOk", "13 48 57 43"},
      {"unknown sequences dropped whole", "\x1b[99~a\x1b[200~b\x1b[?1;2cc",
       "97 98 99"},
      {"a cursor report is no F3", "\x1b[12;40R", ""},
      {"keys between sequences", "a\x1b[6~b\x1bOPc", "97 0:81 98 0:59 99"},
      {"Escape then a key (Alt+x)", "\x1bx", "27 120"},
      {"Escape twice, then an arrow", "\x1b\x1b\x1b[A", "27 27 0:72"},
      {"a control byte breaks a sequence off", "\x1b[1\r", "13"},
      {"UTF-8 with a code page 437 code", "\xc3\xa9\xe2\x95\x94\xc3\xbc",
       "130 201 129"},
      {"UTF-8 glyph of a control code", "\xe2\x98\xba", "1"},
      {"UTF-8 without a code: dropped", "\xc4\x8d" "a", "97"},
      {"stray and invalid bytes dropped", "\xff\x80\xc0\xaf" "b", "98"},
      {"broken UTF-8 dropped, next byte kept", "\xc3(", "40"},
      {"encoded surrogate dropped", "\xed\xa0\x80" "c", "99"},
  };
  for (const Case& c : cases) EXPECT_EQ(Decode(c.bytes), c.keys) << c.what;
}

// A lone Escape is the Esc key only once kLoneEscapeMs have passed with
// nothing after it; the clock is the test's.
TEST(TerminalKeys, LoneEscapeWaitsForItsTimeout) {
  TerminalKeyDecoder d;
  EXPECT_FALSE(d.DeadlineMs());
  d.Feed("\x1b", 100);
  EXPECT_EQ(Take(d), "");
  // Must stop the test on failure, since the next line dereferences the deadline.
  ASSERT_TRUE(d.DeadlineMs());
  EXPECT_EQ(*d.DeadlineMs(), 100 + kLoneEscapeMs);
  // Both sides of the limit are tried: one millisecond early still waits, and the exact deadline
  // already counts as expired.
  d.Tick(100 + kLoneEscapeMs - 1);
  EXPECT_EQ(Take(d), "");
  d.Tick(100 + kLoneEscapeMs);
  EXPECT_EQ(Take(d), "27");
  EXPECT_FALSE(d.DeadlineMs());
}

TEST(TerminalKeys, SequenceSplitAcrossReads) {
  struct Split {
    const char* what;
    std::string first, second;
    int64_t gap_ms;
    const char* keys;
  };
  // The gaps sit on the limit: kLoneEscapeMs - 1 still joins the two reads, kLoneEscapeMs no
  // longer does. In the last row the late \x97 is then a stray byte and is dropped, which leaves
  // only 'z', 122.
  const Split cases[] = {
      {"in time: one key", "\x1b", "[A", 10, "0:72"},
      {"in time, split later", "\x1b[2", "~", kLoneEscapeMs - 1, "0:82"},
      {"too late: Esc, then the rest typed", "\x1b", "[A", kLoneEscapeMs,
       "27 91 65"},
      {"too late after ESC [: Esc and '['", "\x1b[", "x", kLoneEscapeMs + 5,
       "27 91 120"},
      {"an unfinished sequence times out silently", "\x1b[1;", "b",
       kLoneEscapeMs, "98"},
      {"UTF-8 in two reads", "\xe2\x95", "\x97", 5, "187"},
      {"unfinished UTF-8 is dropped", "\xe2\x95", "\x97z", kLoneEscapeMs,
       "122"},
  };
  for (const Split& c : cases) {
    TerminalKeyDecoder d;
    d.Feed(c.first, 0);
    // No Tick comes between the reads, so Feed itself has to expire what has waited since 0 before
    // it decodes the new bytes.
    d.Feed(c.second, c.gap_ms);
    d.Tick(c.gap_ms);
    EXPECT_EQ(Take(d), c.keys) << c.what;
  }
}

TEST(TerminalKeys, UnicodeToCodePage) {
  EXPECT_EQ(UnicodeToCp437(U'A'), 'A');
  EXPECT_EQ(UnicodeToCp437(U'\u2554'), 201);  // ╔
  EXPECT_EQ(UnicodeToCp437(U'\u00A0'), 255);
  EXPECT_EQ(UnicodeToCp437(U'\u2302'), 127);
  EXPECT_FALSE(UnicodeToCp437(U'\u010D'));  // č
  // Every code 1-255 comes back from its own character.
  for (int c = 1; c < 256; ++c)
    EXPECT_EQ(UnicodeToCp437(Cp437ToUnicode(static_cast<uint8_t>(c))), c) << c;
}

}  // namespace
