// DOS names: 8.3 forms, the aliases of host names that are none, and the
// matching of search patterns.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace dos {

// The n bytes (at most 16) at in to out, without a call: two copies that
// may overlap cover any length.
inline void CopyShort(char* out, const char* in, size_t n) {
  if (n >= 8) {
    uint64_t head, tail;
    std::memcpy(&head, in, 8);
    std::memcpy(&tail, in + n - 8, 8);
    std::memcpy(out, &head, 8);
    std::memcpy(out + n - 8, &tail, 8);
  } else if (n >= 4) {
    uint32_t head, tail;
    std::memcpy(&head, in, 4);
    std::memcpy(&tail, in + n - 4, 4);
    std::memcpy(out, &head, 4);
    std::memcpy(out + n - 4, &tail, 4);
  } else {
    for (size_t k = 0; k < n; ++k) out[k] = in[k];
  }
}

// Eight bytes at once in ASCII upper case; bytes above 127 stay.
inline uint64_t UpperEight(uint64_t x) {
  constexpr uint64_t kOnes = 0x0101010101010101ULL, kHigh = 0x8080808080808080ULL;
  const uint64_t low7 = x & ~kHigh;
  // Per byte, without carries between bytes: its high bit set from 'a' on,
  // and from past 'z' on.
  const uint64_t from_a = low7 + kOnes * (0x80 - 'a');
  const uint64_t past_z = low7 + kOnes * (0x80 - 'z' - 1);
  const uint64_t lower = from_a & ~past_z & ~x & kHigh;
  return x ^ (lower >> 2);  // 0x80 >> 2 is 'a' - 'A'
}

inline char UpperChar(char c) {
  return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}
// ASCII upper case; bytes above 127 stay.
void UpperAscii(std::string& text);
bool EqualsIgnoreCase(std::string_view a, std::string_view b);

// True for a name (already upper-cased) that DOS accepts as it stands: one
// to eight characters, optionally a dot and one to three more, none of them
// a blank, a control character, a byte above 126 or one of "*+,./:;<=>?[\]|.
bool IsValidShortName(std::string_view name);
// Whether name is valid as above once upper-cased, told in one pass; where
// it is, out (room for 12 bytes, written over for any name that fits) has
// it upper-cased, and changed tells whether that changed it.
bool UpperAsShortName(std::string_view name, char* out, bool& changed);
// The same for a name ended by a zero byte, as the host lists it, with at
// least 16 bytes readable from its start: out (room for 13 bytes) gets it
// upper-cased where it is at most 12 bytes long, zeros after it; valid and
// changed are told as above. Gives the name's length.
size_t UpperAsShortName(const char* name, char* out, bool& valid, bool& changed);
// The DOS names of one folder's entries. host_names must be sorted (byte
// order); the result is in the same order. Names valid as 8.3 once
// upper-cased keep that form (on a case clash only the first does); the
// others get aliases NAME~N.EXT.
std::vector<std::string> MakeDosNames(const std::vector<std::string>& host_names);

// A path part that can name a DOS entry: no control characters, wildcards
// or characters DOS keeps for its own syntax.
bool IsPartOk(std::string_view part);

// A search pattern in its eleven-character form ("*.EXE" is "????????EXE").
struct Pattern {
  char form[11];
};
Pattern MakePattern(std::string_view name);
bool Matches(const Pattern& pattern, std::string_view name);
// Whether the pattern takes every name, whatever its form ("*.*").
bool MatchesEvery(const Pattern& pattern);

}  // namespace dos
