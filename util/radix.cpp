// Radix conversion between digit texts of bases 2 to 16. Numbers are
// signed 32-bit and wrap modulo 2^32; the arithmetic is done unsigned so
// that the wrap is defined.
#include "util/radix.h"

#include <limits>

#include "util/text.h"

namespace {

int32_t Wrap(uint32_t value) { return static_cast<int32_t>(value); }

}  // namespace

// Bases outside 2 to 16 have no digits here and give the empty text.
std::string IntToBaseText(int32_t value, int32_t base) {
  std::string text;
  if (base < 2 || base > 16) return text;
  while (value > 0) {
    const int32_t d = value % base;
    const char digit =
        d > 9 ? kDigitLetters[d - 10] : static_cast<char>('0' + d);
    text.insert(text.begin(), digit);
    value /= base;
  }
  return text;
}

int32_t IntPower(int32_t base, int32_t exponent) {
  if (exponent == 0) return 1;
  uint32_t result = static_cast<uint32_t>(base);
  for (int32_t i = 1; i < exponent; ++i)
    result *= static_cast<uint32_t>(base);
  return Wrap(result);
}

int32_t BaseTextToInt(std::string& text, uint8_t base) {
  uint32_t sum = 0;
  int32_t j = 0;
  for (size_t i = text.size(); i-- > 0;) {
    const unsigned char c =
        static_cast<unsigned char>(UpperCaseLetter(text[i]));
    // No character is refused: each counts with the value its code gives.
    const int32_t digit = (c >= 'A' && c <= 'F') ? c - 55 : c - 48;
    sum += static_cast<uint32_t>(digit) *
           static_cast<uint32_t>(IntPower(base, j));
    ++j;
  }
  text = std::to_string(Wrap(sum));
  return Wrap(sum);
}

BaseResults ConvertBase(std::string_view text, uint8_t from_base,
                        uint8_t to_base, std::string& result) {
  std::string copy(text.substr(0, 80));
  const int32_t value =
      from_base == 10 ? DecimalTextValue(copy) : BaseTextToInt(copy, from_base);
  BaseResults results;
  for (size_t b = 2; b <= 16; ++b) {
    results[b] = IntToBaseText(value, static_cast<int32_t>(b));
    if (results[b].empty()) results[b].assign(1, '0');
  }
  if (to_base == 2 || to_base == 10 || to_base == 16) result = results[to_base];
  return results;
}

std::string DecimalToBinary(std::string_view text) {
  std::string result;
  ConvertBase(text, 10, 2, result);
  return result;
}

std::string BinaryToDecimal(std::string_view text) {
  std::string result;
  ConvertBase(text, 2, 10, result);
  return result;
}

// A signed decimal text: leading blanks, an optional sign, then digits and
// nothing else, within the signed 32-bit range. Anything else gives 0.
int32_t DecimalTextValue(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && text[i] == ' ') ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  if (i == text.size()) return 0;
  int64_t value = 0;
  for (; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return 0;
    value = value * 10 + (text[i] - '0');
    if (value > int64_t{std::numeric_limits<int32_t>::max()} + 1) return 0;
  }
  if (negative) value = -value;
  if (value > std::numeric_limits<int32_t>::max() ||
      value < std::numeric_limits<int32_t>::min())
    return 0;
  return static_cast<int32_t>(value);
}
