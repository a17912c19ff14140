// SPDX-License-Identifier: MIT
#include "host/prefs/plist.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <thread>

#include <gtest/gtest.h>

#include "host/files/file_ops.h"
#include "host/base/test_dir.h"

// Checks property-list values, their XML writer and reader, the date text and the dictionary file
// functions. Short helpers build values and documents, and tables of named rows feed the
// parametrized suites, where a null expected value means that the document must be refused. Round
// trips go from toXML to fromXML, so a value must come back equal. A second check runs Python's
// plistlib as a child process in both directions over one shared sample. The file tests work in a
// temporary folder and list it afterwards, so a stray file left by a write counts as a failure.
extern char** environ;

namespace vfhost::plist {
namespace {

namespace fs = std::filesystem;
using vfhost::testing::fileContent;
using vfhost::testing::TestDir;

Value str(std::string text) { return Value::string(std::move(text)); }
Value integer(std::int64_t n) { return Value::integer(n); }
Value real(double n) { return Value::real(n); }
Value boolean(bool b) { return Value::boolean(b); }
Value date(std::int64_t seconds) { return Value::date(Date{seconds}); }
// A plain literal passed here ends at its first NUL, as the view measures it like a C string.
// Bytes that contain a NUL need a string_view with an explicit length.
Value bytes(std::string_view raw) { return Value::data(Value::Data(raw.begin(), raw.end())); }
Value array(Value::Array items) { return Value::array(std::move(items)); }
Value dict(Value::Dictionary entries) { return Value::dictionary(std::move(entries)); }

// Puts depth arrays around inner, so nestedArrays(2) is [[1]]. The innermost value is not counted,
// which matters where depth is set against kMaxDepth.
Value nestedArrays(int depth, Value inner = Value::integer(1)) {
  Value value = std::move(inner);
  for (int i = 0; i < depth; ++i) value = array({value});
  return value;
}

// Pastes the body in as it is, without escaping and without a line break after the opening plist
// tag. Cases can therefore carry broken markup, and a comparison with toXML must bring its own
// line breaks.
std::string wrap(std::string_view body) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">" + std::string(body) +
         "</plist>\n";
}

std::string repeat(std::string_view piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

// Gives googletest the suffix of a parametrized test's name. Such names must be unique within one
// instantiation and free of spaces and punctuation, so the rows use plain words run together.
template <class Row>
std::string rowName(const ::testing::TestParamInfo<Row>& row) {
  return row.param.name;
}

// ---- The value type ---------------------------------------------------------

TEST(PlistValue, KindsAndTypedViews) {
  EXPECT_EQ(Value().kind(), Kind::Null);
  EXPECT_FALSE(Value());
  EXPECT_EQ(str("a").kind(), Kind::String);
  // The pointer leads into a temporary value, which lives until the comparison is done. Storing
  // the pointer for a later line would leave it dangling.
  EXPECT_EQ(*str("a").asString(), "a");
  EXPECT_EQ(integer(-3).asInteger(), -3);
  EXPECT_EQ(real(2.5).asReal(), 2.5);
  EXPECT_EQ(boolean(true).asBoolean(), true);
  EXPECT_EQ(date(7).asDate(), Date{7});
  // The outer parentheses keep the macro from taking the comma in the braced list as the end of
  // its argument.
  EXPECT_EQ(*bytes("ab").asData(), (Value::Data{'a', 'b'}));
  EXPECT_EQ(array({integer(1)}).asArray()->size(), 1u);
  EXPECT_EQ(dict({{"k", integer(1)}}).asDictionary()->size(), 1u);
  // Views of another kind are empty, not converted.
  EXPECT_EQ(integer(1).asReal(), std::nullopt);
  // Even a whole real such as 1.0 has no integer view, so a caller that accepts both kinds must
  // ask for both.
  EXPECT_EQ(real(1).asInteger(), std::nullopt);
  EXPECT_EQ(str("1").asInteger(), std::nullopt);
  EXPECT_EQ(integer(1).asString(), nullptr);
  EXPECT_EQ(Value().asDictionary(), nullptr);
}

// One Integer kind over -2^63 .. 2^64-1: a number made either way is the same
// value, and each view gives exactly the numbers it can hold.
TEST(PlistValue, IntegersOverTheWholeRange) {
  constexpr std::int64_t kSignedMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::uint64_t kUnsignedMax = std::numeric_limits<std::uint64_t>::max();
  // 2^63, or 9223372036854775808, is the smallest number that only the unsigned view can hold.
  constexpr std::uint64_t kPastSigned = std::uint64_t{1} << 63;
  EXPECT_EQ(Value::unsignedInteger(kSignedMax), integer(kSignedMax));
  EXPECT_EQ(Value::unsignedInteger(0), integer(0));
  // The same bits, read as signed, are INT64_MIN and -1: different numbers.
  EXPECT_NE(Value::unsignedInteger(kPastSigned), integer(std::numeric_limits<std::int64_t>::min()));
  EXPECT_NE(Value::unsignedInteger(kUnsignedMax), integer(-1));
  EXPECT_EQ(Value::unsignedInteger(kUnsignedMax).kind(), Kind::Integer);

  // One number and what each view must give for it; nullopt means that the view cannot hold the
  // number or that the value is of another kind.
  struct Case {
    Value value;
    std::optional<std::int64_t> asSigned;
    std::optional<std::uint64_t> asUnsigned;
  };
  // The rows sit on both sides of each view's limits. Numbers from 0 to 2^63-1 show in both views,
  // negative ones only in the signed view, and those from 2^63 on only in the unsigned one.
  const Case cases[] = {
      {integer(std::numeric_limits<std::int64_t>::min()), std::numeric_limits<std::int64_t>::min(),
       std::nullopt},
      {integer(-1), -1, std::nullopt},
      {integer(0), 0, 0},
      {integer(kSignedMax), kSignedMax, kSignedMax},
      {Value::unsignedInteger(kPastSigned), std::nullopt, kPastSigned},
      {Value::unsignedInteger(kUnsignedMax), std::nullopt, kUnsignedMax},
      {real(1), std::nullopt, std::nullopt},
      {boolean(true), std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(toXML(c.value).value_or(""));
    EXPECT_EQ(c.value.asInteger(), c.asSigned);
    EXPECT_EQ(c.value.asUnsignedInteger(), c.asUnsigned);
  }
  // 2^63 has no signed view, so a truth reading that relied on asInteger alone would come out
  // empty here.
  EXPECT_EQ(Value::unsignedInteger(kPastSigned).boolReading(), true);
}

// These comparisons are between pointers, not texts: equal addresses show that a copy, or a value
// placed in a dictionary, still refers to the same stored string.
TEST(PlistValue, CopiesShareOneNode) {
  Value original = str("shared text");
  Value copy = original;
  EXPECT_EQ(original.asString(), copy.asString());
  Value holder = dict({{"k", original}});
  EXPECT_EQ(holder.find("k").asString(), original.asString());
}

// A failed lookup gives a null value instead of an error, whether the key is absent or the value
// is no dictionary at all. The empty string is a key like any other.
TEST(PlistValue, FindLooksUpDictionariesOnly) {
  Value d = dict({{"a", integer(1)}, {"", str("empty key")}});
  EXPECT_EQ(d.find("a"), integer(1));
  EXPECT_EQ(d.find(""), str("empty key"));
  EXPECT_TRUE(d.find("missing").isNull());
  EXPECT_TRUE(array({str("a")}).find("a").isNull());
  EXPECT_TRUE(Value().find("a").isNull());
}

TEST(PlistValue, BoolReading) {
  // Numbers read as false only when they equal zero, so -0.0 is false and NaN is true. Strings
  // have no reading, not even "1" or "YES", and neither do data, dates, arrays or null.
  const std::pair<Value, std::optional<bool>> cases[] = {
      {boolean(true), true},   {boolean(false), false}, {integer(0), false},
      {integer(-1), true},     {real(0.0), false},      {real(-0.0), false},
      {real(0.5), true},       {real(NAN), true},       {str("YES"), std::nullopt},
      {str("1"), std::nullopt}, {bytes("\1"), std::nullopt}, {date(1), std::nullopt},
      {array({}), std::nullopt}, {Value(), std::nullopt},
  };
  for (const auto& [value, reading] : cases) EXPECT_EQ(value.boolReading(), reading) << toXML(value).value_or("");
}

TEST(PlistValue, DeepEquality) {
  EXPECT_EQ(dict({{"a", array({integer(1), str("x")})}}), dict({{"a", array({integer(1), str("x")})}}));
  EXPECT_NE(dict({{"a", array({integer(1)})}}), dict({{"a", array({integer(2)})}}));
  EXPECT_NE(dict({{"a", integer(1)}}), dict({{"b", integer(1)}}));
  EXPECT_NE(array({integer(1)}), array({integer(1), integer(1)}));
  EXPECT_NE(integer(1), real(1.0));  // kinds differ
  EXPECT_NE(boolean(true), integer(1));
  EXPECT_NE(str("a"), Value());
  EXPECT_EQ(Value(), Value());
  // Unlike plain doubles, two NaN values compare equal. The round-trip rows and the Python sample
  // hold a NaN and could not be compared as whole values otherwise.
  EXPECT_EQ(real(NAN), real(NAN));
  EXPECT_NE(date(1), date(2));
  EXPECT_NE(bytes("a"), bytes("b"));
}

// Built in code, a value may nest far deeper than any document may; tearing
// it down or comparing it must not exhaust the stack.
TEST(PlistValue, VeryDeepValuesCompareAndDestroy) {
  // At 200,000 levels, one stack frame per level would be likely to overflow an ordinary thread
  // stack, so comparison and destruction have to work without recursing.
  constexpr int kDepth = 200'000;
  Value a = nestedArrays(kDepth);
  Value b = nestedArrays(kDepth);
  EXPECT_EQ(a, b);
  // The two values differ only at the very bottom, so the comparison has to go through all the
  // levels before it can answer.
  EXPECT_NE(a, nestedArrays(kDepth, Value::integer(2)));
  // The writer must give up at its depth limit instead of following the value down.
  EXPECT_EQ(toXML(a), std::nullopt);
  // A shared inner part survives the outer value's destruction.
  Value inner = nestedArrays(10);
  {
    // The outer value dies at the end of this block while inner is still held outside it. Tearing
    // down must stop at the first node that has another holder.
    Value outer = nestedArrays(kDepth, inner);
  }
  EXPECT_EQ(inner, nestedArrays(10));
}

// ---- XML: round trips -------------------------------------------------------

struct RoundTripCase {
  // Serves as the test's name suffix too, so it must be unique in the table.
  std::string name;
  Value value;
  // The row's name in listings and failures, not the value's raw bytes.
  friend void PrintTo(const RoundTripCase& row, std::ostream* out) { *out << row.name; }
};

class PlistRoundTrip : public ::testing::TestWithParam<RoundTripCase> {};

TEST_P(PlistRoundTrip, ReadsBackWhatItWrites) {
  const Value& value = GetParam().value;
  // A refused value becomes an empty string here, and the assertion below then ends the test
  // before anything is parsed.
  const std::string xml = toXML(value).value_or("");
  ASSERT_FALSE(xml.empty());
  const Value back = fromXML(xml);
  EXPECT_EQ(back, value) << xml;
  // Equality treats 0.0 and -0.0 alike; the bits must survive too.
  if (auto number = value.asReal(); number && !std::isnan(*number)) {
    // If the value came back as another kind, NAN stands in. The original is known not to be NaN
    // at this point, so the bit comparison is certain to fail.
    const double readBack = back.asReal().value_or(NAN);
    // Compares the representation, as == would accept 0.0 in place of -0.0.
    EXPECT_EQ(std::memcmp(&*number, &readBack, sizeof(double)), 0) << xml;
  }
}

// Rows chosen for what a text form easily loses. An XML parser turns a literal carriage return
// into a line feed, so the Whitespace row and the last key of Mixed survive only if the writer
// emits it as a character reference. Subnormal, smallest and largest reals need enough digits to
// come back bit for bit. DataTwoBytes gives its length because its first byte is NUL.
const RoundTripCase kRoundTrips[] = {
    {"PlainString", str("hello")},
    {"EmptyString", str("")},
    {"MarkupCharacters", str("<a href=\"x\">&amp;</a> ]]> 'q'")},
    {"Whitespace", str("  lead\ttab\nline\r\ncrlf\rcr trail  ")},
    {"Unicode", str("\xc3\xa9\xe2\x9c\x93\xf0\x9d\x84\x9e\xef\xbf\xbd")},
    {"IntegerZero", integer(0)},
    {"IntegerMax", integer(std::numeric_limits<std::int64_t>::max())},
    {"IntegerMin", integer(std::numeric_limits<std::int64_t>::min())},
    {"RealFraction", real(0.1)},
    {"RealWhole", real(2.0)},
    {"RealNegativeZero", real(-0.0)},
    {"RealSubnormal", real(5e-324)},
    {"RealSmallestNormal", real(DBL_MIN)},
    {"RealLargest", real(DBL_MAX)},
    {"RealThird", real(1.0 / 3.0)},
    {"RealInfinity", real(INFINITY)},
    {"RealNegativeInfinity", real(-INFINITY)},
    {"RealNaN", real(NAN)},
    {"True", boolean(true)},
    {"False", boolean(false)},
    {"DateEpoch", date(0)},
    {"DateBeforeEpoch", date(-2177452800)},          // 1901-01-01
    {"DateLeapDay", date(1709164800 + 12 * 3600)},   // 2024-02-29T12:00:00Z
    {"DateFirst", date(-62135596800)},               // 0001-01-01T00:00:00Z
    {"DateLast", date(253402300799)},                // 9999-12-31T23:59:59Z
    {"DataEmpty", bytes("")},
    {"DataOneByte", bytes("\xff")},
    {"DataTwoBytes", bytes(std::string_view("\0\x80", 2))},
    {"DataThreeBytes", bytes("abc")},
    {"DataManyLines", bytes(repeat("\x01\xfe\x7f", 100))},
    {"ArrayEmpty", array({})},
    {"DictionaryEmpty", dict({})},
    {"Mixed", dict({{"", str("empty key")},
                    {"list", array({integer(1), str("two"), array({}), dict({}), real(3.5)})},
                    {"nested", dict({{"deeper", dict({{"flag", boolean(false)}})}})},
                    {"key <&> \r", bytes("x")}})},
    {"DepthAtTheLimit", nestedArrays(kMaxDepth)},
    {"DictionariesAtTheLimit",
     [] {
       // Builds kMaxDepth dictionaries around one string. The string adds no level, so this is the
       // deepest value that may still be written and read.
       Value value = str("bottom");
       for (int i = 0; i < kMaxDepth; ++i) value = dict({{"k", value}});
       return value;
     }()},
};

// The row names show up in the test names, as in
// AllKinds/PlistRoundTrip.ReadsBackWhatItWrites/PlainString, which can be used in a filter.
INSTANTIATE_TEST_SUITE_P(AllKinds, PlistRoundTrip, ::testing::ValuesIn(kRoundTrips),
                         rowName<RoundTripCase>);

TEST(PlistWrite, StandardHeaderAndLayout) {
  // Pins the exact bytes: the top value is not indented, a dictionary's contents are indented by
  // one tab, and an empty array is a single self-closing tag.
  EXPECT_EQ(toXML(dict({{"a", integer(1)}, {"b", array({})}})),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<plist version=\"1.0\">\n"
            "<dict>\n"
            "\t<key>a</key>\n"
            "\t<integer>1</integer>\n"
            "\t<key>b</key>\n"
            "\t<array/>\n"
            "</dict>\n"
            "</plist>\n");
  EXPECT_NE(toXML(date(1798054491)).value_or("").find("<date>2026-12-23T19:34:51Z</date>"), std::string::npos);
}

// What XML cannot carry is refused rather than written so that no reader
// can take it back.
TEST(PlistWrite, RefusesWhatXmlCannotCarry) {
  // The text rows cover bytes that are not valid UTF-8, such as C0 AF, an overlong form of the
  // slash, and valid UTF-8 that XML forbids, such as U+FFFE and most control characters. The two
  // dates lie one second outside the range that the round trips accept, and the last value is one
  // array deeper than the limit.
  const std::pair<const char*, Value> cases[] = {
      {"null", Value()},
      {"bad UTF-8", str("\xff")},
      {"truncated UTF-8", str("\xc3")},
      {"overlong UTF-8", str("\xc0\xaf")},
      {"surrogate", str("\xed\xa0\x80")},
      {"U+FFFE", str("\xef\xbf\xbe")},
      {"U+FFFF", str("\xef\xbf\xbf")},
      {"above U+10FFFF", str("\xf4\x90\x80\x80")},
      {"control character", str("a\x01")},
      {"NUL", str(std::string("a\0b", 3))},
      {"bad key", dict({{"\x02", integer(1)}})},
      {"bad text deep inside", array({dict({{"k", str("\x1b")}})})},
      {"year 10000", date(253402300800)},
      {"year 0", date(-62135596801)},
      {"too deep", nestedArrays(kMaxDepth + 1)},
  };
  for (const auto& [what, value] : cases) EXPECT_EQ(toXML(value), std::nullopt) << what;
}

// The one date formatter: four-digit years where the XML form carries them
// (and toXML writes that same text), the signed expanded form elsewhere.
TEST(PlistDate, IsoTextForEveryYear) {
  // The pairs meet at year boundaries, one second apart. Year 0 exists and is a leap year: it runs
  // from -62167219200 to -62135596801, which is 366 days of 86400 seconds. The year before it is
  // -0001. Years outside 1 to 9999 carry a sign, a plus for year 0 as well.
  const std::pair<std::int64_t, const char*> cases[] = {
      {-62135596800, "0001-01-01T00:00:00Z"},   {-30610224001, "0999-12-31T23:59:59Z"},
      {-30610224000, "1000-01-01T00:00:00Z"},   {0, "1970-01-01T00:00:00Z"},
      {253402300799, "9999-12-31T23:59:59Z"},   {253402300800, "+10000-01-01T00:00:00Z"},
      {-62135596801, "+0000-12-31T23:59:59Z"},  {-62167219200, "+0000-01-01T00:00:00Z"},
      {-62198755200, "-0001-01-01T00:00:00Z"},  {-62198755201, "-0002-12-31T23:59:59Z"},
  };
  for (const auto& [seconds, text] : cases) {
    EXPECT_EQ(dateText(Date{seconds}), text) << seconds;
    const std::optional<std::string> xml = toXML(date(seconds));
    // The sign in the expected text decides which rule applies: unsigned text must appear
    // unchanged in the XML, and a date with a signed year must be refused by toXML.
    if (text[0] != '+' && text[0] != '-')
      EXPECT_NE(xml.value_or("").find(std::string("<date>") + text + "</date>"), std::string::npos);
    else
      EXPECT_EQ(xml, std::nullopt) << text;
  }
  // The whole range of the type has a text, without overflow on the way.
  const std::string last = dateText(Date{std::numeric_limits<std::int64_t>::max()});
  const std::string first = dateText(Date{std::numeric_limits<std::int64_t>::min()});
  // Only the year and the closing Z are checked. An overflow while splitting seconds into days and
  // years would show up as a wrong year or sign.
  EXPECT_TRUE(last.starts_with("+292277026596-") && last.ends_with("Z")) << last;
  EXPECT_TRUE(first.starts_with("-292277022657-") && first.ends_with("Z")) << first;
}

// ---- XML: reading -----------------------------------------------------------

struct ReadCase {
  std::string name;
  // Held as a std::string, so a document may contain a NUL byte when its row gives the length.
  std::string document;
  Value expected;  // null: the document must be rejected
  friend void PrintTo(const ReadCase& row, std::ostream* out) { *out << row.name; }
};

// The edges of the integer range, read and written: the reader takes every
// number of -2^63 .. 2^64-1 and the writer gives it back in plain decimal.
TEST(PlistXml, IntegersAtTheEdgesOfTheRange) {
  // The text as read, the number it stands for, and the plain decimal form expected when that
  // number is written again.
  struct Case {
    const char* text;
    Value value;
    const char* written;
  };
  // Signs, leading zeros and surrounding blanks are accepted but not kept: "
  // +18446744073709551615\n" is written back without the plus and the blanks, and "-0" becomes
  // "0". The row for 2^63+44 catches a detour through double, where neighbours at that size are
  // 2048 apart and the number would come back as 2^63.
  const Case cases[] = {
      {"-9223372036854775808", integer(std::numeric_limits<std::int64_t>::min()),
       "-9223372036854775808"},
      {"-1", integer(-1), "-1"},
      {"-0", integer(0), "0"},
      {"0", integer(0), "0"},
      {"9223372036854775807", Value::unsignedInteger(9223372036854775807u), "9223372036854775807"},
      {"9223372036854775808", Value::unsignedInteger(std::uint64_t{1} << 63), "9223372036854775808"},
      {"9223372036854775852", Value::unsignedInteger((std::uint64_t{1} << 63) + 44),
       "9223372036854775852"},
      {" +18446744073709551615\n", Value::unsignedInteger(std::numeric_limits<std::uint64_t>::max()),
       "18446744073709551615"},
      {"0018446744073709551615", Value::unsignedInteger(std::numeric_limits<std::uint64_t>::max()),
       "18446744073709551615"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const Value read = fromXML(wrap(std::string("<integer>") + c.text + "</integer>"));
    EXPECT_EQ(read, c.value);
    // toXML puts the top value on a line of its own, while wrap adds no line breaks around its
    // body, so they are supplied here.
    EXPECT_EQ(toXML(read), wrap(std::string("\n<integer>") + c.written + "</integer>\n"));
  }
}

class PlistRead : public ::testing::TestWithParam<ReadCase> {};

// A single comparison serves both tables: accepted rows expect the full value, rejected rows
// expect null.
TEST_P(PlistRead, Document) { EXPECT_EQ(fromXML(GetParam().document), GetParam().expected); }

// Declares an entity foo in the document's internal subset. It has to stand above kRejected, whose
// rows are built from it during static initialization, which follows the order of definition
// within a source file.
const std::string kEntityDtd =
    "<?xml version=\"1.0\"?>\n<!DOCTYPE plist [<!ENTITY foo \"bar\">]>\n";

// Forms that toXML does not produce itself but that must be read. Blanks may surround numbers and
// dates and may split Base64 anywhere, so "YW Jj\n\tZA==" is "abcd". Other encodings arrive as
// UTF-8: the Latin-1 byte E9 becomes C3 A9. In the last row &amp;foo; is the literal text "&foo;"
// and not a reference to an entity.
const ReadCase kAccepted[] = {
    {"NoDoctype", "<plist><string>x</string></plist>", str("x")},
    {"NoDeclaration", "<plist version=\"1.0\"><true/></plist>", boolean(true)},
    {"CommentsAndBlanks",
     wrap("\n<!-- c -->\n<array>\n\t<!-- c --><integer>1</integer>\n<?pi x?></array>\n"),
     array({integer(1)})},
    {"PredefinedAndCharacterReferences", wrap("<string>&lt;&amp;&gt;&quot;&apos;&#x2713;&#13;</string>"),
     str("<&>\"'\xe2\x9c\x93\r")},
    {"CdataInString", wrap("<string>a<![CDATA[<b>&]]>c</string>"), str("a<b>&c")},
    {"CommentInsideString", wrap("<string>a<!-- x -->b</string>"), str("ab")},
    {"SpacesAroundNumbers",
     wrap("<array><integer> -12\n</integer><real>\t1.5e3 </real><integer>+7</integer>"
          "<integer>007</integer></array>"),
     array({integer(-12), real(1500), integer(7), integer(7)})},
    {"RealForms",
     wrap("<array><real>1</real><real>-.5</real><real>+2</real><real>Infinity</real>"
          "<real>-inf</real></array>"),
     array({real(1), real(-0.5), real(2), real(INFINITY), real(-INFINITY)})},
    {"NaNSpellings",
     wrap("<array><real>nan</real><real>NaN</real><real>-NAN</real><real> +nan\n</real></array>"),
     array({real(NAN), real(NAN), real(NAN), real(NAN)})},
    {"Base64WithWhitespace", wrap("<data>\n\tYW Jj\n\tZA==\n</data>"), bytes("abcd")},
    {"OpenCloseBooleans", wrap("<array><true></true><false> </false></array>"),
     array({boolean(true), boolean(false)})},
    {"DateWithSpaces", wrap("<date> 1970-01-01T00:00:01Z </date>"), date(1)},
    {"Latin1Declared",
     "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><plist><string>\xe9</string></plist>",
     str("\xc3\xa9")},
    {"Utf16WithByteOrderMark",
     [] {
       // The byte order mark FF FE announces little-endian UTF-16; the document has no declaration
       // that could name its encoding.
       std::string utf16 = "\xff\xfe";
       // Each character becomes its own byte followed by a zero byte, which is right for code
       // points up to U+00FF. Going through a string_view leaves out the literal's terminating
       // NUL.
       for (char c : std::string_view("<plist><string>\xe9</string></plist>")) utf16 += {c, '\0'};
       return utf16;
     }(),
     str("\xc3\xa9")},
    {"KeyWithEntityLikeText", wrap("<dict><key>&amp;foo;</key><string/></dict>"),
     dict({{"&foo;", str("")}})},
};

// An empty brace pair is a null value. In Base64StrayBits, "QR==" decodes to 'A' but leaves the
// bits 0001 over, where "QQ==" leaves zeros. An entity declaration is refused even when nothing
// uses it. The entities of the expansion row grow tenfold each, from 10 characters for a to 10^8
// for h, so its string would hold 10^9. NulInDocument passes its length of 35 because the literal
// would otherwise end at the NUL.
const ReadCase kRejected[] = {
    {"Empty", "", {}},
    {"NotXml", "hello", {}},
    {"Truncated", "<plist><dict><key>a</key>", {}},
    {"MismatchedTags", wrap("<string>a</integer>"), {}},
    {"BareValueWithoutPlist", "<?xml version=\"1.0\"?><dict/>", {}},
    {"EmptyPlist", wrap(""), {}},
    {"TwoTopValues", wrap("<true/><false/>"), {}},
    {"TextBesideTopValue", wrap("x<true/>"), {}},
    {"UnknownElement", wrap("<foo/>"), {}},
    {"UidElement", wrap("<uid>1</uid>"), {}},
    {"NamespacedElement", "<plist xmlns:p=\"urn:x\"><p:string>a</p:string></plist>", {}},
    {"IntegerText", wrap("<integer>abc</integer>"), {}},
    {"IntegerEmpty", wrap("<integer/>"), {}},
    {"IntegerFraction", wrap("<integer>1.5</integer>"), {}},
    {"IntegerTrailingText", wrap("<integer>12ab</integer>"), {}},
    {"IntegerHex", wrap("<integer>0x10</integer>"), {}},
    {"IntegerDoubleSign", wrap("<integer>+-1</integer>"), {}},
    {"IntegerInnerSpace", wrap("<integer>1 2</integer>"), {}},
    {"IntegerAboveRange", wrap("<integer>18446744073709551616</integer>"), {}},
    {"IntegerFarAboveRange", wrap("<integer>99999999999999999999999</integer>"), {}},
    {"IntegerNegativeZeroes", wrap("<integer>-+0</integer>"), {}},
    {"IntegerBelowRange", wrap("<integer>-9223372036854775809</integer>"), {}},
    {"RealText", wrap("<real>abc</real>"), {}},
    {"RealEmpty", wrap("<real></real>"), {}},
    {"RealOverflow", wrap("<real>1e999</real>"), {}},
    {"RealHex", wrap("<real>0x1p3</real>"), {}},
    {"RealDoubleSign", wrap("<real>+-1</real>"), {}},
    {"RealComma", wrap("<real>1,5</real>"), {}},
    // A NaN is "nan" in any case with an optional sign, never with a payload.
    {"RealNaNPayload", wrap("<real>nan(123)</real>"), {}},
    {"RealNaNPayloadUpper", wrap("<real>NAN(abc_1)</real>"), {}},
    {"RealNaNEmptyPayload", wrap("<real>nan()</real>"), {}},
    {"RealNaNTrailing", wrap("<real>nanx</real>"), {}},
    {"Base64BadCharacter", wrap("<data>AB$=</data>"), {}},
    {"Base64UrlAlphabet", wrap("<data>-_-_</data>"), {}},
    {"Base64Unpadded", wrap("<data>QQ</data>"), {}},
    {"Base64TooMuchPadding", wrap("<data>A===</data>"), {}},
    {"Base64PaddingInside", wrap("<data>AB=C</data>"), {}},
    {"Base64AfterPadding", wrap("<data>QQ==QQ==</data>"), {}},
    {"Base64StrayBits", wrap("<data>QR==</data>"), {}},
    {"Base64ChildElement", wrap("<data><string/></data>"), {}},
    {"DateImpossibleDay", wrap("<date>2023-02-29T00:00:00Z</date>"), {}},
    {"DateMonth13", wrap("<date>2024-13-01T00:00:00Z</date>"), {}},
    {"DateHour24", wrap("<date>2024-01-01T24:00:00Z</date>"), {}},
    {"DateLeapSecond", wrap("<date>2016-12-31T23:59:60Z</date>"), {}},
    {"DateWithoutZone", wrap("<date>2024-01-01T00:00:00</date>"), {}},
    {"DateWithOffset", wrap("<date>2024-01-01T00:00:00+01:00</date>"), {}},
    {"DateWithSpace", wrap("<date>2024-01-01 00:00:00Z</date>"), {}},
    {"DateOnly", wrap("<date>2024-01-01</date>"), {}},
    {"DateYearZero", wrap("<date>0000-01-01T00:00:00Z</date>"), {}},
    {"DateText", wrap("<date>yesterday</date>"), {}},
    {"KeyWithoutValue", wrap("<dict><key>a</key></dict>"), {}},
    {"ValueWithoutKey", wrap("<dict><string>a</string></dict>"), {}},
    {"TwoKeysInARow", wrap("<dict><key>a</key><key>b</key><true/></dict>"), {}},
    {"DuplicateKey", wrap("<dict><key>a</key><true/><key>a</key><false/></dict>"), {}},
    {"KeyInArray", wrap("<array><key>a</key></array>"), {}},
    {"KeyAtTop", wrap("<key>a</key>"), {}},
    {"ElementInsideKey", wrap("<dict><key><string/></key><true/></dict>"), {}},
    {"ElementInsideString", wrap("<string>a<b/>c</string>"), {}},
    {"TextInArray", wrap("<array>x<true/></array>"), {}},
    {"TextInDict", wrap("<dict>x</dict>"), {}},
    {"CdataTextInArray", wrap("<array><![CDATA[x]]></array>"), {}},
    {"TextInBoolean", wrap("<true>yes</true>"), {}},
    {"DeclaredEntityInString", kEntityDtd + "<plist><string>&foo;</string></plist>", {}},
    {"DeclaredEntityInKey", kEntityDtd + "<plist><dict><key>&foo;</key><true/></dict></plist>", {}},
    {"DeclaredEntityInArray", kEntityDtd + "<plist><array>&foo;</array></plist>", {}},
    {"EntityDeclarationUnused", kEntityDtd + "<plist><true/></plist>", {}},
    {"AttributeListSubset", "<!DOCTYPE plist [<!ATTLIST plist version CDATA \"1.0\">]><plist><true/></plist>",
     {}},
    {"UndeclaredEntity", wrap("<string>&foo;</string>"), {}},
    {"UndeclaredEntityWithExternalDtd",
     "<!DOCTYPE plist SYSTEM \"file:///nonexistent.dtd\"><plist><string>&foo;</string></plist>", {}},
    {"ExternalEntity",
     "<!DOCTYPE plist [<!ENTITY e SYSTEM \"file:///etc/passwd\">]><plist><string>&e;</string></plist>",
     {}},
    {"EntityExpansionBomb",
     "<!DOCTYPE plist [<!ENTITY a \"aaaaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;\">"
     "<!ENTITY c \"&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;\"><!ENTITY d \"&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;\">"
     "<!ENTITY e \"&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;\"><!ENTITY f \"&e;&e;&e;&e;&e;&e;&e;&e;&e;&e;\">"
     "<!ENTITY g \"&f;&f;&f;&f;&f;&f;&f;&f;&f;&f;\"><!ENTITY h \"&g;&g;&g;&g;&g;&g;&g;&g;&g;&g;\">]>"
     "<plist><string>&h;&h;&h;&h;&h;&h;&h;&h;&h;&h;</string></plist>",
     {}},
    {"BadBytesInDeclaredEncoding",
     "<?xml version=\"1.0\" encoding=\"EUC-JP\"?><plist><string>\x8e\xff</string></plist>", {}},
    {"UnknownEncoding", "<?xml version=\"1.0\" encoding=\"no-such-encoding\"?><plist><true/></plist>", {}},
    {"WrongEncodingDeclared", "<?xml version=\"1.0\" encoding=\"UTF-16\"?><plist><true/></plist>", {}},
    {"BadUtf8", wrap("<string>\xff\xfe</string>"), {}},
    {"TruncatedUtf8", wrap("<string>\xe2\x9c</string>"), {}},
    {"Utf16Surrogate", wrap("<string>\xed\xa0\x80</string>"), {}},
    {"ControlCharacter", wrap("<string>\x01</string>"), {}},
    {"ControlCharacterReference", wrap("<string>&#1;</string>"), {}},
    {"NulInDocument", std::string("<plist><string>a\0b</string></plist>", 35), {}},
    {"ArraysOneTooDeep", wrap(repeat("<array>", kMaxDepth + 1) + repeat("</array>", kMaxDepth + 1)), {}},
    {"DictionariesOneTooDeep",
     wrap(repeat("<dict><key>k</key>", kMaxDepth + 1) + "<true/>" + repeat("</dict>", kMaxDepth + 1)),
     {}},
    {"HundredThousandDeep", wrap(repeat("<array>", 100000) + repeat("</array>", 100000)), {}},
    {"HundredThousandDeepUnclosed", wrap(repeat("<array>", 100000)), {}},
};

// Both tables run through the same test body. The prefix keeps them apart in the test names, so a
// name has to be unique only within its own table.
INSTANTIATE_TEST_SUITE_P(Accepted, PlistRead, ::testing::ValuesIn(kAccepted), rowName<ReadCase>);
INSTANTIATE_TEST_SUITE_P(Rejected, PlistRead, ::testing::ValuesIn(kRejected), rowName<ReadCase>);

// The parser's own reports must stay out of the process's stderr.
TEST(PlistRead, MalformedInputLeavesStderrQuiet) {
  ::testing::internal::CaptureStderr();
  // Only what the parser prints matters here; the rows test the values.
  for (const ReadCase& rejected : kRejected) (void)fromXML(rejected.document);
  // The capture covers the stderr descriptor itself, so text printed by a C library is caught as
  // well as text sent through C++ streams.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

// Eight threads make 200 rounds each, mixing a good document with a malformed one. Parser or error
// state shared between threads would turn up as a wrong value or a wrong refusal.
TEST(PlistRead, ConcurrentReadersAgree) {
  const Value expected = dict({{"list", array({integer(1), str("two"), bytes("three")})}});
  const std::string good = toXML(expected).value_or("");
  const std::string bad = wrap("<integer>abc</integer>");
  std::vector<std::jthread> threads;
  // Atomic because several threads may count at once. The threads only count, and the check is
  // made after they have ended.
  std::atomic<int> mismatches{0};
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i)
        if (fromXML(good) != expected || !fromXML(bad).isNull()) ++mismatches;
    });
  // Destroying a jthread joins it, so all the rounds are finished before the count is read. It
  // also ends the threads before mismatches goes away, which is declared after the vector and so
  // is destroyed before it.
  threads.clear();
  EXPECT_EQ(mismatches.load(), 0);
}

// ---- Interoperation with Python's plistlib ----------------------------------

constexpr const char* kPythonScript = R"PY(
import datetime, math, plistlib, sys

def sample():
    return {
        "string": "plain <&> \"quoted\" 'single' \u00e9\u2713\U0001d11e",
        "empty": "",
        "integer": 42, "negative": -7, "max": 2**63 - 1, "min": -2**63,
        "past": 2**63, "past44": 2**63 + 44, "top": 2**64 - 1,
        "real": 0.1, "whole": 2.0, "tiny": 5e-324, "big": 1.7976931348623157e308,
        "inf": float("inf"), "ninf": float("-inf"), "nan": float("nan"),
        "true": True, "false": False,
        "date": datetime.datetime(2026, 12, 23, 19, 34, 51),
        "old": datetime.datetime(1901, 1, 1),
        "data": bytes(range(256)), "nodata": b"",
        "array": [1, "two", [3.5, [], {}], {"k": False}],
        "dict": {"nested": {"deeper": {"x": 1}}, "": "empty key"},
    }

def same(a, b):
    if isinstance(a, float) and isinstance(b, float) and math.isnan(a):
        return math.isnan(b)
    if type(a) is not type(b):
        return False
    if isinstance(a, dict):
        return a.keys() == b.keys() and all(same(a[k], b[k]) for k in a)
    if isinstance(a, list):
        return len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    return a == b

mode, path = sys.argv[1], sys.argv[2]
if mode == "write":
    with open(path, "wb") as f:
        plistlib.dump(sample(), f, fmt=plistlib.FMT_XML)
else:
    expected = sample()
    # plistlib's writer turns carriage returns into line feeds; ours keeps them.
    expected["crlf"] = "a\r\nb\rc"
    with open(path, "rb") as f:
        loaded = plistlib.load(f)
    if not same(loaded, expected):
        print("loaded:", loaded, file=sys.stderr)
        sys.exit(1)
)PY";

// Has to match sample() in the Python script entry by entry, including the kind: 2.0 is a real on
// both sides, and the script's same() compares types too. A change to one needs the same change in
// the other.
Value pythonSample() {
  Value::Data all;
  // The 256 byte values in order, the counterpart of bytes(range(256)) in the script.
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<std::uint8_t>(i));
  return dict({
      {"string", str("plain <&> \"quoted\" 'single' \xc3\xa9\xe2\x9c\x93\xf0\x9d\x84\x9e")},
      {"empty", str("")},
      {"integer", integer(42)},
      {"negative", integer(-7)},
      {"max", integer(std::numeric_limits<std::int64_t>::max())},
      {"min", integer(std::numeric_limits<std::int64_t>::min())},
      {"past", Value::unsignedInteger(std::uint64_t{1} << 63)},
      {"past44", Value::unsignedInteger((std::uint64_t{1} << 63) + 44)},
      {"top", Value::unsignedInteger(std::numeric_limits<std::uint64_t>::max())},
      {"real", real(0.1)},
      {"whole", real(2.0)},
      {"tiny", real(5e-324)},
      {"big", real(DBL_MAX)},
      {"inf", real(INFINITY)},
      {"ninf", real(-INFINITY)},
      {"nan", real(NAN)},
      {"true", boolean(true)},
      {"false", boolean(false)},
      {"date", date(1798054491)},
      {"old", date(-2177452800)},
      {"data", Value::data(all)},
      {"nodata", bytes("")},
      {"array", array({integer(1), str("two"), array({real(3.5), array({}), dict({})}),
                       dict({{"k", boolean(false)}})})},
      {"dict", dict({{"nested", dict({{"deeper", dict({{"x", integer(1)}})}})}, {"", str("empty key")}})},
  });
}

