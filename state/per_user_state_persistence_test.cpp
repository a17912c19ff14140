// SPDX-License-Identifier: MIT
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <latch>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "host/prefs/preferences.h"
#include "state/per_user_state.h"
#include "state/per_user_state_test_support.h"
#include "support/log_manager.h"
#include "support/log_test_support.h"

namespace vfstate::testing {
namespace {

using ::testing::ElementsAre;

// ---------------------------------------------------------------------------
// The key table, row by row, against the real preferences files.

class KeyRowTest : public StateTest, public ::testing::WithParamInterface<Row> {};

// The record here is not loaded first, so the set value has to reach the file through the store
// alone. For a managed switch the store must still report success while leaving the key out of the
// setup domain and creating neither of the two managed files.
TEST_P(KeyRowTest, StoreWritesTheKeyWithItsOwnTypeOrNothingForAManagedSwitch) {
  const Row& row = GetParam();
  VFPerUserState record;
  row.set(record, sample(row));
  ASSERT_TRUE(record.writeToDefaults());

  Value::Dictionary stored = readSetup();
  if (row.setupDomain) {
    // This has to be an ASSERT: at() on the next line throws when the key is missing, which would
    // hide the plain count failure.
    ASSERT_EQ(stored.count(row.key), 1u);
    EXPECT_EQ(stored.at(row.key), sample(row));
  } else {
    EXPECT_EQ(stored.count(row.key), 0u);
    EXPECT_FALSE(std::filesystem::exists(managedFile()));
    EXPECT_FALSE(std::filesystem::exists(userManagedFile()));
  }
}

TEST_P(KeyRowTest, UserLoadReadsTheSetupKeyAndIgnoresItForAManagedSwitch) {
  const Row& row = GetParam();
  writeSetup({{row.key, sample(row)}});
  VFPerUserState record;
  record.loadFromUserDefaults();
  EXPECT_EQ(row.get(record), row.setupDomain ? sample(row) : fresh(row));
}

// No setup file is written, and the field is first set to its sample so that a load which merely
// skipped missing keys would be caught. The rows include the managed switches, so with no managed
// domain present a user load has to put those back to their defaults too.
TEST_P(KeyRowTest, UserLoadOfAnEmptyDomainResetsEveryField) {
  const Row& row = GetParam();
  VFPerUserState record;
  row.set(record, sample(row));
  record.loadFromUserDefaults();
  EXPECT_EQ(row.get(record), fresh(row));
}

TEST_P(KeyRowTest, ManagedLoadReadsOnlyTheTwoSwitches) {
  const Row& row = GetParam();
  // The key goes into the managed domain for both kinds of row. A setup key placed there must have
  // no effect on the managed load, so an administrator's file cannot preset such a field.
  writeManaged({{row.key, sample(row)}});
  VFPerUserState record;
  record.loadManagedUserDefaults();
  EXPECT_EQ(row.get(record), row.setupDomain ? fresh(row) : sample(row));
}

TEST_P(KeyRowTest, WrongTypedValueLoadsAsDefaultAndStaysUntilTheRecordChangesIt) {
  const Row& row = GetParam();
  if (!row.setupDomain) {
    // A managed switch reads false from a value with no boolean reading.
    for (const Value& wrong : {Value::string("true"), Value::array({Value::boolean(true)})}) {
      writeManaged({{row.key, wrong}});
      VFPerUserState record;
      // Setting the sample first tells "reads as the default" apart from "left untouched": a load
      // that skipped the bad value would leave the sample in place and fail.
      row.set(record, sample(row));
      record.loadManagedUserDefaults();
      EXPECT_EQ(row.get(record), fresh(row)) << vfhost::plist::toXML(wrong).value_or("");
    }
    return;
  }
  // One record goes through both halves. After the load it holds the default while the file holds
  // the wrong type, and the first store must not take that difference for a change. Only the later
  // set counts as one, and the second store then replaces the value with the right type.
  for (const Value& wrong : wrongTyped(row)) {
    SCOPED_TRACE(vfhost::plist::toXML(wrong).value_or(""));
    writeSetup({{row.key, wrong}});
    VFPerUserState record;
    record.loadFromUserDefaults();
    EXPECT_EQ(row.get(record), fresh(row));

    // No conversion either way, and nothing the record did not change is
    // written: the stored value stays as it is.
    ASSERT_TRUE(record.writeToDefaults());
    EXPECT_EQ(readSetup().at(row.key), wrong);

    row.set(record, sample(row));
    ASSERT_TRUE(record.writeToDefaults());
    EXPECT_EQ(readSetup().at(row.key), sample(row));
  }
}

// The public view of the table types each key in the one domain whose load
// reads it, with the value a fresh record holds as its default.
TEST_P(KeyRowTest, StoredKeyTypesTheKeyInTheDomainThatReadsIt) {
  const Row& row = GetParam();
  const char* reading = row.setupDomain ? VFPerUserState::kDomain : VFPerUserState::kManagedDomain;
  const char* other = row.setupDomain ? VFPerUserState::kManagedDomain : VFPerUserState::kDomain;
  const VFPerUserState::KeyInfo* info = VFPerUserState::storedKey(reading, row.key);
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(info->key, row.key);
  using KeyType = VFPerUserState::KeyType;
  // Any row type other than String or Boolean is compared with Array here, so a new type in the
  // row table needs a branch of its own.
  EXPECT_EQ(info->type, row.type == Type::String    ? KeyType::String
                        : row.type == Type::Boolean ? KeyType::Boolean
                                                    : KeyType::Array);
  EXPECT_EQ(info->userLoad, row.setupDomain);
  EXPECT_EQ(info->managedLoad, !row.setupDomain);
  // This asks for the default by type alone, which is enough for the rows. The integer settings
  // are asked by their whole KeyInfo in the next test, because their defaults differ from key to
  // key although their type is the same.
  EXPECT_EQ(VFPerUserState::defaultValue(info->type), fresh(row));
  EXPECT_EQ(VFPerUserState::storedKey(other, row.key), nullptr);
  EXPECT_EQ(VFPerUserState::storedKey("com.example.Other", row.key), nullptr);
}

// The low-disk settings, beside the rows above: integers read from both
// domains, with the defaults their reader uses.
constexpr std::pair<const char*, std::optional<std::int64_t>> kSettings[] = {
    {"LowDiskFreePercent", 5}, {"LowDiskFreeBytes", std::nullopt}, {"LowDiskKeepMinutes", 60}};

TEST(StoredKeys, HoldEveryRowOnceAndNoOtherKey) {
  // The two size checks work as a pair. If one key were listed twice and another left out, the
  // list would still have the right length, but the set would come out one short.
  EXPECT_EQ(VFPerUserState::storedKeys().size(), std::size(kRows) + std::size(kSettings));
  std::set<std::string_view> keys;
  for (const VFPerUserState::KeyInfo& info : VFPerUserState::storedKeys()) keys.insert(info.key);
  EXPECT_EQ(keys.size(), std::size(kRows) + std::size(kSettings));
  for (const auto& [key, fallback] : kSettings) {
    SCOPED_TRACE(key);
    for (const char* domain : {VFPerUserState::kDomain, VFPerUserState::kManagedDomain}) {
      const VFPerUserState::KeyInfo* info = VFPerUserState::storedKey(domain, key);
      ASSERT_NE(info, nullptr) << domain;
      EXPECT_EQ(info->type, VFPerUserState::KeyType::Integer);
      // A setting without a fallback must give a null Value, not zero: LowDiskFreeBytes has no
      // default, while LowDiskFreePercent gives 5.
      EXPECT_EQ(VFPerUserState::defaultValue(*info), fallback ? Value::integer(*fallback) : Value());
    }
  }
  // The lookup is exact: a lower-case first letter is a different key, and the empty name matches
  // nothing.
  EXPECT_EQ(VFPerUserState::storedKey(VFPerUserState::kDomain, "didSeeCloudSetup"), nullptr);
  EXPECT_EQ(VFPerUserState::storedKey(VFPerUserState::kDomain, ""), nullptr);
}

// Each KeyRowTest case runs once per row, so a key added to kRows is covered without further code
// here. GoogleTest needs rowName to give every row a distinct name.
INSTANTIATE_TEST_SUITE_P(AllKeys, KeyRowTest, ::testing::ValuesIn(kRows), rowName);

// ---------------------------------------------------------------------------
// The store.

TEST_F(StateTest, FreshRecordStoresExactlyTheElevenBooleansAllFalse) {
  // This record was never loaded, so it has no earlier values to compare with and stores its
  // booleans even though they are all false. Its strings and arrays are null and are left out.
  // Comparing the whole dictionary makes a twelfth key fail as well as a missing one.
  VFPerUserState record;
  ASSERT_TRUE(record.writeToDefaults());
  Value::Dictionary expected;
  for (const char* key : {"DidSeeCloudSetup", "DidSeeRidgelSetup", "DidSeeOstrelPaySetup",
                          "DidSeeAvatarSetup", "DidSeeMurmoSetup", "DidSeeCloudDiagnostics",
                          "DidSeeSyncSetup", "DidSeeSyncSetup2",
                          "DidSeeSkyvelLoginForStorageServices", "SkipFirstLoginOptimization",
                          "LastCacheCleanupStillRunning"})
    expected.emplace(key, Value::boolean(false));
  EXPECT_EQ(readSetup(), expected);
}

// Numbers past INT64_MAX are values like any other: the domain that holds
// them loads and is stored back whole, not set aside as unreadable.
TEST_F(StateTest, IntegersPastTheSignedRangeAreLoadedAndKept) {
  // The value is 9223372036854775852, which is 45 past INT64_MAX. The shift is done on a uint64_t
  // because shifting a plain int by 63 is undefined.
  const Value big = Value::unsignedInteger((std::uint64_t{1} << 63) + 44);
  const Value top = Value::unsignedInteger(UINT64_MAX);
  // The large numbers sit in three places that take different paths: inside an array field, under
  // a boolean key, and under a key the record does not know.
  writeSetup({{"PreviousSystemVersion", Value::string("4.12")},
              {"FDEENCVUUIDs", Value::array({big, top})},
              {"DidSeeCloudSetup", top},
              {"OtherComponentsKey", big}});
  VFPerUserState record;
  record.loadFromUserDefaults();
  EXPECT_EQ(record.previousSystemVersion(), std::optional<std::string>("4.12"));
  EXPECT_EQ(record.FDEUpsellENCVUUIDs(), std::optional<Value::Array>(Value::Array{big, top}));
  EXPECT_FALSE(record.didSeeCloudSetup());  // a number under a boolean key reads false
  ASSERT_TRUE(record.writeToDefaults());

  Value::Dictionary stored = readSetup();
  EXPECT_EQ(stored.at("OtherComponentsKey"), big);
  EXPECT_EQ(stored.at("FDEENCVUUIDs"), Value::array({big, top}));
  EXPECT_EQ(stored.at("DidSeeCloudSetup"), top);  // unchanged by the record: left as it was
  EXPECT_FALSE(std::filesystem::exists(setupFile() + ".bad"));
}

TEST_F(StateTest, NullKeepsTheStoredValueWhileEmptyValuesReplaceIt) {
  writeSetup({{"PreviousSystemVersion", Value::string("4.12")},
              {"PreviousBuildVersion", Value::string("21A1")},
              {"FDEENCVUUIDs", Value::array({Value::string("u-1")})},
              {"OtherComponentsKey", Value::integer(5)}});
  VFPerUserState record;
  // An empty string and an empty array are values, unlike std::nullopt, so they replace what is
  // stored. PreviousSystemVersion is not set and stays null in this record, which is why "4.12"
  // survives.
  record.setPreviousBuildVersion(std::string());
  record.setFDEUpsellENCVUUIDs(Value::Array{});
  ASSERT_TRUE(record.writeToDefaults());

  Value::Dictionary stored = readSetup();
  EXPECT_EQ(stored.at("PreviousSystemVersion"), Value::string("4.12"));
  EXPECT_EQ(stored.at("PreviousBuildVersion"), Value::string(""));
  EXPECT_EQ(stored.at("FDEENCVUUIDs"), Value::array({}));
  EXPECT_EQ(stored.at("OtherComponentsKey"), Value::integer(5));

  // A second record shows that the empty values come back as empty and not as null; the first one
  // would merely repeat what it was given.
  VFPerUserState reloaded;
  reloaded.loadFromUserDefaults();
  EXPECT_EQ(reloaded.previousBuildVersion(), std::optional<std::string>(""));
  EXPECT_EQ(reloaded.FDEUpsellENCVUUIDs(), std::optional<Value::Array>(Value::Array{}));
}

TEST_F(StateTest, NeitherSettersNorDestructionStoreAnything) {
  {
    // The inner block ends the record's life before the check below, so a store made by the
    // destructor would be seen. Even the preferences folder must not have been created.
    auto record = std::make_shared<VFPerUserState>();
    for (const Row& row : kRows) row.set(*record, sample(row));
    record->setPreviousSystemVersion(std::nullopt);
    EXPECT_EQ(record->previousSystemVersion(), std::nullopt);
  }
  EXPECT_FALSE(std::filesystem::exists(preferencesFolder()));
}

using vfsupport::testing::RecordingHandle;

TEST_F(StateTest, StoreLogsAndReportsTheSynchronize) {
  auto manager = VFLogManager::sharedManager();
  // The log manager is shared by the whole test program, so its handle is put back at the end. The
  // checks in between are EXPECTs because a failing ASSERT would return early and leave the
  // recording handle in place for later tests.
  auto previous = manager->connObj();
  auto handle = std::make_shared<RecordingHandle>();
  manager->setConnObj(handle);

  VFPerUserState record;
  record.setLastCacheCleanupStillRunning(true);
  EXPECT_TRUE(record.writeToDefaults());
  EXPECT_EQ(readSetup().at("LastCacheCleanupStillRunning"), Value::boolean(true));

  // A file where the configuration folder should be: the store fails, the
  // record is unchanged, and the line is logged all the same.
  std::filesystem::remove_all(home_ + "/.config");
  std::ofstream(home_ + "/.config") << "not a folder";
  record.setDidSeeCloudSetup(true);
  EXPECT_FALSE(record.writeToDefaults());
  EXPECT_TRUE(record.didSeeCloudSetup());
  EXPECT_TRUE(record.lastCacheCleanupStillRunning());

  manager->setConnObj(previous);
  EXPECT_THAT(handle->texts(), ElementsAre("Writing per-user state", "Writing per-user state"));
}

// A setting is the managed domain's managed integer over the setup domain's
// integer; any other value on either side is not used (and said once), and
// the record never writes a setting back.
TEST_F(StateTest, LowDiskSettingsTakeTheManagedIntegerOverTheUsersAndAreNeverStored) {
  struct Case {
    const char* name;
    // A null Value means the key is not written to that domain at all.
    Value user, managed;
    std::optional<std::int64_t> expected;
    std::size_t lines;  // "not an integer" lines logged
  };
  // The managed value wins only when it is an integer: with 7 for the user and the string "3"
  // managed, the result is 7 and one line is logged. Nothing is converted or rounded, so 7.5 gives
  // no value instead of 7, and the string "7" gives none either.
  const Case cases[] = {
      {"neither", Value(), Value(), std::nullopt, 0},
      {"user", Value::integer(7), Value(), 7, 0},
      {"managed wins", Value::integer(7), Value::integer(3), 3, 0},
      {"negative kept for the trigger to refuse", Value::integer(-1), Value(), -1, 0},
      {"mistyped managed falls back", Value::integer(7), Value::string("3"), 7, 1},
      {"mistyped user", Value::string("7"), Value(), std::nullopt, 1},
      {"real", Value::real(7.5), Value(), std::nullopt, 1},
      {"past INT64_MAX", Value::unsignedInteger(UINT64_MAX), Value(), std::nullopt, 1},
  };
  auto manager = VFLogManager::sharedManager();
  auto previous = manager->connObj();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // All cases share one home and root, so both domains are cleared on each pass. Otherwise the
    // managed 3 of the "managed wins" case would still be there for the negative case and give 3
    // instead of -1.
    std::filesystem::remove_all(preferencesFolder());
    std::filesystem::remove_all(root_ + "/etc/ambrel/managed");
    // The boolean is stored as true so that setting it to false later is a real change from the
    // load. That gives the store something to write, and shows that the setting was skipped on its
    // own and not because the whole store did nothing.
    Value::Dictionary user{{"DidSeeCloudSetup", Value::boolean(true)}};
    if (!c.user.isNull()) user.emplace("LowDiskFreePercent", c.user);
    writeSetup(user);
    if (!c.managed.isNull()) writeManaged({{"LowDiskFreePercent", c.managed}});
    auto handle = std::make_shared<RecordingHandle>();
    manager->setConnObj(handle);
    VFPerUserState record;
    record.loadFromUserDefaults();
    // The handle goes back straight after the load, so the recorded lines come from the load
    // alone, and the ASSERT further down can return early without leaving it installed.
    manager->setConnObj(previous);
    EXPECT_EQ(record.lowDiskFreePercent(), c.expected);
    EXPECT_EQ(record.lowDiskFreeBytes(), std::nullopt);
    const std::vector<std::string> lines = handle->texts();
    // Only the start and end of the line are matched, leaving the text between them free. count_if
    // returns a signed count, hence the cast of the expected number.
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& line) {
                              return line.starts_with("LowDiskFreePercent in ") &&
                                     line.ends_with(" is not an integer; it is not used");
                            }),
              static_cast<std::ptrdiff_t>(c.lines));

    record.setLowDiskFreePercent(42);
    record.setDidSeeCloudSetup(false);
    ASSERT_TRUE(record.writeToDefaults());
    const Value::Dictionary stored = readSetup();
    EXPECT_EQ(stored.at("DidSeeCloudSetup"), Value::boolean(false));
    // Whatever the user's file held must still be there, mistyped values included: the string "7"
    // stays "7" and 42 appears nowhere. A missing key is turned into a null Value so that it
    // compares equal to the cases without a user value.
    EXPECT_EQ(stored.contains("LowDiskFreePercent") ? stored.at("LowDiskFreePercent") : Value(), c.user);
  }
}

