// The key script parser and its timed source.
#include "platform/console/keyscript.h"

#include <cctype>
#include <utility>

namespace {

// The cast to unsigned char matters: std::tolower is undefined for a negative char, which a byte
// of 0x80 or above can be.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

struct NamedKey {
  const char* name;  // lower case
  TypedKey key;
};

// KeyByName compares whole names, so an entry must be in lower case to match. "lt" is how a script
// types '<', since a bare '<' opens a name.
const NamedKey kNamedKeys[] = {
    {"enter", PlainKey(13)},   {"esc", PlainKey(27)},    {"bksp", PlainKey(8)},
    {"tab", PlainKey(9)},      {"space", PlainKey(32)},  {"lt", PlainKey('<')},
    {"up", TwoPartKey(72)},    {"down", TwoPartKey(80)}, {"left", TwoPartKey(75)},
    {"right", TwoPartKey(77)}, {"home", TwoPartKey(71)}, {"end", TwoPartKey(79)},
    {"pgup", TwoPartKey(73)},  {"pgdn", TwoPartKey(81)}, {"ins", TwoPartKey(82)},
    {"del", TwoPartKey(83)},
};

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A key name (already lower case, without the brackets).
std::optional<TypedKey> KeyByName(const std::string& name) {
  for (const NamedKey& k : kNamedKeys)
    if (name == k.name) return k.key;
  // F1 to F10 give second codes 59 to 68: "f10" makes n = 10 and 58 + 10 = 68. "f0", "f01" and
  // "f11" are refused by the range and leading zero tests below.
  if (name.size() >= 2 && name.size() <= 3 && name[0] == 'f') {
    int n = 0;
    for (size_t i = 1; i < name.size(); ++i) {
      if (!std::isdigit(static_cast<unsigned char>(name[i]))) return std::nullopt;
      n = n * 10 + (name[i] - '0');
    }
    if (n >= 1 && n <= 10 && name[1] != '0')
      return TwoPartKey(static_cast<uint8_t>(58 + n));
    return std::nullopt;
  }
  // Ctrl with a letter is the letter's place in the alphabet: "ctrl+a" gives 1, "ctrl+z" gives 26.
  if (name.size() == 6 && name.compare(0, 5, "ctrl+") == 0 && name[5] >= 'a' &&
      name[5] <= 'z')
    return PlainKey(static_cast<uint8_t>(name[5] - 'a' + 1));
  // One or two hex digits, so the value is at most 255 and fits the byte: "0x41" gives 4 * 16 + 1
  // = 65.
  if (name.size() >= 3 && name.size() <= 4 && name.compare(0, 2, "0x") == 0) {
    int v = 0;
    for (size_t i = 2; i < name.size(); ++i) {
      int d = HexDigit(name[i]);
      if (d < 0) return std::nullopt;
      v = v * 16 + d;
    }
    return PlainKey(static_cast<uint8_t>(v));
  }
  return std::nullopt;
}

// "500ms", "2s", "1.5s", "2min". False for anything else.
bool ParseDuration(std::string_view text, int64_t& ms) {
  size_t i = 0;
  int64_t whole = 0;
  int digits = 0;
  while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) {
    // Tested before each further digit, so whole stays near 1,000,000,000 at most, and the
    // multiplication by 60000 below stays far inside 64 bits.
    if (whole > 100000000) return false;  // far beyond any sensible pause
    whole = whole * 10 + (text[i] - '0');
    ++i;
    ++digits;
  }
  int64_t frac = 0, frac_scale = 1;
  if (i < text.size() && text[i] == '.') {
    ++i;
    while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) {
      // Three decimals are kept; later ones are skipped but still count as digits, so a long
      // fraction is cut, not refused.
      if (frac_scale < 1000) {
        frac = frac * 10 + (text[i] - '0');
        frac_scale *= 10;
      }
      ++i;
      ++digits;
    }
  }
  // Digits on either side of the point will do: ".5s" and "2.s" pass, "s" and "." do not.
  if (digits == 0) return false;
  // The unit is all the text left over, so a blank before it or anything after it makes the
  // duration fail.
  std::string unit = Lower(text.substr(i));
  int64_t per;
  if (unit == "ms") per = 1;
  else if (unit == "s") per = 1000;
  else if (unit == "min") per = 60000;
  else return false;
  // "1.5s" has whole 1, frac 5 and frac_scale 10: 1000 + 5 * 1000 / 10 = 1500. Multiplying before
  // dividing keeps the fraction; what is below a millisecond is dropped.
  ms = whole * per + frac * per / frac_scale;
  return true;
}

