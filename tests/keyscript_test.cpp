// The key script: parsing, and the timed source that types its keys.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/console/keyscript.h"

namespace {

// A script's keys as bytes (two-part keys as 0 and the code) with pauses.
std::string Bytes(const KeyScript& s) {
  std::string out;
  for (const ScriptKey& k : s.keys) {
    // The codes go out as raw bytes, so <F1> becomes a 0 followed by ';', while <0x00> becomes a
    // lone 0.
    out += static_cast<char>(k.key.code);
    if (k.key.two_part) out += static_cast<char>(k.key.second);
  }
  return out;
}

// Gives the wait before each key, in milliseconds. A pause that no key follows belongs to no entry
// and so does not show here.
std::vector<int64_t> Pauses(const KeyScript& s) {
  std::vector<int64_t> out;
  for (const ScriptKey& k : s.keys) out.push_back(k.after_ms);
  return out;
}

TEST(KeyScriptParse, KeysAndNames) {
  const struct {
    const char* script;
    // A std::string rather than a const char*, because many expected values contain zero bytes.
    // Those rows pass the length explicitly, as a bare literal would end at its first zero: six
    // two-part keys make 12 bytes.
    std::string bytes;
  } cases[] = {
      {"abc", "abc"},
      {"a b\tc", "a b\tc"},
      {"ab\ncd\r\nef", "abcdef"},
      {"<Enter><Esc><Bksp><Tab><Space><lt>", "\r\x1b\b\t <"},
      {"<enter><ESC>", "\r\x1b"},
      {"<Ctrl+A><Ctrl+D><Ctrl+Z>", "\x01\x04\x1a"},
      {"<0x41><0xff><0x00>", std::string("A\xff\0", 3)},
      {"<F1><F10>", std::string("\0;\0D", 4)},
      {"<Up><Down><Left><Right>", std::string("\0H\0P\0K\0M", 8)},
      {"<Home><End><PgUp><PgDn><Ins><Del>", std::string("\0G\0O\0I\0Q\0R\0S", 12)},
      {">a>", ">a>"},
      {"\xC8", "\xC8"},  // a byte that is no UTF-8 is typed as it stands
      {"\xC8\x41", "\xC8\x41"},
      {"é╔▓", "\x82\xC9\xB2"},  // UTF-8 text types code page 437 codes
      {"☺⌂", "\x01\x7F"},
      {"", ""},
  };
  for (const auto& c : cases) {
    KeyScript s;
    std::string error;
    ASSERT_TRUE(ParseKeyScript(c.script, s, error)) << c.script << ": " << error;
    EXPECT_EQ(Bytes(s), c.bytes) << c.script;
  }
  KeyScript s;
  std::string error;
  // The byte form cannot tell <F1> from <0x00> followed by ';', so the two_part flag is checked
  // directly here.
  ASSERT_TRUE(ParseKeyScript("<F1>x", s, error));
  EXPECT_TRUE(s.keys[0].key.two_part);
  EXPECT_FALSE(s.keys[1].key.two_part);
}

// Every key name that the manual page's KEY SCRIPTS section lists is one
// the parser knows, as one key; and the section says that a line break is
// no key.
TEST(KeyScriptParse, NamesInTheManualAreTheParsersNames) {
  std::ifstream in(std::string(KVARDELO_SOURCE_DIR) + "/doc/kvardelo.1");
  ASSERT_TRUE(in);
  std::string page((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t begin = page.find(".SH KEY SCRIPTS");
  ASSERT_NE(begin, std::string::npos);
  // If no further section follows, find returns npos, and npos - begin still reaches past the end,
  // so substr takes the rest of the page.
  const std::string section = page.substr(begin, page.find("\n.SH ", begin + 1) - begin);
  EXPECT_NE(section.find("A line break is not the Enter key"), std::string::npos);
  std::vector<std::string> names;
  for (size_t at = section.find('<'); at != std::string::npos; at = section.find('<', at + 1)) {
    // The scan stops at the first character that cannot be part of a name. Only a non-empty run
    // that stops at '>' counts, so a form with a space, such as <after 5s>, is not collected as a
    // key.
    const size_t end = section.find_first_not_of(
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+", at + 1);
    if (end != std::string::npos && end > at + 1 && section[end] == '>')
      names.push_back(section.substr(at, end - at + 1));
  }
  // Without this floor a change in the page's markup could leave the list empty, and the loop
  // below would pass without checking a name.
  EXPECT_GE(names.size(), 20u) << "the section's key names were not found";
  for (const std::string& name : names) {
    if (name == "<0xNN>") continue;  // a pattern, not a name
    KeyScript s;
    std::string error;
    EXPECT_TRUE(ParseKeyScript(name, s, error)) << name << ": " << error;
    EXPECT_EQ(s.keys.size(), 1u) << name;
  }
}

// A key with no pause before it waits 1000 ms. An explicit pause replaces that default instead of
// adding to it, so <after 0s> gives 0, and 2s and 1.5s before one key give 3500, not 4500. It
// holds for one key only: after <after 2min><F2> the next key waits 1000 again.
TEST(KeyScriptParse, Pauses) {
  const struct {
    const char* script;
    std::vector<int64_t> pauses;
  } cases[] = {
      {"ab", {1000, 1000}},
      {"<after 0s>a", {0}},
      {"<after 500ms>a<after 130s>b", {500, 130000}},
      {"a<after 2s>\n<after 1.5s>b", {1000, 3500}},  // pauses add up
      {"<after 2min><F2>c", {120000, 1000}},
      {"<AFTER 7S>x", {7000}},
      {"a<after 5s>", {1000}},  // nothing to delay
  };
  for (const auto& c : cases) {
    KeyScript s;
    std::string error;
    ASSERT_TRUE(ParseKeyScript(c.script, s, error)) << c.script << ": " << error;
    EXPECT_EQ(Pauses(s), c.pauses) << c.script;
  }
}

// Changes keep their script order, and the drive letter is stored in upper case whether or not a
// colon follows it. Those after the last key have no key to ride on and land in trailing.
TEST(KeyScriptParse, MediumChangesGoWithTheNextKey) {
  KeyScript s;
  std::string error;
  ASSERT_TRUE(ParseKeyScript("a<eject A><protect b:>x<insert A><unprotect B>",
                             s, error))
      << error;
  ASSERT_EQ(s.keys.size(), 2u);
  EXPECT_TRUE(s.keys[0].changes.empty());
  EXPECT_EQ(s.keys[1].changes,
            (std::vector<MediumChange>{{MediumChange::Eject, 'A'},
                                       {MediumChange::Protect, 'B'}}));
  EXPECT_EQ(s.trailing,
            (std::vector<MediumChange>{{MediumChange::Insert, 'A'},
                                       {MediumChange::Unprotect, 'B'}}));
}

TEST(KeyScriptParse, FaultsNameTheLine) {
  const struct {
    const char* script;
    const char* says;
  } cases[] = {
      {"a<b", "line 1"},
      {"ab\n<Foo>", "line 2: unknown name <Foo>"},
      {"<F11>", "<F11>"},
      {"<F0>", "<F0>"},
      {"<Ctrl+1>", "<Ctrl+1>"},
      {"<0xZZ>", "<0xZZ>"},
      {"<0x123>", "<0x123>"},
      {"<after>", "<after>"},
      {"<after 5>", "<after 5>"},
      {"<after 5h>", "<after 5h>"},
      {"<after soon>", "<after soon>"},
      {"<eject>", "<eject>"},
      {"<eject AB>", "<eject AB>"},
      {"<eject 1>", "<eject 1>"},
      {"<>", "<>"},
      {"x<Enter\n>", "line 1"},
      {"a\n€", "line 2: the character '€' has no code page 437 code"},
  };
  for (const auto& c : cases) {
    KeyScript s;
    std::string error;
    EXPECT_FALSE(ParseKeyScript(c.script, s, error)) << c.script;
    // The expected text is only a fragment of the message, so the rest of the wording may change
    // freely.
    EXPECT_NE(error.find(c.says), std::string::npos)
        << c.script << " gave: " << error;
    // This matters for "x<Enter\n>", where the faulty text itself runs into a line break.
    EXPECT_EQ(error.find('\n'), std::string::npos) << "one line";
  }
}

// ---- the timed source -------------------------------------------------------

struct Recorder {
  std::vector<std::pair<int64_t, MediumChange>> changes;
  // The callback is given no time, so a test sets this by hand before each call that may cause a
  // change.
  int64_t now = 0;
};

// The callback holds rec by reference, so the Recorder must outlive the source. Declare it first
// in each test.
ScriptKeySource Source(const std::string& text, Recorder& rec,
                       int64_t start = 0) {
  KeyScript s;
  std::string error;
  // EXPECT and not ASSERT, since a fatal assertion returns without a value and will not compile in
  // a function that returns one.
  EXPECT_TRUE(ParseKeyScript(text, s, error)) << error;
  return ScriptKeySource(s, start, [&rec](const MediumChange& c) {
    rec.changes.push_back({rec.now, c});
  });
}

TEST(KeyScriptSource, TypesEachKeyAfterTheOneBeforeWasTaken) {
  Recorder rec;
  ScriptKeySource src = Source("a<after 300ms>b", rec, 50);
  // The first key is due at the start plus the default pause: 50 + 1000.
  EXPECT_EQ(src.NextKeyMs(), 1050);
  EXPECT_FALSE(src.Type(1049));
  std::optional<TypedKey> a = src.Type(1050);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->code, 'a');
  // Untaken: nothing more is typed however long the program leaves it.
  EXPECT_EQ(src.NextKeyMs(), std::nullopt);
  EXPECT_FALSE(src.Type(100000));
  src.Taken(5000);
  // The pause runs from the moment the key was taken, not from when it was typed: 5000 + 300.
  EXPECT_EQ(src.NextKeyMs(), 5300);
  EXPECT_FALSE(src.Exhausted());
  // A call later than the due time still types the key, and the source counts as exhausted at
  // once, before that key is taken.
  ASSERT_TRUE(src.Type(9000));
  EXPECT_TRUE(src.Exhausted());
  src.Taken(9000);
  EXPECT_EQ(src.NextKeyMs(), std::nullopt);
  EXPECT_FALSE(src.Type(1 << 30));
}

TEST(KeyScriptSource, MediumChangesAtTheMomentTheirKeyIsTyped) {
  Recorder rec;
  ScriptKeySource src = Source("a<after 2s><eject A>b<protect A>", rec);
  rec.now = 1000;
  ASSERT_TRUE(src.Type(1000));
  EXPECT_TRUE(rec.changes.empty());
  src.Taken(1000);
  rec.now = 2999;
  // The key is due at 1000 + 2000 = 3000, so this call is one millisecond early. It must neither
  // type the key nor carry out the change waiting with it.
  EXPECT_FALSE(src.Type(2999));
  EXPECT_TRUE(rec.changes.empty());
  rec.now = 3000;
  ASSERT_TRUE(src.Type(3000));
  ASSERT_EQ(rec.changes.size(), 1u);
  EXPECT_EQ(rec.changes[0].first, 3000);
  EXPECT_EQ(rec.changes[0].second, (MediumChange{MediumChange::Eject, 'A'}));
  // No key follows the protect: it happens once b is taken.
  rec.now = 3500;
  src.Taken(3500);
  ASSERT_EQ(rec.changes.size(), 2u);
  EXPECT_EQ(rec.changes[1].first, 3500);
  EXPECT_EQ(rec.changes[1].second, (MediumChange{MediumChange::Protect, 'A'}));
}

TEST(KeyScriptSource, ChangesWithoutAnyKeyHappenAtTheStart) {
  Recorder rec;
  ScriptKeySource src = Source("<eject A>", rec);
  // Neither Type nor Taken has been called, so the change happened while the source was being
  // constructed.
  ASSERT_EQ(rec.changes.size(), 1u);
  EXPECT_TRUE(src.Exhausted());
}

}  // namespace
