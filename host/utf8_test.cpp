// SPDX-License-Identifier: MIT
#include "host/utf8.h"

#include <gtest/gtest.h>

#include <string_view>

namespace {

// Pins the sequence length for one valid sequence of each width, 1 to 4 bytes, and 0 for malformed
// ones.
TEST(Utf8SequenceLength, ValidSequencesAndEveryWayToFail) {
  using vfhost::utf8SequenceLength;
  EXPECT_EQ(utf8SequenceLength("a", 0), 1u);
  EXPECT_EQ(utf8SequenceLength("\xC3\xA4", 0), 2u);
  EXPECT_EQ(utf8SequenceLength("\xE2\x82\xAC", 0), 3u);
  EXPECT_EQ(utf8SequenceLength("\xF0\x9F\x98\x80", 0), 4u);
  EXPECT_EQ(vfhost::utf8CodePoint("\xE2\x82\xAC", 0), U'\u20AC');
  // C0 AF and E0 80 AF are overlong forms of "/" (U+002F), ED A0 80 is the surrogate U+D800, F4 90
  // 80 80 would be U+110000, and C3 41 lacks its continuation byte.
  for (std::string_view bad : {"\x80", "\xFF", "\xC3", "\xE2\x82", "\xC0\xAF", "\xE0\x80\xAF",
                               "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xC3\x41"})
    EXPECT_EQ(utf8SequenceLength(bad, 0), 0u) << testing::PrintToString(bad);
}

}  // namespace
