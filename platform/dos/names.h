// DOS names: 8.3 forms, the aliases of host names that are none, and the
// matching of search patterns.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace dos {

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