TEST_F(StateTest, CorruptDomainLoadsDefaultsAndIsKeptAsideWhenStored) {
  std::filesystem::create_directories(preferencesFolder());
  // The text breaks off inside an element, so the file cannot be parsed as a property list.
  const std::string garbage = "<?xml version=\"1.0\"?><plist><dict><key>PreviousSystem";
  std::ofstream(setupFile(), std::ios::binary) << garbage;

  VFPerUserState record;
  // Set before the load to show that an unreadable domain resets the record instead of leaving its
  // old fields standing.
  record.setDidSeeMurmoSetup(true);
  record.loadFromUserDefaults();
  EXPECT_FALSE(record.didSeeMurmoSetup());
  EXPECT_EQ(record.previousSystemVersion(), std::nullopt);

  record.setPreviousSystemVersion("4.12");
  ASSERT_TRUE(record.writeToDefaults());
  EXPECT_EQ(readSetup().at("PreviousSystemVersion"), Value::string("4.12"));
  // The broken bytes must be moved aside unchanged, so whatever could still be recovered from them
  // is not lost when the new file takes their place.
  EXPECT_EQ(readText(setupFile() + ".bad"), garbage);
}

TEST_F(StateTest, NoManagedDomainLoadsBothSwitchesFalse) {
  VFPerUserState record;
  record.setSkipSkyvelSetup(true);
  record.setSkipMurmoSetup(true);
  record.loadManagedUserDefaults();
  EXPECT_FALSE(record.skipSkyvelSetup());
  EXPECT_FALSE(record.skipMurmoSetup());
}

