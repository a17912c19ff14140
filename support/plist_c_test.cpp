// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "support/plist_c.h"
#include "support/test_fixture.h"
#include "support/vfsupport.h"

using vfhost::plist::Value;

namespace {

// Exercises the C property-list interface from the outside: creators, getters, integer limits,
// NULL handling, UTF-8 checks and the XML round trip. VFPlistWrap and VFPlistUnwrap are used to
// compare results with C++ values directly. References are given back with VFPlistRelease and XML
// texts with free, and the tests keep to that pairing.
TEST(PlistBridge, CreatorsGettersAndKinds) {
  VFPlistRef text = VFPlistCreateString("h\xC3\xA9llo");
  VFPlistRef number = VFPlistCreateInteger(-42);
  VFPlistRef flag = VFPlistCreateBoolean(true);
  EXPECT_EQ(VFPlistGetKind(text), kVFPlistString);
  EXPECT_EQ(VFPlistGetKind(number), kVFPlistInteger);
  EXPECT_EQ(VFPlistGetKind(flag), kVFPlistBoolean);
  EXPECT_STREQ(VFPlistGetString(text), "h\xC3\xA9llo");
  // The string and integer getters do not convert text and numbers into each other: a number has
  // no string, and text reads as 0. Only the boolean counts as an integer, 1 for true.
  EXPECT_EQ(VFPlistGetString(number), nullptr);
  EXPECT_EQ(VFPlistGetInteger(number), -42);
  EXPECT_EQ(VFPlistGetInteger(flag), 1);
  EXPECT_EQ(VFPlistGetInteger(text), 0);
  // The boolean getter is looser: any number other than zero, here -42, reads as true, while this
  // text reads as false.
  EXPECT_TRUE(VFPlistGetBoolean(number));
  EXPECT_TRUE(VFPlistGetBoolean(flag));
  EXPECT_FALSE(VFPlistGetBoolean(text));
  EXPECT_EQ(VFPlistUnwrap(number), Value::integer(-42));
  VFPlistRelease(text);
  VFPlistRelease(number);
  VFPlistRelease(flag);
}

// Past INT64_MAX the signed getter gives 0, as for a value it cannot hold;
// the unsigned one gives the number and says whether there is one.
TEST(PlistBridge, IntegersOverTheWholeRange) {
  // Preloaded into the output variable, so a row that expects it back proves that a failed call
  // leaves the caller's number alone.
  constexpr std::uint64_t kUntouched = 12345;
  struct Case {
    const char* xml;
    std::int64_t asSigned;
    bool isUnsigned;
    std::uint64_t asUnsigned;
  };
  // The rows sit on the edges of both ranges. 9223372036854775807 fits both getters; one more
  // gives 0 from the signed getter and the full number from the unsigned one. True counts as 1 for
  // the signed getter but is no unsigned integer, and a real is neither, even when its value is
  // whole.
  const Case cases[] = {
      {"<plist><integer>-9223372036854775808</integer></plist>", INT64_MIN, false, kUntouched},
      {"<plist><integer>-1</integer></plist>", -1, false, kUntouched},
      {"<plist><integer>0</integer></plist>", 0, true, 0},
      {"<plist><integer>9223372036854775807</integer></plist>", INT64_MAX, true, INT64_MAX},
      {"<plist><integer>9223372036854775808</integer></plist>", 0, true, 9223372036854775808u},
      {"<plist><integer>18446744073709551615</integer></plist>", 0, true, UINT64_MAX},
      {"<plist><true/></plist>", 1, false, kUntouched},
      {"<plist><real>1</real></plist>", 0, false, kUntouched},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.xml);
    VFPlistRef value = VFPlistCreateFromXML(c.xml, std::strlen(c.xml));
    ASSERT_NE(value, nullptr);
    EXPECT_EQ(VFPlistGetInteger(value), c.asSigned);
    std::uint64_t number = kUntouched;
    EXPECT_EQ(VFPlistGetUnsignedInteger(value, &number), c.isUnsigned);
    EXPECT_EQ(number, c.asUnsigned);
    // The answer must be the same when the caller passes no place for the number.
    EXPECT_EQ(VFPlistGetUnsignedInteger(value, nullptr), c.isUnsigned);
    VFPlistRelease(value);
  }

