// SPDX-License-Identifier: MIT
#include "host/base/utf8.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <string_view>

namespace {

// Checks utf8SequenceLength and utf8CodePoint on hand-written bytes, then escapedForPeople on a
// table of named rows. The rows are listed in the instantiation at the end, and each reaches the
// parameterized test through GetParam, which escapes its raw text and compares the result with the
// shown one.
TEST(Utf8SequenceLength, ValidSequencesAndEveryWayToFail) {
  using vfhost::utf8SequenceLength;
  EXPECT_EQ(utf8SequenceLength("a", 0), 1u);
  EXPECT_EQ(utf8SequenceLength("\xC3\xA4", 0), 2u);
  EXPECT_EQ(utf8SequenceLength("\xE2\x82\xAC", 0), 3u);
  EXPECT_EQ(utf8SequenceLength("\xF0\x9F\x98\x80", 0), 4u);
  EXPECT_EQ(vfhost::utf8CodePoint("\xE2\x82\xAC", 0), U'\u20AC');
  // In order: a stray continuation byte, a byte that leads nothing, two cut sequences, two
  // overlong forms, a surrogate, a value above U+10FFFF, and a lead byte followed by a plain
  // letter.
  for (std::string_view bad : {"\x80", "\xFF", "\xC3", "\xE2\x82", "\xC0\xAF", "\xE0\x80\xAF",
                               "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xC3\x41"})
    EXPECT_EQ(utf8SequenceLength(bad, 0), 0u) << testing::PrintToString(bad);
}

struct NameCase {
  const char* name;
  // GoogleTest finds this through the argument's type and prints the row's name in place of its
  // fields.
  friend void PrintTo(const NameCase& row, std::ostream* out) { *out << row.name; }
  std::string raw;
  std::string shown;
};

class EscapedForPeople : public ::testing::TestWithParam<NameCase> {};

TEST_P(EscapedForPeople, ShowsWhatLsDashBShows) { EXPECT_EQ(vfhost::escapedForPeople(GetParam().raw), GetParam().shown); }

// The row names become part of the test names, so they have to be unique and free of spaces and
// punctuation.
INSTANTIATE_TEST_SUITE_P(
    Names, EscapedForPeople,
    ::testing::Values(NameCase{"Plain", "thumb nail.png", "thumb nail.png"},
                      NameCase{"Newline", "fake\n  1.0 GiB  ~/row", "fake\\n  1.0 GiB  ~/row"},
                      NameCase{"TabAndReturn", "a\tb\r", "a\\tb\\r"},
                      NameCase{"Escape", "\x1b[31mred", "\\033[31mred"},
                      NameCase{"Delete", "x\x7f", "x\\177"},
                      NameCase{"Backslash", "a\\b", "a\\\\b"},
                      NameCase{"Utf8", "K\xC3\xA4se \xE2\x82\xAC", "K\xC3\xA4se \xE2\x82\xAC"},
                      NameCase{"InvalidByte", "a\xFFz", "a\\377z"},
                      NameCase{"TruncatedSequence", "a\xE2\x82", "a\\342\\202"},
                      NameCase{"Overlong", "\xC0\xAF", "\\300\\257"},
                      NameCase{"C1Control", "\xC2\x85", "\\302\\205"}),
    [](const ::testing::TestParamInfo<NameCase>& info) { return std::string(info.param.name); });

}  // namespace