// ---------------------------------------------------------------------------
// The shared record, each case in a process of its own.

class SharedRecordTest : public StateTest {
 protected:
  // A setup domain and a managed domain with values that show which loads ran.
  void writeMarkedDomains() {
    writeSetup({{"PreviousSystemVersion", Value::string("4.12")},
                {"DidSeeCloudSetup", Value::boolean(true)}});
    // One switch is a boolean and the other the integer 1, and both must read true. The managed
    // switches accept a number here, whereas a number under a boolean key of the setup domain
    // reads false.
    writeManaged({{"SkipSkyvelSetup", Value::boolean(true)},
                  {"SkipMurmoSetup", Value::integer(1)}});
  }
};

// Turns the marked fields into one line of text, which a child process can hand back to the test
// for comparison. A null version prints as "null" and the booleans as 0 or 1.
std::string summary(const VFPerUserState& record) {
  std::ostringstream out;
  out << "psv=" << record.previousSystemVersion().value_or("null")
      << " cloud=" << record.didSeeCloudSetup() << " skyvel=" << record.skipSkyvelSetup()
      << " murmo=" << record.skipMurmoSetup();
  return out.str();
}

struct UidCase {
  const char* name;
  uid_t uid;  // 0 and 248 need root to become; kOrdinaryUid means "any ordinary user"
  bool managedOnly;
};

