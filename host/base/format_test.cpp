// SPDX-License-Identifier: MIT
#include "host/base/format.h"

#include <string>

#include <gtest/gtest.h>

namespace vfhost {
namespace {

// Around the stack buffer's size, where the second pass begins.
TEST(FormatString, AnyLength) {
  for (std::size_t length : {0u, 1u, 511u, 512u, 513u, 100000u}) {
    const std::string text(length, 'x');
    EXPECT_EQ(formatString("%s", text.c_str()), text) << length;
    EXPECT_EQ(formatString("<%s|%d>", text.c_str(), -7), "<" + text + "|-7>") << length;
  }
}

// A wide character the C locale cannot convert: the C library gives up.
TEST(FormatString, NoneWhenTheFormatCannotBeApplied) {
  const wchar_t wide[] = {0x263A, 0};
  EXPECT_EQ(formatString("%ls", wide), std::nullopt);
  EXPECT_EQ(formatString("%ls", L"plain"), "plain");  // the control
}

TEST(HumanSize, BinaryUnitsOneDecimal) {
  EXPECT_EQ(humanSize(0), "0 B");
  EXPECT_EQ(humanSize(1023), "1023 B");
  EXPECT_EQ(humanSize(1024), "1.0 KiB");
  EXPECT_EQ(humanSize(5033164), "4.8 MiB");
}

}  // namespace
}  // namespace vfhost
