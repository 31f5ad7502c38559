// Texts as the program keeps them: at most 255 characters, letters upper-
// cased by the plain a-z rule.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// The longest text; a longer one is cut to its first 255 characters.
constexpr size_t kMaxTextLength = 255;

inline std::string CutText(std::string_view text) {
  return std::string(text.substr(0, kMaxTextLength));
}

// a-z become A-Z; every other character stays as it is.
constexpr char UpperCaseLetter(char c) {
  return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}