class PlistPython : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp keeps the test body from running. With an empty folder name the
    // script's path would become /check.py at the root.
    ASSERT_FALSE(folder_.empty());
    script_ = folder_ + "/check.py";
    // The temporary stream is closed at the end of this statement, so the script is completely
    // written before a child process opens it.
    std::ofstream(script_) << kPythonScript;
  }

  // Runs the script as its own process; its exit status, or -1.
  int runPython(const char* mode, const std::string& path) {
    std::string python = "python3";
    // posix_spawnp takes pointers to non-const characters, hence the casts and the local string
    // for the program name. The list must end with a null pointer.
    char* argv[] = {python.data(), script_.data(), const_cast<char*>(mode),
                    const_cast<char*>(path.c_str()), nullptr};
    pid_t pid;
    // Looks python3 up on the PATH and reports failure through its return value. With no file
    // actions given, the child shares this process's stderr, so what the script prints on a
    // mismatch appears in the test's output.
    if (::posix_spawnp(&pid, "python3", nullptr, nullptr, argv, environ) != 0) return -1;
    int status = 0;
    // Waiting here also reaps the child. One that was ended by a signal has no exit status and
    // counts as -1, a value that a real status, 0 to 255, cannot take.
    if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
  }

  TestDir dir_;
  // Bound to dir_.path() when the fixture is built. Members are initialized in the order of
  // declaration, so dir_ has to stay above it.
  const std::string& folder_ = dir_.path();
  std::string script_;
};

