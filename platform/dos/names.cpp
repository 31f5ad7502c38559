// DOS names: 8.3 forms, aliases made as DOS emulators make them, and the
// eleven-character form of search patterns.
#include "platform/dos/names.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <cstring>
#include <map>
#include <unordered_set>

namespace dos {

namespace {

// A set of bytes, for tests made once per character of every name.
struct ByteSet {
  bool in[256] = {};
  constexpr explicit ByteSet(const char* bytes, bool controls = false) {
    for (int c = 0; c < 0x20; ++c) in[c] = controls;
    for (; *bytes; ++bytes) in[static_cast<unsigned char>(*bytes)] = true;
  }
  constexpr bool operator()(unsigned char c) const { return in[c]; }
};
constexpr ByteSet kNotInShortNames("\"*+,./:;<=>?[\\]|");
constexpr ByteSet kNotInParts("*?<>|\":", /*controls=*/true);

// The bytes of an upper-case DOS name: printable ASCII above the blank,
// neither excluded nor a lower-case letter.
struct ShortNameBytes {
  bool in[256] = {};
  constexpr ShortNameBytes() {
    for (int c = 0x21; c < 0x7F; ++c)
      in[c] = !kNotInShortNames(static_cast<unsigned char>(c)) && !(c >= 'a' && c <= 'z');
  }
  constexpr bool operator()(unsigned char c) const { return in[c]; }
};
constexpr ShortNameBytes kInUpperShortNames;

// An alias part: upper case, blanks and dots dropped, any other character
// that DOS refuses replaced by '_'.
std::string AliasPart(std::string_view text) {
  std::string out;
  for (char ch : text) {
    const char c = UpperChar(ch);
    if (c == ' ' || c == '.') continue;
    out += kInUpperShortNames(static_cast<unsigned char>(c)) ? c : '_';
  }
  return out;
}

}  // namespace

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (a[i] != b[i] && UpperChar(a[i]) != UpperChar(b[i])) return false;
  return true;
}

void UpperAscii(std::string& text) {
  for (char& c : text) c = UpperChar(c);
}

namespace {

// What a byte of a host name is to an upper-case DOS name, as bits: one
// table lookup per byte of every name listed, with no branch but at a dot.
constexpr uint8_t kLowerByte = 1, kDotByte = 2, kRefusedByte = 4;
struct ShortNameByteTable {
  uint8_t kind[256] = {};
  constexpr ShortNameByteTable() {
    for (int c = 0; c < 256; ++c)
      kind[c] = c == '.'                                            ? kDotByte
                : c >= 'a' && c <= 'z'                              ? kLowerByte
                : kInUpperShortNames(static_cast<unsigned char>(c)) ? 0
                                                                    : kRefusedByte;
  }
};
constexpr ShortNameByteTable kShortNameBytes;

// Whether name has the form of an 8.3 name (one to eight bytes, then
// optionally a dot and one to three more), whatever its bytes; seen gets
// the kinds of its bytes together (none past 12 bytes).
inline bool HasShortForm(std::string_view name, uint8_t& seen) {
  const size_t n = name.size();
  seen = 0;
  if (n == 0 || n > 12) return false;
  size_t dot = n, dots = 0;  // where the last dot stands (n for none), and how many
  for (size_t i = 0; i < n; ++i) {
    const uint8_t kind = kShortNameBytes.kind[static_cast<unsigned char>(name[i])];
    seen |= kind;
    if (kind & kDotByte) {
      dot = i;
      ++dots;
    }
  }
  if (dots > 1) return false;
  if (dot == n) return n <= 8;
  return dot >= 1 && dot <= 8 && n - dot - 1 >= 1 && n - dot - 1 <= 3;
}

}  // namespace

bool IsValidShortName(std::string_view name) {
  uint8_t seen;
  return HasShortForm(name, seen) && !(seen & (kLowerByte | kRefusedByte));
}

bool UpperAsShortName(std::string_view name, char* out, bool& changed) {
  uint8_t seen;
  const bool form = HasShortForm(name, seen);
  if (name.empty() || name.size() > 12) return false;
  std::memcpy(out, name.data(), name.size());
  changed = seen & kLowerByte;
  if (changed)
    for (size_t i = 0; i < name.size(); ++i) out[i] = UpperChar(out[i]);
  return form && !(seen & kRefusedByte);
}

#if defined(__SSE2__)