  VFPlistRef top = VFPlistCreateUnsignedInteger(UINT64_MAX);
  VFPlistRef small = VFPlistCreateUnsignedInteger(7);
  // The largest unsigned number is still of the integer kind, not a real. Below, a 7 made as
  // unsigned equals a 7 made as signed, so the creator used does not show in the value.
  EXPECT_EQ(VFPlistGetKind(top), kVFPlistInteger);
  EXPECT_TRUE(VFPlistGetBoolean(top));
  EXPECT_EQ(VFPlistUnwrap(small), Value::integer(7));
  char* xml = VFPlistCopyXML(top);
  ASSERT_NE(xml, nullptr);
  // Searches within the output because the XML also carries text around the element.
  EXPECT_NE(std::strstr(xml, "<integer>18446744073709551615</integer>"), nullptr) << xml;
  std::free(xml);
  EXPECT_FALSE(VFPlistGetUnsignedInteger(nullptr, nullptr));
  VFPlistRelease(small);
  VFPlistRelease(top);
}

TEST(PlistBridge, NullStandsForNoValue) {
  EXPECT_EQ(VFPlistWrap(Value()), nullptr);
  EXPECT_TRUE(VFPlistUnwrap(nullptr).isNull());
  EXPECT_EQ(VFPlistGetKind(nullptr), kVFPlistNull);
  EXPECT_EQ(VFPlistGetString(nullptr), nullptr);
  EXPECT_EQ(VFPlistGetInteger(nullptr), 0);
  EXPECT_FALSE(VFPlistGetBoolean(nullptr));
  EXPECT_EQ(VFPlistCopyXML(nullptr), nullptr);
  EXPECT_EQ(VFPlistCreateString(nullptr), nullptr);
  EXPECT_EQ(VFPlistCreateFromXML(nullptr, 0), nullptr);
  // There is nothing to assert; the test passes if releasing NULL simply returns.
  VFPlistRelease(nullptr);
}

TEST(PlistBridge, RejectsTextThatIsNotUTF8) {
  // Different ways to break UTF-8: a byte that never occurs, a lead byte with nothing after it, an
  // overlong form, an encoded surrogate, and a code point past U+10FFFF.
  for (const char* bad : {"\xFF", "\xC3", "\xC0\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(VFPlistCreateString(bad), nullptr);
  }
}

TEST(PlistBridge, XMLRoundTripKeepsTheValue) {
  // Nests an array in a dictionary and mixes integer, real, date and data. 0.25 is exact in
  // binary, so equality after the round trip does not hinge on rounding.
  const Value original = Value::dictionary(
      {{"list", Value::array({Value::integer(7), Value::real(0.25), Value::date({86400})})},
       {"data", Value::data({1, 2, 3})}});
  VFPlistRef ref = VFPlistWrap(original);
  char* xml = VFPlistCopyXML(ref);
  ASSERT_NE(xml, nullptr);
  VFPlistRef back = VFPlistCreateFromXML(xml, std::strlen(xml));
  EXPECT_EQ(VFPlistGetKind(back), kVFPlistDictionary);
  EXPECT_EQ(VFPlistUnwrap(back), original);
  // The length bounds the parse: a cut document is malformed.
  EXPECT_EQ(VFPlistCreateFromXML(xml, std::strlen(xml) / 2), nullptr);
  // Freed only now because the half-length parse above still reads from it.
  std::free(xml);
  VFPlistRelease(back);
  VFPlistRelease(ref);

  // The bell character is valid UTF-8, so the string can be created, but XML does not allow it, so
  // the copy gives NULL.
  VFPlistRef unwritable = VFPlistCreateString("bell \x07");
  ASSERT_NE(unwritable, nullptr);
  EXPECT_EQ(VFPlistCopyXML(unwritable), nullptr);
  VFPlistRelease(unwritable);
}

}  // namespace
