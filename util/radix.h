// Radix conversion between digit texts of bases 2 to 16.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

// The digits of values 10 to 15.
constexpr char kDigitLetters[6] = {'A', 'B', 'C', 'D', 'E', 'F'};
// A value written in every base, indexed by base 2..16.
using BaseResults = std::array<std::string, 17>;

std::string IntToBaseText(int32_t value, int32_t base);
int32_t IntPower(int32_t base, int32_t exponent);
int32_t BaseTextToInt(std::string& text, uint8_t base);
// Writes result only for to_base 2, 10 or 16; the value in every base is
// given back.
BaseResults ConvertBase(std::string_view text, uint8_t from_base,
                        uint8_t to_base, std::string& result);
// A signed decimal text: leading blanks, an optional sign, then digits and
// nothing else, within the signed 32-bit range. Anything else gives 0.
int32_t DecimalTextValue(std::string_view text);

std::string DecimalToBinary(std::string_view text);
std::string BinaryToDecimal(std::string_view text);
