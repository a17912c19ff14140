// SPDX-License-Identifier: MIT
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "state/per_user_state.h"
#include "state/per_user_state_test_support.h"

namespace vfstate::testing {
namespace {

using ::testing::ElementsAre;

// Checks each row of kRows against fresh(): false for a boolean, a null value for a string or the
// array, so an unset string must read back as null and not as empty text.
TEST(PerUserStateRecord, FreshRecordHoldsOnlyDefaults) {
  VFPerUserState record;
  int booleans = 0, strings = 0, arrays = 0;
  for (const Row& row : kRows) {
    EXPECT_EQ(row.get(record), fresh(row)) << row.property;
    (row.type == Type::Boolean ? booleans : row.type == Type::String ? strings : arrays)++;
  }
  // These totals pin the table to 24 rows, so a row added to or taken from kRows needs its count
  // changed here too.
  EXPECT_EQ(booleans, 13);
  EXPECT_EQ(strings, 10);
  EXPECT_EQ(arrays, 1);
  // No previous system version is set yet, and that alone makes the account count as new.
  EXPECT_TRUE(record.isNewUserAccount());
}

TEST(PerUserStateRecord, EverySetterKeepsItsOwnValue) {
  VFPerUserState record;
  for (const Row& row : kRows) row.set(record, sample(row));
  // Read back only after every setter has run, so a setter that overwrote another field shows.
  // Each string sample ends in its row's key, which makes two strings sharing one field differ
  // from what is expected.
  for (const Row& row : kRows) EXPECT_EQ(row.get(record), sample(row)) << row.property;

  // Also the version strings and the array: neither the caller's text nor a
  // getter's result is shared with the record.
  std::string version = "4.12";
  record.setPreviousSystemVersion(version);
  version += ".9";
  auto got = record.previousSystemVersion();
  got->append("x");
  EXPECT_EQ(record.previousSystemVersion(), std::optional<std::string>("4.12"));

  Value::Array ids{Value::string("u-1")};
  record.setFDEUpsellENCVUUIDs(ids);
  ids.push_back(Value::string("u-2"));
  EXPECT_EQ(record.FDEUpsellENCVUUIDs()->size(), 1u);
}

// ---------------------------------------------------------------------------
// Watching.

class WatchRowTest : public ::testing::TestWithParam<Row> {};

// One tally watches all properties, and the whole map is compared, so a call for a wrong property
// adds an entry and fails the test. For previousSystemVersion the map holds two entries of 2, its
// own and that of isNewUserAccount.
TEST_P(WatchRowTest, EachSetterCallIsReportedToThatPropertysWatchersOnly) {
  const Row& row = GetParam();
  VFPerUserState record;
  Tally tally;
  for (const Row& other : kRows) record.addObserver(other.property, tally.watcher());
  record.addObserver("isNewUserAccount", tally.watcher());

  row.set(record, sample(row));
  row.set(record, sample(row));  // unchanged, reported all the same

  std::map<std::string, int> expected{{row.property, 2}};
  if (std::string_view(row.property) == "previousSystemVersion") expected["isNewUserAccount"] = 2;
  EXPECT_EQ(tally.calls, expected);
}

// rowName makes the key part of the test name, so keys must stay unique and free of punctuation,
// as GoogleTest requires of parameter names.
INSTANTIATE_TEST_SUITE_P(AllProperties, WatchRowTest, ::testing::ValuesIn(kRows), rowName);

TEST(PerUserStateWatching, DerivedPropertyFollowsItsDeclaredDependency) {
  EXPECT_EQ(VFPerUserState::keyPathsForValuesAffectingIsNewUserAccount(),
            std::set<std::string>{"previousSystemVersion"});

  VFPerUserState record;
  record.setPreviousSystemVersion("4.12");
  std::vector<bool> seen;
  // Added after the first set, so that "4.12" leaves nothing in seen.
  record.addObserver("isNewUserAccount", [&](const VFPerUserState& r, std::string_view name) {
    EXPECT_EQ(name, "isNewUserAccount");
    seen.push_back(r.isNewUserAccount());
  });
  record.setPreviousSystemVersion("0.0", "1A1");
  record.setPreviousBuildVersion("2B2");
  record.setPreviousSystemVersion(std::nullopt);
  record.setPreviousSystemVersion("4.12");
  // Four calls give three reports: "0.0" still counts as a new account, the build version alone
  // reports nothing, null gives true and "4.12" gives false.
  EXPECT_THAT(seen, ElementsAre(true, true, false));
}

TEST(PerUserStateWatching, RemovedWatcherIsNotToldAndWatchersMayUseTheRecord) {
  VFPerUserState record;
  int first = 0, second = 0;
  VFPerUserState::WatchToken token = record.addObserver(
      "didSeeCloudSetup", [&](const VFPerUserState&, std::string_view) { ++first; });
  EXPECT_NE(token, 0u);
  // This one removes itself and sets another property from within its call:
  // nothing is held locked while watchers run.
  VFPerUserState::WatchToken self = 0;
  // The watcher captures self by reference, because its token is known only once addObserver has
  // returned; no setter may run before that.
  self = record.addObserver("didSeeCloudSetup", [&](const VFPerUserState&, std::string_view) {
    ++second;
    record.removeObserver(self);
    record.setDidSeeSyncSetup(record.didSeeCloudSetup());
  });

  record.setDidSeeCloudSetup(true);
  record.removeObserver(token);
  record.removeObserver(token);  // unknown by now: ignored
  record.setDidSeeCloudSetup(false);
  EXPECT_EQ(first, 1);
  EXPECT_EQ(second, 1);
  // Set during the first call. The later change to false reaches neither watcher, so true remains.
  EXPECT_TRUE(record.didSeeSyncSetup());
}

// ---------------------------------------------------------------------------
// Atomic fields: a reader always gets one whole value that stays valid while
// writers keep replacing it (ASan catches a value freed under a reader).

TEST(PerUserStateRecord, ReadersGetWholeValuesWhileWritersReplaceThem) {
  VFPerUserState record;
  // Two lengths, both too long for a string's inline buffer, so each replacement involves heap
  // storage and a mixed value would match neither text.
  const std::string a(300, 'a');
  const std::string b(500, 'b');
  const Value::Array shortIds{Value::string(a)};
  const Value::Array longIds{Value::string(b), Value::string(b), Value::integer(3)};
  std::atomic<bool> stop{false};
  std::atomic<int> torn{0};

  std::vector<std::thread> threads;
  for (int w = 0; w < 2; ++w) {
    threads.emplace_back([&, w] {
      for (int i = 0; !stop; ++i) {
        // The writers start on opposite values: at i = 0 the first picks a and the second b.
        bool pick = (i + w) % 2 == 0;
        record.setLastSeenSyncProductVersion(pick ? a : b);
        record.setFDEUpsellENCVUUIDs(pick ? shortIds : longIds);
        record.setDidSeeAvatarSetup(pick);
      }
    });
  }
  for (int r = 0; r < 2; ++r) {
    threads.emplace_back([&] {
      for (int i = 0; i < 20000; ++i) {
        auto text = record.lastSeenSyncProductVersion();
        auto ids = record.FDEUpsellENCVUUIDs();
        // Null is accepted, since a reader may run before the first write. Text and array are
        // checked apart: each field is whole by itself, but the two may come from different
        // writes.
        if (text && *text != a && *text != b) ++torn;
        if (ids && *ids != shortIds && *ids != longIds) ++torn;
      }
    });
  }
  // Threads 2 and 3 are the readers. They are joined first because the writers loop until stop is
  // set; joining a writer before that would never return.
  threads[2].join();
  threads[3].join();
  stop = true;
  threads[0].join();
  threads[1].join();
  EXPECT_EQ(torn.load(), 0);
}

}  // namespace
}  // namespace vfstate::testing