// GoogleTest finds this by argument lookup and prints the case's name in failures instead of the
// raw bytes of the struct.
void PrintTo(const UidCase& c, std::ostream* out) { *out << c.name; }

class SharedRecordUidTest : public SharedRecordTest,
                            public ::testing::WithParamInterface<UidCase> {};

TEST_P(SharedRecordUidTest, LoadsTheSetupDomainOnlyForOrdinaryUsers) {
  const UidCase& c = GetParam();
  if (c.uid != kOrdinaryUid && ::getuid() != 0)
    GTEST_SKIP() << "needs root to run as uid " << c.uid;
  writeMarkedDomains();
  std::string home = home_;
  // A child process is needed because the shared record is made once per process, and because a
  // uid given up by the test program could not be taken back for the following cases.
  auto out = inChild([&] {
    // Uid 0 needs no switch: the skip above has already made sure that the test runs as root in
    // that case.
    bool ok = c.uid == kOrdinaryUid ? becomeOrdinaryUser(home)
                                    : (c.uid == 0 || becomeUser(c.uid, home));
    if (!ok) ::_exit(2);
    // The rule that the load followed, as the record's other users ask it.
    const char* rule = VFPerUserState::loadsFromUserDefaults() ? "loads|" : "managed only|";
    return rule + summary(*VFPerUserState::currentPerUserState());
  });
  ASSERT_TRUE(out.has_value());
  // The text before the first bar is the rule and the rest is the summary. For root, "managed
  // only|psv=null ..." has its bar at index 12, so substr(0, 12) gives "managed only".
  const std::size_t bar = out->find('|');
  ASSERT_NE(bar, std::string::npos) << *out;
  EXPECT_EQ(out->substr(0, bar), c.managedOnly ? "managed only" : "loads");
  EXPECT_EQ(out->substr(bar + 1), c.managedOnly ? "psv=null cloud=0 skyvel=1 murmo=1"
                                                : "psv=4.12 cloud=1 skyvel=1 murmo=1");
}

