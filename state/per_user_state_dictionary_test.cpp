// SPDX-License-Identifier: MIT
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "state/per_user_state.h"
#include "state/per_user_state_test_support.h"

namespace vfstate::testing {
namespace {

using ::testing::ElementsAre;
using S = std::optional<std::string>;

// Returns a copy because the pointer from asDictionary() leads into the local value. The check is
// an EXPECT since a fatal ASSERT cannot be used in a function that returns a value, and the empty
// fallback keeps a failed check from dereferencing null.
Value::Dictionary dictionaryOf(const VFPerUserState& record) {
  Value form = record.dictionaryRepresentation();
  EXPECT_NE(form.asDictionary(), nullptr);
  return form.asDictionary() ? *form.asDictionary() : Value::Dictionary{};
}

// ---------------------------------------------------------------------------
// Dictionary form, row by row.

class DictionaryRowTest : public ::testing::TestWithParam<Row> {};

TEST_P(DictionaryRowTest, EntryIsPresentOnlyForAValueAndLoadsBackUnlessCacheCleanup) {
  const Row& row = GetParam();
  VFPerUserState record;
  // A fresh field is null or false, and neither leaves an entry.
  EXPECT_EQ(dictionaryOf(record).count(row.key), 0u);

  row.set(record, sample(row));
  Value::Dictionary form = dictionaryOf(record);
  // With one field set there must be exactly one entry, so a value written under a second key
  // fails here. The check is fatal because the lookup below needs the key.
  ASSERT_EQ(form.size(), 1u);
  EXPECT_EQ(form.at(row.key), sample(row));

  auto copy = VFPerUserState::initWithDictionaryRepresentation(Value::dictionary(form));
  ASSERT_NE(copy, nullptr);
  // Rows without dictLoad are in the form but are passed over on loading, so the copy keeps its
  // fresh value.
  EXPECT_EQ(row.get(*copy), row.dictLoad ? sample(row) : fresh(row));
}

TEST_P(DictionaryRowTest, EntryOfAnotherTypeIsIgnored) {
  const Row& row = GetParam();
  VFPerUserState record;
  // The field starts with a value that differs from its default, so a load that reset it on a bad
  // entry would be caught, not only one that converted the entry.
  row.set(record, sample(row));
  std::vector<Value> wrong = wrongTyped(row);
  if (row.type == Type::Boolean) {
    // A boolean key takes any value with a boolean reading (numbers too), so
    // only values without one are wrong here.
    wrong = {Value::string("false"), Value::array({}), Value::date({0})};
  }
  for (const Value& entry : wrong) {
    SCOPED_TRACE(vfhost::plist::toXML(entry).value_or(""));
    record.loadFromDictionary(Value::dictionary({{row.key, entry}}));
    EXPECT_EQ(row.get(record), sample(row));
  }
}

INSTANTIATE_TEST_SUITE_P(AllKeys, DictionaryRowTest, ::testing::ValuesIn(kRows), rowName);

TEST(PerUserStateDictionary, FreshRecordGivesAnEmptyDictionaryAndNullGivesAFreshRecord) {
  VFPerUserState record;
  EXPECT_TRUE(dictionaryOf(record).empty());

  // Null and the string fail the dictionary check and apply nothing. The empty dictionary passes
  // it, and then no key is found.
  for (const Value& input : {Value(), Value::string("not a dictionary"), Value::dictionary({})}) {
    auto made = VFPerUserState::initWithDictionaryRepresentation(input);
    ASSERT_NE(made, nullptr);
    EXPECT_TRUE(dictionaryOf(*made).empty());
  }
}

TEST(PerUserStateDictionary, RoundTripKeepsEveryFieldButTheCacheCleanupPair) {
  VFPerUserState record;
  for (const Row& row : kRows) row.set(record, sample(row));
  Value form = record.dictionaryRepresentation();
  // The 22 setup keys and the two managed switches make 24. The low-disk settings are not set
  // here, so they add no entry.
  EXPECT_EQ(form.asDictionary()->size(), 24u);

  auto copy = VFPerUserState::initWithDictionaryRepresentation(form);
  ASSERT_NE(copy, nullptr);
  // Each call must make a record of its own. The first is still alive during the comparison, so
  // the two addresses can be equal only if the record is shared.
  EXPECT_NE(copy.get(), VFPerUserState::initWithDictionaryRepresentation(form).get());
  Value::Dictionary expected = *form.asDictionary();
  expected.erase("LastCacheCleanupProductVersion");
  expected.erase("LastCacheCleanupStillRunning");
  EXPECT_EQ(dictionaryOf(*copy), expected);
}

TEST(PerUserStateDictionary, BooleanEntriesUseTheirBooleanReadingAndAbsenceKeepsTheField) {
  struct Case {
    const char* name;
    Value entry;  // null: no entry
    bool expected;
  };
  const Case cases[] = {
      {"absent", Value(), true},
      {"false", Value::boolean(false), false},
      {"zero", Value::integer(0), false},
      {"real zero", Value::real(0.0), false},
      {"true", Value::boolean(true), true},
      {"number", Value::integer(-3), true},
      {"past INT64_MAX", Value::unsignedInteger(std::uint64_t{1} << 63), true},
      {"2^64-1", Value::unsignedInteger(UINT64_MAX), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    VFPerUserState record;
    // Starting from true tells the cases apart: an absent entry leaves true, while a false or zero
    // entry must overwrite it.
    record.setDidSeeCloudSetup(true);
    record.setLastCacheCleanupStillRunning(false);
    // The cleanup pair goes along in each case, with values unlike the record's, to show that
    // loading passes over it whatever else the dictionary holds.
    Value::Dictionary entries{{"LastCacheCleanupStillRunning", Value::boolean(true)},
                              {"LastCacheCleanupProductVersion", Value::string("4.12")}};
    // A null value stands for no entry, so the key is left out altogether.
    if (c.entry) entries.emplace("DidSeeCloudSetup", c.entry);
    record.loadFromDictionary(Value::dictionary(entries));
    EXPECT_EQ(record.didSeeCloudSetup(), c.expected);
    EXPECT_FALSE(record.lastCacheCleanupStillRunning());
    EXPECT_EQ(record.lastCacheCleanupProductVersion(), std::nullopt);
  }
}

TEST(PerUserStateDictionary, ArrayElementsPastINT64MAXShowAsThemselves) {
  // The two ends of the integer range. The unsigned maximum would turn into -1 if an element were
  // squeezed into a signed 64-bit integer on the way.
  const Value::Array ids{Value::unsignedInteger(UINT64_MAX), Value::integer(INT64_MIN)};
  auto record = VFPerUserState::initWithDictionaryRepresentation(
      Value::dictionary({{"FDEENCVUUIDs", Value::array(ids)}}));
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(dictionaryOf(*record).at("FDEENCVUUIDs"), Value::array(ids));
  EXPECT_NE(vfhost::plist::toXML(record->dictionaryRepresentation())
                .value_or("")
                .find("<integer>18446744073709551615</integer>"),
            std::string::npos);
}

TEST(PerUserStateDictionary, LoadIsReportedFieldByFieldToWatchers) {
  VFPerUserState record;
  std::vector<std::string> told;
  for (const char* property : {"previousSystemVersion", "isNewUserAccount", "skipMurmoSetup",
                               "lastCacheCleanupStillRunning"}) {
    record.addObserver(property, [&](const VFPerUserState&, std::string_view name) {
      // The name is copied into a string because the view points into a list that didChange()
      // drops once the watchers have run.
      told.emplace_back(name);
    });
  }
  record.loadFromDictionary(Value::dictionary({{"PreviousSystemVersion", Value::string("0.1")},
                                               {"SkipMurmoSetup", Value::boolean(true)},
                                               {"LastCacheCleanupStillRunning",
                                                Value::boolean(true)}}));
  // One set of the version tells two watchers, its own and that of the derived property, in the
  // order they were registered. The cleanup entry is true in the input, yet its watcher hears
  // nothing because the setter is not called.
  EXPECT_THAT(told, ElementsAre("previousSystemVersion", "isNewUserAccount", "skipMurmoSetup"));
}

// The low-disk settings are in the form when set, and load from it only as
// integers within int64.
TEST(PerUserStateDictionary, IntegerSettingsAreEntriesWhenSetAndLoadOnlyAsIntegers) {
  VFPerUserState record;
  record.setLowDiskFreePercent(7);
  const Value::Dictionary form = dictionaryOf(record);
  EXPECT_EQ(form.at("LowDiskFreePercent"), Value::integer(7));
  EXPECT_FALSE(form.contains("LowDiskFreeBytes"));
  // The three entries take different paths: -30 is an integer and loads, the text "1" is not
  // converted, and the unsigned maximum does not fit in int64, so it is ignored.
  auto loaded = VFPerUserState::initWithDictionaryRepresentation(
      Value::dictionary({{"LowDiskKeepMinutes", Value::integer(-30)},
                         {"LowDiskFreeBytes", Value::string("1")},
                         {"LowDiskFreePercent", Value::unsignedInteger(UINT64_MAX)}}));
  ASSERT_NE(loaded, nullptr);
  // The negative number is kept because the record checks no range; that is left to the code that
  // uses the setting.
  EXPECT_EQ(loaded->lowDiskKeepMinutes(), -30);
  EXPECT_EQ(loaded->lowDiskFreeBytes(), std::nullopt);
  EXPECT_EQ(loaded->lowDiskFreePercent(), std::nullopt);
}

// ---------------------------------------------------------------------------
// Version helpers.

TEST(PerUserStateVersions, IsNewUserAccount) {
  // The rule is text, not number: "0." and "0.9" match the prefix, while "00" and "05" are neither
  // "0" nor begin with "0.", though their numeric value starts at zero.
  const std::pair<std::optional<std::string>, bool> cases[] = {
      {std::nullopt, true}, {"", true},      {"0", true},     {"0.", true},  {"0.9", true},
      {"00", false},        {"05", false},   {"4.12.3", false}, {"0a", false}, {".0", false},
  };
  VFPerUserState record;
  for (const auto& [version, expected] : cases) {
    record.setPreviousSystemVersion(version);
    EXPECT_EQ(record.isNewUserAccount(), expected) << version.value_or("null");
  }
}

TEST(PerUserStateVersions, CompareSystemVersion) {
  struct Case {
    S first, with;
    std::int64_t expected;
  };
  // Null is settled before any splitting, which is why it sorts below even an empty text. In
  // "4..1" the second component is present but empty and sorts below "0". The last pair is 2^64
  // against 2^64 - 1; the first does not fit in 64 bits, so the digits have to be compared without
  // converting to such an integer.
  const Case cases[] = {
      {std::nullopt, std::nullopt, 0},
      {std::nullopt, "", -1},
      {"", std::nullopt, 1},
      {"", "", 0},
      {"4", "4", 0},
      {"4.12", "4.12", 0},
      {"4.12", "4.9", 1},
      {"4.9", "4.12", -1},
      {"4.12", "4.12.0", -1},
      {"4.12.0", "4.12", 1},
      {"4.12.1.2", "4.12.1.7", 0},
      {"4.12.1", "4.12.1.7", 0},  // the fourth component never counts
      {"5", "4.99.99", 1},
      {"4..1", "4.0.1", -1},      // an empty component is the smallest text
      {"4.12", "4.012", 0},       // by numeric value
      {"4.12b", "4.12a", 1},
      {"", "0", -1},
      {"18446744073709551616", "18446744073709551615", 1},
  };
  // The comparison reads no field, so one fresh record serves all the cases.
  VFPerUserState record;
  for (const Case& c : cases) {
    EXPECT_EQ(record._compareSystemVersion(c.first, c.with), c.expected)
        << c.first.value_or("null") << " vs " << c.with.value_or("null");
  }
}

TEST(PerUserStateVersions, SetPreviousSystemVersionWithBuildSetsBothInOrder) {
  VFPerUserState record;
  std::vector<std::string> told;
  for (const char* property : {"previousSystemVersion", "previousBuildVersion"}) {
    record.addObserver(property, [&](const VFPerUserState&, std::string_view name) {
      told.emplace_back(name);
    });
  }
  record.setPreviousSystemVersion("4.12", "21A5");
  EXPECT_EQ(record.previousSystemVersion(), S("4.12"));
  EXPECT_EQ(record.previousBuildVersion(), S("21A5"));
  // Two arguments pick the overload that sets both. Setting null is reported like any other set,
  // which gives the last two names in the list below.
  record.setPreviousSystemVersion(std::nullopt, std::nullopt);
  EXPECT_EQ(record.previousSystemVersion(), std::nullopt);
  EXPECT_EQ(record.previousBuildVersion(), std::nullopt);
  EXPECT_THAT(told, ElementsAre("previousSystemVersion", "previousBuildVersion",
                                "previousSystemVersion", "previousBuildVersion"));
}

// ---------------------------------------------------------------------------
// Clearing, against the real preferences files.

TEST_F(StateTest, ClearBlanksTheVersionsAndSevenBooleansAndStores) {
  VFPerUserState record;
  for (const Row& row : kRows) row.set(record, sample(row));
  Tally tally;
  // Registered after the samples are set, so the tally counts only what the clear itself reports.
  record.addObserver("isNewUserAccount", tally.watcher());
  record._clearPreferences();

  Value::Dictionary expected;
  for (const Row& row : kRows) {
    if (!row.cleared) {
      expected.emplace(row.key, sample(row));  // the six untouched booleans, all true here
    } else if (row.type == Type::String) {
      expected.emplace(row.key, Value::string(""));
    } else if (row.type == Type::Array) {
      expected.emplace(row.key, Value::array({}));
    }
  }
  EXPECT_EQ(dictionaryOf(record), expected);
  // The 24 rows less the seven cleared booleans: ten blank strings, one empty array and six
  // booleans still true.
  EXPECT_EQ(expected.size(), 17u);
  EXPECT_TRUE(record.isNewUserAccount());
  // The clear sets previousSystemVersion once, so the derived property is reported once. Blanking
  // the other fields must not add a call.
  EXPECT_EQ(tally.calls["isNewUserAccount"], 1);

  // Stored: the blanks and every boolean of the setup domain, but never the
  // managed switches.
  Value::Dictionary stored = readSetup();
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.key);
    if (!row.setupDomain) {
      EXPECT_EQ(stored.count(row.key), 0u);
    } else {
      ASSERT_EQ(stored.count(row.key), 1u);
      // The file differs from the dictionary form in that a cleared boolean is stored as an
      // explicit false. Its expected value therefore comes from the row, not from the map above,
      // which has no entry for it.
      EXPECT_EQ(stored.at(row.key), row.type == Type::Boolean
                                        ? Value::boolean(!row.cleared)
                                        : expected.at(row.key));
    }
  }
}

}  // namespace
}  // namespace vfstate::testing
