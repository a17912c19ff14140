// SPDX-License-Identifier: MIT
#include "host/system/os_release.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "host/files/fs.h"
#include "host/system/places.h"
#include "host/base/test_dir.h"

namespace vfhost {
namespace {

using vfhost::testing::TestDir;
using vfhost::testing::writeFile;

// Points the process-wide system root at a temporary folder, so that productVersion() reads the
// test's files and not the machine's. TearDown puts "/" back for the tests that follow.
class OsReleaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(createFolder(root / "etc"));
    ASSERT_TRUE(createFolder(root / "usr/lib"));
    setSystemRoot(root.path());
  }
  void TearDown() override { setSystemRoot("/"); }

  TestDir root;
};

struct ParseCase {
  const char* name;
  const char* text;
  std::optional<std::string> version;
  // Shows a failed row by its name; without it the test library would print the struct's raw
  // bytes.
  friend void PrintTo(const ParseCase& row, std::ostream* out) { *out << row.name; }
};

class OsReleaseParseTest : public OsReleaseTest, public ::testing::WithParamInterface<ParseCase> {};

// Only the first file is written, so no fallback can supply a version and the result comes from
// the row's text alone.
TEST_P(OsReleaseParseTest, ReadsVersionId) {
  ASSERT_TRUE(writeFile(root / "etc/os-release", GetParam().text));
  EXPECT_EQ(productVersion(), GetParam().version);
}

// A malformed line is skipped and an empty value is not: 7 survives the unterminated "8 and the
// stray word in 8 9, while a later VERSION_ID= clears the 1 before it. Quoted and bare pieces join
// up, so "1"'.'2 gives 1.2. With a blank before the equals sign the key scan ends on the blank,
// and the line is no assignment.
INSTANTIATE_TEST_SUITE_P(
    Texts, OsReleaseParseTest,
    ::testing::Values(
        ParseCase{"Debian", "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nNAME=\"Debian GNU/Linux\"\n"
                            "VERSION_ID=\"12\"\nVERSION=\"12 (bookworm)\"\nID=debian\n", "12"},
        ParseCase{"Unquoted", "VERSION_ID=22.04\n", "22.04"},
        ParseCase{"SingleQuotes", "VERSION_ID='1.2 \\\"x\\\"'\n", "1.2 \\\"x\\\""},
        ParseCase{"DoubleQuoteEscapes", "VERSION_ID=\"a\\\"b\\\\c\\$d\\`e\\nf\"\n", "a\"b\\c$d`e\\nf"},
        ParseCase{"UnquotedEscape", "VERSION_ID=1\\ 2\n", "1 2"},
        ParseCase{"Concatenated", "VERSION_ID=\"1\"'.'2\n", "1.2"},
        ParseCase{"Comments", "# VERSION_ID=9\n  #VERSION_ID=8\nVERSION_ID=3 # trailing\n", "3"},
        ParseCase{"LaterKeyWins", "VERSION_ID=1\nID=x\nVERSION_ID=\"2\"\n", "2"},
        ParseCase{"LaterEmptyWins", "VERSION_ID=1\nVERSION_ID=\n", std::nullopt},
        ParseCase{"EmptyQuoted", "VERSION_ID=\"\"\n", std::nullopt},
        ParseCase{"NoVersionId", "NAME=Arch\nID=arch\nBUILD_ID=rolling\n", std::nullopt},
        ParseCase{"SimilarKeys", "VERSION_ID_LIKE=5\nXVERSION_ID=6\nVERSION=7\n", std::nullopt},
        ParseCase{"LeadingBlanksAndCrlf", "  VERSION_ID=\"4\"\r\n", "4"},
        ParseCase{"NoFinalNewline", "VERSION_ID=5", "5"},
        ParseCase{"SpaceAroundEquals", "VERSION_ID = 6\n", std::nullopt},
        ParseCase{"UnterminatedQuoteIgnored", "VERSION_ID=7\nVERSION_ID=\"8\n", "7"},
        ParseCase{"TrailingWordIgnored", "VERSION_ID=7\nVERSION_ID=8 9\n", "7"},
        ParseCase{"EmptyFile", "", std::nullopt}),
    [](const ::testing::TestParamInfo<ParseCase>& row) { return std::string(row.param.name); });

TEST_F(OsReleaseTest, FallsBackOnlyWhenTheFirstFileIsMissing) {
  ASSERT_TRUE(writeFile(root / "usr/lib/os-release", "VERSION_ID=\"13\"\n"));
  EXPECT_EQ(productVersion(), "13");

  // A dangling link is a missing file.
  ASSERT_EQ(::symlink("nowhere", (root / "etc/os-release").c_str()), 0);
  // stat() follows the link and gives ENOENT, the one error that lets the fallback be read.
  EXPECT_EQ(productVersion(), "13");
  ASSERT_EQ(::unlink((root / "etc/os-release").c_str()), 0);

  // The usual relative link into usr/lib.
  ASSERT_EQ(::symlink("../usr/lib/os-release", (root / "etc/os-release").c_str()), 0);
  // This 13 came through the link: had that read failed, stat() would still succeed and the answer
  // would be no version.
  EXPECT_EQ(productVersion(), "13");
  ASSERT_EQ(::unlink((root / "etc/os-release").c_str()), 0);

  // Present without a version, or unreadable as text: no fallback.
  ASSERT_TRUE(writeFile(root / "etc/os-release", "ID=testing\n"));
  // The other file still holds 13, which would show up here if a missing key led to the fallback.
  EXPECT_EQ(productVersion(), std::nullopt);
  ASSERT_TRUE(writeFile(root / "etc/os-release", "VERSION_ID=\xFF\n"));
  // The parser would keep this byte as a version, so the empty answer depends on readTextFile
  // refusing the text.
  EXPECT_EQ(productVersion(), std::nullopt);
  ASSERT_EQ(::unlink((root / "etc/os-release").c_str()), 0);
  ASSERT_TRUE(createFolder(root / "etc/os-release"));
  // A folder in the file's place exists for stat(), so it too bars the fallback.
  EXPECT_EQ(productVersion(), std::nullopt);
}

TEST_F(OsReleaseTest, NeitherFile) { EXPECT_EQ(productVersion(), std::nullopt); }

}  // namespace
}  // namespace vfhost
