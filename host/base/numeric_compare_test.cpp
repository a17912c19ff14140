// SPDX-License-Identifier: MIT
#include "host/base/numeric_compare.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace vfhost {
namespace {

// Runs a table of text pairs through compareNumericText, each in both orders so that the sign has
// to flip with the arguments, then checks how versionComponents splits. The pairs cover leading
// zeros, prefixes, bytes above 0x7F and digit runs too long for a 64-bit integer.
TEST(CompareNumericText, OrdersDigitRunsByValueAndOtherCharactersByByte) {
  struct Case {
    const char* a;
    const char* b;
    int expected;
  };
  const Case cases[] = {
      {"", "", 0},
      {"", "0", -1},
      {"9", "10", -1},
      {"10", "9", 1},
      {"12", "12", 0},
      {"007", "7", 0},
      {"0", "00", 0},
      {"1a", "1b", -1},
      {"a9", "a10", -1},
      {"a", "B", 1},            // byte order, no case folding
      {"1.2", "1a", -1},        // '.' < 'a'
      {"2", "10a", -1},
      {"10a", "10", 1},         // a proper prefix is the smaller
      {"10", "10a", -1},
      {"1a2", "1a10", -1},
      {"x", "1", 1},            // a letter against a digit: by byte
      {"\xc3\xa9", "z", 1},     // bytes compare unsigned
      {"99999999999999999999999", "100000000000000000000000", -1},
      {"00099999999999999999999999999", "99999999999999999999999999", 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(compareNumericText(c.a, c.b), c.expected) << '"' << c.a << "\" vs \"" << c.b << '"';
    EXPECT_EQ(compareNumericText(c.b, c.a), -c.expected) << '"' << c.b << "\" vs \"" << c.a << '"';
  }
}

TEST(VersionComponents, SplitsAtEveryDotDroppingNothing) {
  using V = std::vector<std::string_view>;
  // An empty version still has one component, because the text before a missing dot is stored too.
  EXPECT_EQ(versionComponents(""), V{""});
  EXPECT_EQ(versionComponents("12"), V{"12"});
  // The outer parentheses keep the macro from taking the commas in the braces as argument
  // separators.
  EXPECT_EQ(versionComponents("3.2.1"), (V{"3", "2", "1"}));
  EXPECT_EQ(versionComponents("1..2."), (V{"1", "", "2", ""}));
}

}  // namespace
}  // namespace vfhost