namespace {

// The bytes of x in [lo, hi], as a mask of 0xFF bytes (none of lo, hi
// above 126: bytes above 127 compare as negative and never fall in).
inline __m128i InRange(__m128i x, char lo, char hi) {
  return _mm_and_si128(_mm_cmpgt_epi8(x, _mm_set1_epi8(static_cast<char>(lo - 1))),
                       _mm_cmplt_epi8(x, _mm_set1_epi8(static_cast<char>(hi + 1))));
}

// The bytes of x that no DOS name has, but the dot and lower-case letters:
// blanks, control bytes, bytes above 126 and "*+,/:;<=>?[\]|.
inline unsigned RefusedBytes(__m128i x) {
  __m128i bad = _mm_andnot_si128(InRange(x, 0x21, 0x7E), _mm_set1_epi8(-1));
  bad = _mm_or_si128(bad, _mm_cmpeq_epi8(x, _mm_set1_epi8('"')));
  bad = _mm_or_si128(bad, InRange(x, '*', ','));
  bad = _mm_or_si128(bad, _mm_cmpeq_epi8(x, _mm_set1_epi8('/')));
  bad = _mm_or_si128(bad, InRange(x, ':', '?'));
  bad = _mm_or_si128(bad, InRange(x, '[', ']'));
  bad = _mm_or_si128(bad, _mm_cmpeq_epi8(x, _mm_set1_epi8('|')));
  return static_cast<unsigned>(_mm_movemask_epi8(bad));
}

}  // namespace

size_t UpperAsShortName(const char* name, char* out, bool& valid, bool& changed) {
  // Sixteen bytes at once: where the name ends, which bytes are lower-case
  // letters, dots or refused; the bytes past its end count for nothing.
  const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(name));
  const unsigned ends = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(x, _mm_setzero_si128())));
  if ((ends & 0x1FFF) == 0) {  // past 12 bytes: no DOS name
    valid = changed = false;
    return 13 + std::strlen(name + 13);
  }
  const unsigned n = static_cast<unsigned>(__builtin_ctz(ends));
  const unsigned in = (1u << n) - 1;
  const __m128i lower = InRange(x, 'a', 'z');
  // Upper-cased, and zero past the end.
  const __m128i kept = _mm_cmpgt_epi8(_mm_set1_epi8(static_cast<char>(n)),
                                      _mm_setr_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15));
  const __m128i upper =
      _mm_and_si128(_mm_sub_epi8(x, _mm_and_si128(lower, _mm_set1_epi8(0x20))), kept);
  char bytes[16];
  _mm_storeu_si128(reinterpret_cast<__m128i*>(bytes), upper);
  std::memcpy(out, bytes, 13);
  changed = (static_cast<unsigned>(_mm_movemask_epi8(lower)) & in) != 0;
  const unsigned dots = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(x, _mm_set1_epi8('.')))) & in;
  bool form;
  if (dots == 0) {
    form = n >= 1 && n <= 8;
  } else {
    const unsigned dot = static_cast<unsigned>(__builtin_ctz(dots));
    form = (dots & (dots - 1)) == 0 && dot >= 1 && dot <= 8 && n - dot - 1 >= 1 && n - dot - 1 <= 3;
  }
  // Letters, digits and dots are the bytes of most names: only a name with
  // others has them checked one kind after the other.
  const __m128i common = _mm_or_si128(_mm_or_si128(lower, InRange(x, 'A', 'Z')),
                                      _mm_or_si128(InRange(x, '0', '9'), _mm_cmpeq_epi8(x, _mm_set1_epi8('.'))));
  valid = form && ((static_cast<unsigned>(_mm_movemask_epi8(common)) & in) == in ||
                   (RefusedBytes(x) & in) == 0);
  return n;
}

#else

size_t UpperAsShortName(const char* name, char* out, bool& valid, bool& changed) {
  const std::string_view whole(name);
  std::memset(out, 0, 13);
  changed = false;
  valid = UpperAsShortName(whole, out, changed);
  return whole.size();
}

#endif

namespace {

// Aliases already taken, and the highest number used per alias prefix and
// extension ("LONGFI.EXE").
struct Aliases {
  std::unordered_set<std::string_view> taken;  // into names, which stay put
  std::map<std::string, unsigned> highest;