// Takes "a" or "a:" and gives 'A'. The parser has lowered the argument by then, while MediumChange
// holds its drive in upper case. An empty argument gives nullopt.
std::optional<char> DriveLetter(std::string_view text) {
  if (text.size() == 2 && text[1] == ':') text = text.substr(0, 1);
  if (text.size() != 1 || !std::isalpha(static_cast<unsigned char>(text[0])))
    return std::nullopt;
  return static_cast<char>(std::toupper(static_cast<unsigned char>(text[0])));
}

// A UTF-8 sequence at text[i] (lead byte 0xC0 or above): its code point
// and length, or nullopt when the bytes are no valid UTF-8.
std::optional<std::pair<char32_t, size_t>> DecodeUtf8(std::string_view text,
                                                      size_t i) {
  const unsigned char lead = static_cast<unsigned char>(text[i]);
  size_t len;
  char32_t cp;
  // Leads 0xC0 and 0xC1 could only begin overlong forms, and those above 0xF4 only code points
  // past 0x10FFFF, so these ranges leave them out.
  if (lead >= 0xC2 && lead <= 0xDF) {
    len = 2;
    cp = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    len = 3;
    cp = lead & 0x0F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    len = 4;
    cp = lead & 0x07;
  } else {
    return std::nullopt;
  }
  if (i + len > text.size()) return std::nullopt;
  for (size_t k = 1; k < len; ++k) {
    const unsigned char b = static_cast<unsigned char>(text[i + k]);
    if ((b & 0xC0) != 0x80) return std::nullopt;
    cp = (cp << 6) | (b & 0x3F);
  }
  // Indexed by sequence length: the smallest code point that needs that many bytes. A smaller one
  // has a shorter form and is refused.
  static const char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kMin[len] || cp > 0x10FFFF) return std::nullopt;  // overlong
  return std::pair{cp, len};
}

// Searches the code page backwards through Cp437ToUnicode. It starts at 1 because code 0 maps to
// the same blank as 32 and would be found first.
std::optional<uint8_t> Cp437Code(char32_t cp) {
  for (int c = 1; c < 256; ++c)
    if (Cp437ToUnicode(static_cast<uint8_t>(c)) == cp)
      return static_cast<uint8_t>(c);
  return std::nullopt;
}

}  // namespace

