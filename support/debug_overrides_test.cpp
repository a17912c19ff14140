// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>
#include <stdlib.h>

#include <optional>
#include <ostream>
#include <string>

#include "support/debug_overrides.h"
#include "support/test_fixture.h"
#include "support/vfsupport.h"

using vfhost::plist::Value;
using vfsupport::testing::take;

namespace {

// One text serves every lookup: "Key" for the two dictionary functions, and "Item" inside
// "DebugFailures" for the failure check.
constexpr char kDictionaryXML[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
    "<key>Key</key><string>v</string>"
    "<key>DebugFailures</key><dict><key>Item</key><true/></dict>"
    "</dict></plist>\n";

struct FileCase {
  const char* name;
  // GoogleTest finds this through argument-dependent lookup and prints the row's name in place of
  // its raw bytes.
  friend void PrintTo(const FileCase& row, std::ostream* out) { *out << row.name; }
  std::optional<std::string> contents;  // nullopt: no file at all
  bool found;
};

// TEST_P needs the parameter interface, which is mixed in here because the base is a plain
// fixture.
class DebugFileTest : public vfsupport::testing::TempRootTest,
                      public ::testing::WithParamInterface<FileCase> {};

TEST_P(DebugFileTest, LooksUpOnlyInATopLevelDictionary) {
  const FileCase& row = GetParam();
  // With nullopt neither file is written, so the lookups meet a missing file; an empty string
  // still creates an empty one.
  if (row.contents) {
    writeText(debugInitializationPath(), *row.contents);
    writeText(debugUserPath(), *row.contents);
  }
  const Value expected = row.found ? Value::string("v") : Value();
  EXPECT_EQ(take(VFDebugInitializationDictValueForKey("Key")), expected);
  EXPECT_EQ(take(VFDebugUserDictValueForKey("Key")), expected);
  EXPECT_EQ(VFDebugFailureShouldFailItemForKey("Item"), row.found);
  // A missing key gives the same null as a missing file, so this holds for every row, found or
  // not.
  EXPECT_EQ(take(VFDebugInitializationDictValueForKey("Missing")), Value());
  EXPECT_FALSE(VFDebugFailureShouldFailItemForKey("Missing"));
  // A null key is answered before the file is read, because building a string_view from a null
  // pointer is undefined.
  EXPECT_EQ(VFDebugInitializationDictValueForKey(nullptr), nullptr);
  EXPECT_FALSE(VFDebugFailureShouldFailItemForKey(nullptr));
}

// TruncatedDictionary keeps 80 characters: 39 for the XML line with its newline, 21 for the plist
// tag, 6 for the dict tag and 14 for the key element. It therefore ends right after the key,
// before its value. ListAtTop does contain "Key", but one level down, where the lookup does not
// go.
INSTANTIATE_TEST_SUITE_P(
    Files, DebugFileTest,
    ::testing::Values(
        FileCase{"NoFile", std::nullopt, false},
        FileCase{"EmptyFile", "", false},
        FileCase{"NotAPropertyList", "Key = v\n", false},
        FileCase{"TruncatedDictionary", std::string(kDictionaryXML, 80), false},
        FileCase{"ListAtTop",
                 "<?xml version=\"1.0\"?><plist version=\"1.0\"><array><dict>"
                 "<key>Key</key><string>v</string></dict></array></plist>",
                 false},
        FileCase{"Dictionary", kDictionaryXML, true}),
    vfsupport::testing::RowName());

struct FailureCase {
  const char* name;
  friend void PrintTo(const FailureCase& row, std::ostream* out) { *out << row.name; }
  Value debugFailures;  // null: no "DebugFailures" key
  bool fails;
};

// Builds a "DebugFailures" table whose single key is "Item", the one the test asks for.
Value entry(Value value) { return Value::dictionary({{"Item", std::move(value)}}); }

class DebugFailureTest : public vfsupport::testing::TempRootTest,
                         public ::testing::WithParamInterface<FailureCase> {};

TEST_P(DebugFailureTest, ReadsTheItemsEntryAsABoolean) {
  const FailureCase& row = GetParam();
  // "Other" keeps the top dictionary from being empty when a row leaves "DebugFailures" out.
  Value::Dictionary top{{"Other", Value::boolean(true)}};
  if (row.debugFailures) top.emplace("DebugFailures", row.debugFailures);
  writeDictionary(debugInitializationPath(), top);
  EXPECT_EQ(VFDebugFailureShouldFailItemForKey("Item"), row.fails);
}

// Numbers are true unless zero, so -3 and 0.5 both count; 0.5 must not be cut to 0 first. Texts
// are compared whole and never parsed as numbers: "2" is false although the number 2 would be
// true, and " yes" fails on its leading space. In the last four rows "DebugFailures" is absent or
// no dictionary, so find() gives null, which reads false.
INSTANTIATE_TEST_SUITE_P(
    Entries, DebugFailureTest,
    ::testing::Values(
        FailureCase{"True", entry(Value::boolean(true)), true},
        FailureCase{"False", entry(Value::boolean(false)), false},
        FailureCase{"One", entry(Value::integer(1)), true},
        FailureCase{"Zero", entry(Value::integer(0)), false},
        FailureCase{"Negative", entry(Value::integer(-3)), true},
        FailureCase{"RealHalf", entry(Value::real(0.5)), true},
        FailureCase{"RealZero", entry(Value::real(0.0)), false},
        FailureCase{"TextTrue", entry(Value::string("TRUE")), true},
        FailureCase{"TextYes", entry(Value::string("Yes")), true},
        FailureCase{"TextOne", entry(Value::string("1")), true},
        FailureCase{"TextNo", entry(Value::string("no")), false},
        FailureCase{"TextTwo", entry(Value::string("2")), false},
        FailureCase{"TextEmpty", entry(Value::string("")), false},
        FailureCase{"TextPadded", entry(Value::string(" yes")), false},
        FailureCase{"Date", entry(Value::date({1})), false},
        FailureCase{"List", entry(Value::array({Value::boolean(true)})), false},
        FailureCase{"ItemAbsent", Value::dictionary({{"Else", Value::boolean(true)}}), false},
        FailureCase{"NoTable", Value(), false},
        FailureCase{"TableIsList", Value::array({Value::string("Item")}), false},
        FailureCase{"TableIsBoolean", Value::boolean(true), false},
        FailureCase{"TableIsText", Value::string("Item"), false}),
    vfsupport::testing::RowName());

using DebugOverridesTest = vfsupport::testing::TempRootTest;

TEST_F(DebugOverridesTest, EveryKindComesBackUnchanged) {
  // The values are picked to break a careless round trip: the text needs XML escaping, the data
  // holds bytes that are not text, and -9007199254740993 is -(2^53 + 1), which a double cannot
  // hold exactly.
  const Value::Dictionary entries{
      {"String", Value::string("text with <xml> & \"quotes\"")},
      {"Integer", Value::integer(-9007199254740993)},
      {"Real", Value::real(2.5)},
      {"Boolean", Value::boolean(false)},
      {"Date", Value::date({1700000000})},
      {"Data", Value::data({0, 1, 254, 255})},
      {"List", Value::array({Value::integer(1), Value::string("two")})},
      {"Nested", Value::dictionary({{"Inner", Value::dictionary({{"Deep", Value::boolean(true)}})}})},
  };
  writeDictionary(debugInitializationPath(), entries);
  writeDictionary(debugUserPath(), entries);
  for (const auto& [key, value] : entries) {
    // Names the key in a failure message, since all kinds share the same two checks.
    SCOPED_TRACE(key);
    EXPECT_EQ(take(VFDebugInitializationDictValueForKey(key.c_str())), value);
    EXPECT_EQ(take(VFDebugUserDictValueForKey(key.c_str())), value);
  }
}

TEST_F(DebugOverridesTest, AChangeBetweenTwoCallsIsSeen) {
  writeDictionary(debugInitializationPath(),
                  {{"Key", Value::integer(1)}, {"DebugFailures", entry(Value::boolean(false))}});
  writeDictionary(debugUserPath(), {{"Key", Value::integer(1)}});
  EXPECT_EQ(take(VFDebugInitializationDictValueForKey("Key")), Value::integer(1));
  EXPECT_EQ(take(VFDebugUserDictValueForKey("Key")), Value::integer(1));
  EXPECT_FALSE(VFDebugFailureShouldFailItemForKey("Item"));

  // Every value differs from the first write, so a cached dictionary would still answer 1 and
  // false.
  writeDictionary(debugInitializationPath(),
                  {{"Key", Value::integer(2)}, {"DebugFailures", entry(Value::boolean(true))}});
  writeDictionary(debugUserPath(), {{"Key", Value::integer(2)}});
  EXPECT_EQ(take(VFDebugInitializationDictValueForKey("Key")), Value::integer(2));
  EXPECT_EQ(take(VFDebugUserDictValueForKey("Key")), Value::integer(2));
  EXPECT_TRUE(VFDebugFailureShouldFailItemForKey("Item"));
}

TEST_F(DebugOverridesTest, UserDictionaryFollowsTheHomeFolderAndInitializationTheRoot) {
  const std::string otherHome = base_ + "/other";
  std::filesystem::create_directories(otherHome);
  writeDictionary(debugUserPath(), {{"Who", Value::string("first")}});
  writeDictionary(otherHome + "/.OstrelSetupDebugUser", {{"Who", Value::string("second")}});
  // The user dictionary is never looked for under the system root, nor the
  // initialization dictionary in the home folder.
  writeDictionary(root_ + "/.OstrelSetupDebugUser", {{"Who", Value::string("root")}});
  // A decoy under the right file name in the wrong folder; the initialization lookup below must
  // still give null.
  writeDictionary(home_ + "/.OstrelSetupDebugInitialization", {{"Who", Value::string("home")}});

  EXPECT_EQ(take(VFDebugUserDictValueForKey("Who")), Value::string("first"));
  // The home folder is asked for on each call, so the new HOME counts from the next lookup on.
  setenv("HOME", otherHome.c_str(), 1);
  EXPECT_EQ(take(VFDebugUserDictValueForKey("Who")), Value::string("second"));
  EXPECT_EQ(take(VFDebugInitializationDictValueForKey("Who")), Value());

  // A home that is no absolute folder is no home: nothing is read, neither
  // beside the working folder nor at the real root.
  const std::filesystem::path before = std::filesystem::current_path();
  // With the working folder here, "." would lead to the file holding "second". A null result thus
  // shows that the relative home was refused, not that no file was there.
  std::filesystem::current_path(otherHome);
  setenv("HOME", ".", 1);
  EXPECT_EQ(take(VFDebugUserDictValueForKey("Who")), Value());
  // The working folder belongs to the whole process, so it is put back for the tests that follow.
  std::filesystem::current_path(before);
}

}  // namespace