TEST_F(PlistPython, ReadsWhatPythonWrites) {
  const std::string path = folder_ + "/from-python.plist";
  ASSERT_EQ(runPython("write", path), 0) << "python3 is needed for this test";
  // Goes through the file function, so the size cap, the choice of form and the strict rule on
  // repeated keys are exercised along with the XML reader.
  const Value read = readDictionaryFile(path);
  EXPECT_EQ(read, pythonSample()) << fileContent(path);
}

TEST_F(PlistPython, PythonReadsWhatWeWrite) {
  const std::string path = folder_ + "/from-us.plist";
  // A copy of the entries, as the sample itself is a temporary that is gone after this line.
  Value::Dictionary entries = *pythonSample().asDictionary();
  // The script adds the same entry to its expectation when it checks. It is missing from the
  // shared sample because plistlib's own writer would not keep the carriage returns.
  entries.emplace("crlf", str("a\r\nb\rc"));
  ASSERT_TRUE(writeDictionaryFile(dict(entries), path));
  // The script takes any mode but "write" as a check and exits with 1 when the loaded values
  // differ.
  EXPECT_EQ(runPython("check", path), 0) << fileContent(path);
}

// ---- Files ------------------------------------------------------------------

class PlistFiles : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(folder_.empty()); }

  // Sorted because directory iteration has no fixed order. The iterator skips . and .. but lists
  // other names that begin with a dot, so a leftover temporary file is seen whatever it is called.
  std::vector<std::string> entries(const std::string& folder) const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }

  TestDir dir_;
  const std::string& folder_ = dir_.path();
};

