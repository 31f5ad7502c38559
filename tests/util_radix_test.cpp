// Radix conversion: digit texts of bases 2 to 16 and 32-bit wrapping.
#include <gtest/gtest.h>

#include <string>

#include "util/radix.h"

namespace {

struct Conversion {
  const char* text;
  uint8_t from, to;
  const char* expected;
};

TEST(UtilRadixTest, ConvertBaseExamples) {
  const Conversion cases[] = {
      {"0", 10, 2, "0"},
      {"00000000", 2, 10, "0"},
      {"255", 10, 2, "11111111"},
      {"63", 10, 2, "111111"},  // no padding to a fixed width
      {"1111111111", 2, 10, "1023"},
      {"-5", 10, 2, "0"},    // negative values come out as 0
      {"abc", 10, 2, "0"},   // not a number
      {"", 10, 2, "0"},
      {"12x", 10, 2, "0"},   // anything after the digits
      {"  +12", 10, 2, "1100"},
      {"2147483647", 10, 16, "7FFFFFFF"},
      {"2147483648", 10, 16, "0"},  // outside the signed 32-bit range
      {"ff", 16, 10, "255"},
      {"0001", 2, 16, "1"},
      {"255", 10, 10, "255"},
      // 2^32 + 5 wraps to 5 when read in base 2.
      {"100000000000000000000000000000101", 2, 10, "5"},
  };
  for (const Conversion& c : cases) {
    std::string result = "unchanged";
    ConvertBase(c.text, c.from, c.to, result);
    EXPECT_EQ(result, c.expected)
        << c.text << " from base " << int(c.from) << " to " << int(c.to);
  }
}

TEST(UtilRadixTest, ConvertBaseFillsEveryBaseAndWritesOnlyTwoTenSixteen) {
  std::string result = "unchanged";
  const BaseResults hundred = ConvertBase("100", 10, 8, result);
  EXPECT_EQ(result, "unchanged");
  EXPECT_EQ(hundred[2], "1100100");
  EXPECT_EQ(hundred[8], "144");
  EXPECT_EQ(hundred[12], "84");
  EXPECT_EQ(hundred[16], "64");
  const BaseResults zero = ConvertBase("0", 10, 2, result);
  for (size_t b = 2; b <= 16; ++b) EXPECT_EQ(zero[b], "0") << b;
}

TEST(UtilRadixTest, ConvertBaseReadsOnlyTheFirst80Characters) {
  const std::string text = std::string(80, '0') + "1";
  EXPECT_EQ(BinaryToDecimal(text), "0");
  EXPECT_EQ(DecimalToBinary(std::string(79, '0') + "3"), "11");
}

TEST(UtilRadixTest, BaseTextToIntTakesEveryCharacterAndRewritesTheText) {
  struct Case {
    const char* text;
    uint8_t base;
    int32_t value;
  };
  const Case cases[] = {
      {"ff", 16, 255},
      {"FF", 16, 255},
      {"", 10, 0},
      {"19", 8, 17},      // a digit not below the base still counts
      {"G", 16, 'G' - 48},  // a letter past F counts as its code - 48: 23
      {" 1", 10, 1 + (' ' - 48) * 10},  // a blank counts as -16
      {"100000000", 16, 0},             // 16^8 wraps to 0
      {"FFFFFFFF", 16, -1},
  };
  for (const Case& c : cases) {
    std::string text = c.text;
    EXPECT_EQ(BaseTextToInt(text, c.base), c.value) << c.text;
    EXPECT_EQ(text, std::to_string(c.value)) << c.text;
  }
}

TEST(UtilRadixTest, IntPowerAndIntToBaseText) {
  EXPECT_EQ(IntPower(2, 0), 1);
  EXPECT_EQ(IntPower(2, 1), 2);
  EXPECT_EQ(IntPower(2, 10), 1024);
  EXPECT_EQ(IntPower(7, -3), 7);  // a negative exponent gives the base
  EXPECT_EQ(IntPower(2, 31), INT32_MIN);
  EXPECT_EQ(IntPower(2, 32), 0);
  EXPECT_EQ(IntPower(-3, 3), -27);

  EXPECT_EQ(IntToBaseText(0, 2), "");
  EXPECT_EQ(IntToBaseText(-1, 16), "");
  EXPECT_EQ(IntToBaseText(255, 16), "FF");
  EXPECT_EQ(IntToBaseText(INT32_MAX, 2), std::string(31, '1'));
  EXPECT_EQ(IntToBaseText(35, 3), "1022");
}

}  // namespace