// This also runs the TEST_P declared below it, since GoogleTest pairs suites with their parameters
// after all of them are registered.
INSTANTIATE_TEST_SUITE_P(Uids, SharedRecordUidTest,
                         ::testing::Values(UidCase{"Root", 0, true}, UidCase{"Uid248", 248, true},
                                           UidCase{"OrdinaryUser", kOrdinaryUid, false}),
                         [](const ::testing::TestParamInfo<UidCase>& row) {
                           return std::string(row.param.name);
                         });

// What a run stores: the running flag and the version it cleaned for. Keys
// another component stored, before the record was made or after, stay.
TEST_P(SharedRecordUidTest, AStoreWritesOnlyWhatTheProcessChanged) {
  const UidCase& c = GetParam();
  if (c.uid != kOrdinaryUid && ::getuid() != 0)
    GTEST_SKIP() << "needs root to run as uid " << c.uid;
  writeMarkedDomains();
  std::string home = home_;
  std::string file = setupFile();
  auto out = inChild([&] {
    bool ok = c.uid == kOrdinaryUid ? becomeOrdinaryUser(home)
                                    : (c.uid == 0 || becomeUser(c.uid, home));
    if (!ok) ::_exit(2);
    auto record = VFPerUserState::currentPerUserState();
    // Another component stores meanwhile, as a process of its own would.
    vfhost::prefs::setValue("DidSeeSyncSetup", Value::boolean(true), VFPerUserState::kDomain);
    if (!vfhost::prefs::synchronize(VFPerUserState::kDomain)) ::_exit(4);
    record->setLastCacheCleanupStillRunning(true);
    record->setLastCacheCleanupProductVersion("12.4");
    if (!record->writeToDefaults()) ::_exit(5);
    // Set again to the value it already holds: still a change of this run's.
    record->setLastCacheCleanupStillRunning(true);
    // The record holds false already. If the setup domain was loaded, false is also what the load
    // gave, so nothing is written; in a managed-only process there was no such load to compare
    // with, so the set itself counts as a change.
    record->setDidSeeAvatarSetup(false);
    if (!record->writeToDefaults()) ::_exit(6);
    return std::string("stored");
  });
  ASSERT_TRUE(out.has_value());
  // For root and uid 248 the record holds no version and a false DidSeeCloudSetup, yet the stored
  // "4.12" and true must survive. A managed-only record must thus not write its untouched
  // booleans, unlike a record that was never loaded at all.
  Value::Dictionary expected{{"PreviousSystemVersion", Value::string("4.12")},
                             {"DidSeeCloudSetup", Value::boolean(true)},
                             {"DidSeeSyncSetup", Value::boolean(true)},
                             {"LastCacheCleanupStillRunning", Value::boolean(true)},
                             {"LastCacheCleanupProductVersion", Value::string("12.4")}};
  // A loaded record writes a key only when its value differs from the load.
  if (c.managedOnly) expected.emplace("DidSeeAvatarSetup", Value::boolean(false));
  EXPECT_EQ(readSetup(), expected);
}