TEST_F(PlistFiles, WritesAndReadsADictionary) {
  const std::string path = folder_ + "/prefs.plist";
  const Value value = dict({{"reason", str("update")}, {"count", integer(3)}});
  ASSERT_TRUE(writeDictionaryFile(value, path, 0600));
  EXPECT_EQ(readDictionaryFile(path), value);
  struct stat status {};
  ASSERT_EQ(::stat(path.c_str(), &status), 0);
  // The mask drops the file type from st_mode and keeps the permission, set-id and sticky bits.
  EXPECT_EQ(status.st_mode & 07777, 0600u);
  EXPECT_EQ(entries(folder_), std::vector<std::string>{"prefs.plist"});
}

TEST_F(PlistFiles, ReplacesAnExistingFileWhole) {
  const std::string path = folder_ + "/marker";
  // The first content is over 100,000 bytes and the second only a few lines, so writing over the
  // old file in place without truncating it would leave a tail behind.
  ASSERT_TRUE(writeDictionaryFile(dict({{"old", str(repeat("x", 100000))}}), path));
  const Value replacement = dict({{"new", boolean(true)}});
  ASSERT_TRUE(writeDictionaryFile(replacement, path));  // default mode 0644
  EXPECT_EQ(readDictionaryFile(path), replacement);
  EXPECT_EQ(entries(folder_), std::vector<std::string>{"marker"});
  struct stat status {};
  ASSERT_EQ(::stat(path.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0644u);
}

TEST_F(PlistFiles, ReplacesALinkNotWhatItLeadsTo) {
  const std::string elsewhere = folder_ + "/elsewhere";
  std::ofstream(elsewhere) << "keep";
  const std::string link = folder_ + "/link";
  fs::create_symlink(elsewhere, link);
  const Value value = dict({{"a", integer(1)}});
  ASSERT_TRUE(writeDictionaryFile(value, link));
  // The name now holds a regular file of its own. Opening the link for writing would have followed
  // it and changed the file it points to.
  EXPECT_FALSE(fs::is_symlink(link));
  EXPECT_EQ(readDictionaryFile(link), value);
  EXPECT_EQ(fileContent(elsewhere), "keep");
}

TEST_F(PlistFiles, RefusesValuesThatAreNoDictionary) {
  const std::string path = folder_ + "/file";
  // The first three values fail the check for a dictionary. The fourth passes it and is refused by
  // toXML because of the control character inside.
  for (const Value& value : {Value(), array({}), str("x"), dict({{"bad", str("\x01")}})})
    EXPECT_FALSE(writeDictionaryFile(value, path));
  // Refusal comes before any file is touched, so not even an empty one is left.
  EXPECT_TRUE(entries(folder_).empty());
}

TEST_F(PlistFiles, FailedWritesLeaveNoTraceAndTheTargetUnchanged) {
  // Permission bits do not stop root, so the failures are made with paths.
  const std::string plainFile = folder_ + "/plain";
  std::ofstream(plainFile) << "keep";
  const std::string targetFolder = folder_ + "/folder";
  fs::create_directory(targetFolder);
  // Gives the target folder some content, so that the listing below can show it was neither
  // replaced nor emptied.
  std::ofstream(targetFolder + "/inside") << "keep";

  EXPECT_FALSE(writeFileAtomically(folder_ + "/missing/file", "x"));
  EXPECT_FALSE(writeFileAtomically(plainFile + "/file", "x"));  // parent is no folder
  EXPECT_FALSE(writeFileAtomically(targetFolder, "x"));         // target is a folder
  EXPECT_FALSE(writeFileAtomically(folder_ + "/", "x"));        // no name
  EXPECT_FALSE(writeDictionaryFile(dict({{"a", integer(1)}}), targetFolder));

  // The listing would reveal a temporary file that a failed write had left next to its target.
  EXPECT_EQ(entries(folder_), (std::vector<std::string>{"folder", "plain"}));
  EXPECT_EQ(entries(targetFolder), std::vector<std::string>{"inside"});
  EXPECT_EQ(fileContent(plainFile), "keep");
}

TEST_F(PlistFiles, WritesAnyBytesWithALongName) {
  // 255 bytes is the longest file name that common Linux file systems allow. A temporary name made
  // by adding a suffix to this one would be too long, and the write would fail.
  const std::string path = folder_ + "/" + std::string(255, 'n');
  // Six letters, a NUL and the byte FF make 8. Without the length the string would end at the NUL.
  const std::string bytes("binary\0\xff", 8);
  ASSERT_TRUE(writeFileAtomically(path, bytes, 0640));
  EXPECT_EQ(fileContent(path), bytes);
  EXPECT_EQ(entries(folder_).size(), 1u);
}

TEST_F(PlistFiles, ReadGivesNullForAnythingButADictionaryFile) {
  const std::string malformed = folder_ + "/malformed";
  const std::string text = wrap("<dict><key>a</key></dict>");
  std::ofstream(malformed) << text;
  EXPECT_TRUE(readDictionaryFile(malformed).isNull());
  EXPECT_EQ(fileContent(malformed), text);  // reading never repairs or removes

  const std::string list = folder_ + "/list";
  // A well-formed property list whose top value is an array: the parser accepts it, and
  // readDictionaryFile turns it into null by its kind.
  std::ofstream(list) << toXML(array({integer(1)})).value_or("");
  EXPECT_TRUE(readDictionaryFile(list).isNull());

  const std::string empty = folder_ + "/empty";
  // Creates an empty file. The braces are needed, as the same statement with parentheses would
  // declare a new stream named empty.
  std::ofstream{empty};
  EXPECT_TRUE(readDictionaryFile(empty).isNull());

  EXPECT_TRUE(readDictionaryFile(folder_ + "/missing").isNull());
  EXPECT_TRUE(readDictionaryFile(folder_).isNull());

  // A FIFO must not block the reader.
  const std::string fifo = folder_ + "/fifo";
  // Nobody has this FIFO open for writing, so an ordinary blocking open for reading would hang the
  // test instead of failing it.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_TRUE(readDictionaryFile(fifo).isNull());

  const std::string link = folder_ + "/link";
  fs::create_symlink(list, link);
  EXPECT_TRUE(readDictionaryFile(link).isNull());
  const std::string good = folder_ + "/good";
  ASSERT_TRUE(writeDictionaryFile(dict({{"a", integer(1)}}), good));
  // create_symlink does not replace an existing name, so the first link must go before the second
  // is made.
  fs::remove(link);
  fs::create_symlink(good, link);
  // Reading follows a link to its target, whereas writing to one replaces the link itself.
  EXPECT_EQ(readDictionaryFile(link), dict({{"a", integer(1)}}));
}

TEST_F(PlistFiles, SizeCapHoldsForWritingAndReading) {
  // 16777216 bytes, spelled out here instead of taken from kMaxFileSize, so that a change to that
  // constant is noticed by this test.
  constexpr std::size_t kCap = 16 * 1024 * 1024;
  // The text alone fills the cap, so the header and tags push the document over it and the write
  // is refused before a file exists.
  EXPECT_FALSE(writeDictionaryFile(dict({{"big", str(std::string(kCap, 'x'))}}), folder_ + "/big"));
  EXPECT_TRUE(entries(folder_).empty());

  const std::string atCap = folder_ + "/at-cap";
  {
    std::ofstream out(atCap);
    // The tags take 32 bytes before the padding and 15 after it, so the file has 16777216 - 48 +
    // 47 = 16777215 bytes. Blanks between elements carry no meaning, so a valid dictionary can be
    // padded to any size.
    out << "<plist><dict><key>a</key><true/>" << std::string(kCap - 48, ' ') << "</dict></plist>";
  }
  ASSERT_LE(fs::file_size(atCap), kCap);
  EXPECT_EQ(readDictionaryFile(atCap), dict({{"a", boolean(true)}}));
  const std::string over = folder_ + "/over";
  {
    std::ofstream out(over);
    // The same document with 47 bytes more than the cap. It is well-formed too, so only its size
    // can be the reason for the null below.
    out << "<plist><dict><key>a</key><true/>" << std::string(kCap, ' ') << "</dict></plist>";
  }
  EXPECT_TRUE(readDictionaryFile(over).isNull());
}

// A repeated key: refused by the strict reading, the last value at every
// level by the lenient one, which says that it met one.
TEST(PlistRepeatedKeys, StrictRejectsLenientKeepsTheLastAtEveryLevel) {
  // Repeats a at the top level and c inside b, so the rule has to hold in nested dictionaries as
  // well.
  const std::string xml =
      "<?xml version=\"1.0\"?><plist><dict>"
      "<key>a</key><integer>1</integer><key>b</key><dict>"
      "<key>c</key><true/><key>c</key><false/></dict>"
      "<key>a</key><integer>2</integer></dict></plist>";
  EXPECT_TRUE(fromXML(xml).isNull());
  ParseResult strict = parseXML(xml, DuplicateKeys::Reject);
  EXPECT_TRUE(strict.value.isNull());
  // A refusal caused by the document must not be reported as a lack of memory; callers see a null
  // value in both cases and have only this flag to tell them apart.
  EXPECT_FALSE(strict.outOfMemory);

  // The later entries win: a goes from 1 to 2, and c inside b from true to false.
  ParseResult lenient = parseXML(xml, DuplicateKeys::KeepLast);
  EXPECT_TRUE(lenient.duplicateKeys);
  EXPECT_FALSE(lenient.outOfMemory);
  EXPECT_EQ(lenient.value,
            Value::dictionary({{"a", Value::integer(2)},
                               {"b", Value::dictionary({{"c", Value::boolean(false)}})}}));
  // Writing the lenient result gives each key once, so reading it again meets no repeat and leaves
  // the flag unset.
  EXPECT_FALSE(parseXML(toXML(lenient.value).value_or(""), DuplicateKeys::KeepLast).duplicateKeys);
  // Malformed stays malformed, whichever rule.
  EXPECT_TRUE(parseXML("<plist><dict><key>a</key></dict></plist>", DuplicateKeys::KeepLast)
                  .value.isNull());
}

}  // namespace
}  // namespace vfhost::plist