  // A valid name that looks like an alias keeps later aliases off its
  // number.
  void NoteNumber(const std::string& name) {
    const size_t tilde = name.find('~');
    if (tilde == std::string::npos || tilde == 0) return;
    const size_t dot = name.find('.');
    const size_t end = dot == std::string::npos ? name.size() : dot;
    if (tilde + 1 >= end) return;
    unsigned number = 0;
    for (size_t i = tilde + 1; i < end; ++i) {
      if (name[i] < '0' || name[i] > '9') return;
      number = number * 10 + static_cast<unsigned>(name[i] - '0');
    }
    const std::string key = name.substr(0, tilde) + "." +
                            (dot == std::string::npos ? "" : name.substr(dot + 1));
    unsigned& h = highest[key];
    h = std::max(h, number);
  }

  std::string Make(std::string_view host) {
    // The extension follows the last dot, unless that dot leads the name
    // (".profile" has none).
    size_t start = host.find_first_not_of('.');
    if (start == std::string_view::npos) start = host.size();
    const size_t dot = host.rfind('.');
    std::string base, ext;
    if (dot != std::string_view::npos && dot > start) {
      base = AliasPart(host.substr(0, dot));
      ext = AliasPart(host.substr(dot + 1)).substr(0, 3);
    } else {
      base = AliasPart(host);
    }
    if (base.empty()) base.push_back('_');
    unsigned& h = highest[base.substr(0, 6) + "." + ext];
    unsigned number = h;
    std::string alias;
    do {
      // "~N" and as much of the base as fits beside it in eight, six at most.
      std::string tail(1, '~');
      tail += std::to_string(++number);
      const size_t keep = tail.size() < 8 ? 8 - tail.size() : 0;
      alias = base.substr(0, std::min<size_t>(keep, 6)) + tail;
      if (!ext.empty()) alias += "." + ext;
    } while (taken.count(alias));
    h = number;
    return alias;
  }
};

}  // namespace

std::vector<std::string> MakeDosNames(const std::vector<std::string>& host_names) {
  const size_t n = host_names.size();
  // No short cut for a folder without aliases: the folder drive names such
  // a folder itself and asks only for the others.
  std::vector<std::string> names(n);
  Aliases aliases;
  std::vector<bool> needs_alias(n, false);
  // First the names that are valid as they stand, so that no alias takes
  // one of them whatever the order.
  for (size_t i = 0; i < n; ++i) {
    std::string upper = host_names[i];
    UpperAscii(upper);
    if (IsValidShortName(upper) && !aliases.taken.count(upper)) {
      names[i] = std::move(upper);
      aliases.taken.insert(names[i]);
      if (names[i].find('~') != std::string::npos) aliases.NoteNumber(names[i]);
    } else {
      needs_alias[i] = true;
    }
  }
  for (size_t i = 0; i < n; ++i) {
    if (!needs_alias[i]) continue;
    names[i] = aliases.Make(host_names[i]);
    aliases.taken.insert(names[i]);
  }
  return names;
}

bool IsPartOk(std::string_view part) {
  for (char c : part)
    if (kNotInParts(static_cast<unsigned char>(c))) return false;
  return true;
}

namespace {

// One field of the eleven-character form, out[k] to out[end - 1], from
// name[i] up to the next dot; '*' fills the rest of the field with '?'.
// Gives the index of that dot, or the end of name.
size_t FieldOf(std::string_view name, size_t i, char* out, int k, int end) {
  for (; i < name.size() && name[i] != '.'; ++i) {
    if (k >= end) continue;
    if (name[i] == '*') {
      while (k < end) out[k++] = '?';
    } else {
      out[k++] = UpperChar(name[i]);
    }
  }
  return i;
}

void ElevenOf(std::string_view name, char out[11]) {
  std::memset(out, ' ', 11);
  if (name == "." || name == "..") {
    std::memcpy(out, name.data(), name.size());
    return;
  }
  size_t i = FieldOf(name, 0, out, 0, 8);
  if (i < name.size()) ++i;  // the dot
  FieldOf(name, i, out, 8, 11);
}

}  // namespace

Pattern MakePattern(std::string_view name) {
  Pattern p;
  ElevenOf(name, p.form);
  return p;
}

bool MatchesEvery(const Pattern& pattern) {
  return std::memcmp(pattern.form, "???????????", 11) == 0;
}

bool Matches(const Pattern& pattern, std::string_view name) {
  if (MatchesEvery(pattern)) return true;
  char form[11];
  ElevenOf(name, form);
  for (int k = 0; k < 11; ++k)
    if (pattern.form[k] != '?' && pattern.form[k] != form[k]) return false;
  return true;
}

}  // namespace dos