// One pass over the text. Pauses and medium changes gather in local state until a key comes and
// takes them. Keys go straight into script, so after a fault it still holds those parsed before
// it.
bool ParseKeyScript(std::string_view text, KeyScript& script,
                    std::string& error) {
  script = KeyScript{};
  int line = 1;
  // From <after T>; several before one key add up.
  bool paused = false;
  // Kept apart from paused so that <after 0s> means no gap, while no pause at all means the
  // default of 1000 ms. <after 500ms><after 2s> before a key gives 2500.
  int64_t pause_ms = 0;
  std::vector<MediumChange> changes;
  // Each key, plain or named, goes through here, which resets the gathered state for the next one.
  // The clear is needed because a moved-from vector has no specified content.
  auto add_key = [&](TypedKey key) {
    script.keys.push_back(
        ScriptKey{key, paused ? pause_ms : kDefaultKeyGapMs, std::move(changes)});
    paused = false;
    pause_ms = 0;
    changes.clear();
  };
  auto fail = [&](const std::string& what) {
    error = "key script line " + std::to_string(line) + ": " + what;
    return false;
  };

  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\n') {
      ++line;
      continue;
    }
    if (c == '\r') continue;
    if (c != '<') {
      // A script written in UTF-8 types the code page 437 character it
      // shows; a byte that is no UTF-8 is typed as it stands.
      if (static_cast<unsigned char>(c) >= 0xC0) {
        if (auto decoded = DecodeUtf8(text, i)) {
          std::optional<uint8_t> code = Cp437Code(decoded->first);
          if (!code)
            return fail("the character '" +
                        std::string(text.substr(i, decoded->second)) +
                        "' has no code page 437 code (type it as <0xNN>)");
          add_key(PlainKey(*code));
          // The loop's own ++i steps over the last byte of the sequence.
          i += decoded->second - 1;
          continue;
        }
      }
      add_key(PlainKey(static_cast<uint8_t>(c)));
      continue;
    }
    // Stopping at a line break too keeps a name on one line, so a forgotten '>' is reported on its
    // own line instead of running on to a later bracket.
    size_t close = text.find_first_of(">\n", i + 1);
    if (close == std::string_view::npos || text[close] != '>')
      return fail("'<' without '>' (type '<' as <lt>)");
    std::string_view inner = text.substr(i + 1, close - i - 1);
    // From here a continue resumes after the '>'. The messages quote inner, which keeps the
    // spelling of the script; name is only for matching.
    i = close;
    std::string name = Lower(inner);

    // Names with an argument: "after T", "insert A", ...
    size_t blank = name.find(' ');
    if (blank != std::string::npos) {
      std::string word = name.substr(0, blank);
      size_t arg_at = name.find_first_not_of(' ', blank);
      std::string arg = arg_at == std::string::npos ? "" : name.substr(arg_at);
      while (!arg.empty() && arg.back() == ' ') arg.pop_back();
      if (word == "after") {
        int64_t ms;
        if (!ParseDuration(arg, ms))
          return fail("bad pause <" + std::string(inner) +
                      "> (use such as 0s, 500ms, 130s)");
        paused = true;
        pause_ms += ms;
        continue;
      }
      const std::pair<const char*, MediumChange::Kind> kinds[] = {
          {"insert", MediumChange::Insert},
          {"eject", MediumChange::Eject},
          {"protect", MediumChange::Protect},
          {"unprotect", MediumChange::Unprotect}};
      // A continue inside the loop below would go on with the next kind, not the next character,
      // so the match is carried out in this flag.
      bool matched = false;
      for (const auto& [kind_name, kind] : kinds) {
        if (word != kind_name) continue;
        std::optional<char> drive = DriveLetter(arg);
        if (!drive)
          return fail("bad drive in <" + std::string(inner) + ">");
        changes.push_back(MediumChange{kind, *drive});
        matched = true;
      }
      if (matched) continue;
      return fail("unknown name <" + std::string(inner) + ">");
    }

    std::optional<TypedKey> key = KeyByName(name);
    if (!key) return fail("unknown name <" + std::string(inner) + ">");
    add_key(*key);
  }
  // A pause with no key after it has nothing to delay.
  script.trailing = std::move(changes);
  return true;
}

// Without keys Taken never has a key to release, so the trailing changes would otherwise not be
// made.
ScriptKeySource::ScriptKeySource(KeyScript script, int64_t start_ms,
                                 MediumSink sink)
    : script_(std::move(script)), sink_(std::move(sink)), base_ms_(start_ms) {
  if (script_.keys.empty()) Apply(script_.trailing);
}

// An empty sink drops the changes; calling an empty std::function would throw.
void ScriptKeySource::Apply(const std::vector<MediumChange>& changes) {
  if (!sink_) return;
  for (const MediumChange& c : changes) sink_(c);
}

// The Exhausted test also guards the index into keys. With the last key taken at 5000 and a gap of
// 1000 the answer is 6000.
std::optional<int64_t> ScriptKeySource::NextKeyMs() const {
  if (awaiting_take_ || Exhausted()) return std::nullopt;
  return base_ms_ + script_.keys[next_].after_ms;
}

// At most one key per call, and then none until Taken. next_ moves on at once, so Exhausted can be
// true while the last key still waits untaken.
std::optional<TypedKey> ScriptKeySource::Type(int64_t now_ms) {
  std::optional<int64_t> at = NextKeyMs();
  if (!at || now_ms < *at) return std::nullopt;
  const ScriptKey& k = script_.keys[next_++];
  awaiting_take_ = true;
  Apply(k.changes);
  return k.key;
}

// Does nothing unless a script key is out. The next gap counts from this moment, so a program slow
// to read delays the rest of the script. Clearing awaiting_take_ first also means the trailing
// changes are made just once.
void ScriptKeySource::Taken(int64_t now_ms) {
  if (!awaiting_take_) return;
  awaiting_take_ = false;
  base_ms_ = now_ms;
  if (Exhausted()) Apply(script_.trailing);
}