TEST_F(SharedRecordTest, IsMadeOnceAndEveryConcurrentCallerSeesItLoaded) {
  writeMarkedDomains();
  std::string home = home_;
  auto out = inChild([&] {
    if (!becomeOrdinaryUser(home)) ::_exit(2);
    constexpr int kThreads = 32;
    // The latch holds the threads until all 32 have arrived, so that their first calls overlap as
    // closely as possible and race to make the record.
    std::latch start(kThreads);
    // Both vectors get their full size up front, so each thread writes an element of its own and
    // no lock is needed. Holding the pointers also keeps every record alive until the addresses
    // are compared, so a freed address cannot be reused and hide a second record.
    std::vector<std::shared_ptr<VFPerUserState>> seen(kThreads);
    std::vector<std::string> values(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
      // The index is captured by value because the loop goes on changing it while the threads run.
      threads.emplace_back([&, i] {
        start.arrive_and_wait();
        seen[i] = VFPerUserState::currentPerUserState();
        values[i] = summary(*seen[i]);
      });
    }
    for (auto& t : threads) t.join();
    std::set<VFPerUserState*> distinct;
    for (auto& s : seen) distinct.insert(s.get());
    std::set<std::string> distinctValues(values.begin(), values.end());
    std::string result = std::to_string(distinct.size()) + " records;";
    // A thread that saw the record half loaded would add a second summary here, so the expected
    // text holds one record and one set of values.
    for (const auto& v : distinctValues) result += " " + v;
    return result;
  });
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(*out, "1 records; psv=4.12 cloud=1 skyvel=1 murmo=1");
}

TEST_F(SharedRecordTest, IsNotReloadedByASecondCall) {
  writeMarkedDomains();
  std::string home = home_;
  std::string file = setupFile();
  auto out = inChild([&] {
    if (!becomeOrdinaryUser(home)) ::_exit(2);
    auto first = VFPerUserState::currentPerUserState();
    // Another process stores a new value meanwhile.
    if (!vfhost::plist::writeDictionaryFile(
            Value::dictionary({{"PreviousSystemVersion", Value::string("5.0")}}), file, 0600))
      ::_exit(4);
    auto second = VFPerUserState::currentPerUserState();
    std::string result = (first == second ? "same " : "other ") + summary(*second);
    // The explicit load does see the new file: the version becomes 5.0 and the missing boolean
    // falls back to 0. The switches stay 1 because the managed domain is still in place.
    second->loadFromUserDefaults();
    return result + " | " + summary(*second);
  });
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(*out,
            "same psv=4.12 cloud=1 skyvel=1 murmo=1 | psv=5.0 cloud=0 skyvel=1 murmo=1");
}

}  // namespace
}  // namespace vfstate::testing
