// SPDX-License-Identifier: MIT
#include "support/log_manager.h"

#include <gtest/gtest.h>

#include <latch>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/log_test_support.h"
#include "support/test_fixture.h"

using vfhost::plist::Value;
using vfsupport::testing::Recorded;
using vfsupport::testing::RecordingHandle;
using vfsupport::testing::SyslogCapture;

namespace {

// Placeholder-like sequences that would misbehave if the text were a format.
constexpr char kTricky[] = "100% done %s %d %n %{public}s %% %08.3f";

// The fixture holds one recording handle for the journal side, and managers built by makeManager
// write into it. A manager shares ownership of the recorder it was given. Assigning a new one to
// the member before the next makeManager call therefore starts an empty record without touching
// older managers.
class LogManagerTest : public vfsupport::testing::TempRootTest {
 protected:
  // A manager whose journal entries land in `journal`.
  std::unique_ptr<VFLogManager> makeManager(bool legacy) {
    auto manager = std::make_unique<VFLogManager>();
    // Both setters override what the constructor set up, the handle it made and the flag it read
    // from the debug dictionary, so a test's outcome depends on its own arguments alone.
    manager->setConnObj(journal);
    manager->setLegacyLoggingEnabled(legacy);
    return manager;
  }

  std::shared_ptr<RecordingHandle> journal = std::make_shared<RecordingHandle>();
};

// One row of the routing table. An empty syslogPriority means that no legacy line may appear. The
// friend PrintTo lets a failing row print as its name.
struct RoutingCase {
  const char* name;
  friend void PrintTo(const RoutingCase& row, std::ostream* out) { *out << row.name; }
  bool legacy;
  std::int32_t type;
  std::optional<int> syslogPriority;
};

class LogRoutingTest : public LogManagerTest, public ::testing::WithParamInterface<RoutingCase> {};

// Each row logs once and checks both channels. The journal entry has the default level whatever
// the type is, while a legacy line needs the flag to be on and a type of 0 or 1. The text must
// arrive unchanged on both channels although it is full of conversion specifiers.
TEST_P(LogRoutingTest, OneJournalEntryAndTheLegacyLineOfTheType) {
  const RoutingCase& row = GetParam();
  SyslogCapture syslog;
  // The manager is a temporary that is gone after this statement. The checks below still work
  // because the fixture co-owns the recorder and the capture is a local.
  makeManager(row.legacy)->logType(row.type, "void caller()", 12, kTricky);

  EXPECT_EQ(journal->entries(), (std::vector<Recorded>{{kVFLogLevelDefault, kTricky}}));
  std::vector<Recorded> expected;
  // For LegacyType1 this expects exactly {115, kTricky}. For PlainType1 the vector stays empty, so
  // a stray legacy line fails the row.
  if (row.syslogPriority) expected.push_back({*row.syslogPriority, kTricky});
  EXPECT_EQ(syslog.lines(), expected);
}

INSTANTIATE_TEST_SUITE_P(Types, LogRoutingTest,
                         ::testing::Values(RoutingCase{"LegacyType0", true, 0, 119},
                                           RoutingCase{"LegacyType1", true, 1, 115},
                                           RoutingCase{"LegacyType2", true, 2, std::nullopt},
                                           RoutingCase{"LegacyTypeMinus1", true, -1, std::nullopt},
                                           RoutingCase{"PlainType0", false, 0, std::nullopt},
                                           RoutingCase{"PlainType1", false, 1, std::nullopt},
                                           RoutingCase{"PlainType2", false, 2, std::nullopt}),
                         vfsupport::testing::RowName());

// Runs the same messages through both operations and compares the records. The function texts and
// line numbers differ on purpose between the two runs, down to a null function and line -1, so
// equality also shows that the origin does not leak into level or text.
TEST_F(LogManagerTest, FormatWritesWhatTheStringOperationWritesForTheFinishedText) {
  const std::string longText(1000, 'x');
  SyslogCapture formattedSyslog;
  auto formatted = makeManager(true);
  formatted->logTypeWithFormat(1, "void first()", 1, "count %d", 5);
  // The finished text is 1000 x's plus "|0.5|%", 1006 characters, so formatting that cut at a
  // smaller fixed buffer would show up in the comparison.
  formatted->logTypeWithFormat(0, "void first()", 2, "%s|%.1f|%%", longText.c_str(), 0.5);
  formatted->logTypeWithFormat(1, "void first()", 3, nullptr);
  // Both records are copied out here, before the recorder is replaced and a second capture
  // registers its observer.
  const std::vector<Recorded> formattedJournal = journal->entries();
  const std::vector<Recorded> formattedLines = formattedSyslog.lines();

  journal = std::make_shared<RecordingHandle>();
  SyslogCapture plainSyslog;
  auto plain = makeManager(true);
  plain->logType(1, "int other(char)", 400, "count 5");
  plain->logType(0, nullptr, -1, longText + "|0.5|%");

  EXPECT_EQ(formattedJournal, journal->entries());
  EXPECT_EQ(formattedLines, plainSyslog.lines());
  // Two empty records would also compare equal, so the count is checked too. It is 2 for three
  // calls because the null format logs nothing, and it guards the index below.
  ASSERT_EQ(formattedJournal.size(), 2u);
  EXPECT_EQ(formattedJournal[0].text, "count 5");
}

TEST_F(LogManagerTest, EntriesCarryTheCallersOriginAndTheirOwnFields) {
  auto manager = makeManager(true);
  SyslogCapture syslog;
  // The line numbers passed are line, line + 1 and line + 2, so entry i must carry line + i
  // whatever line of the source this is.
  const std::int32_t line = __LINE__;
  manager->logType(1, "void caller()", line, "plain");
  manager->logTypeWithFormat(2, "void caller()", line + 1, "n=%d", 7);
  manager->logTypeWithFields(1, "void caller()", line + 2, "with fields",
                             {{"QAZU_ITEMS_REMOVED", "30"}, {"QAZU_SKIPPED", "0"}});

  const auto entries = journal->detailed();
  // Stops the test here on a wrong count, because the checks below index up to entries[2]. The
  // type 2 call counts in the journal but gives no legacy line, hence three entries against two
  // syslog lines.
  ASSERT_EQ(entries.size(), 3u);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    SCOPED_TRACE(entries[i].text);
    // The file is this test's, taken where the call converts its text, and
    // relative to the source tree, wherever that was built.
    EXPECT_EQ(entries[i].file, "support/log_manager_test.cpp");
    EXPECT_EQ(entries[i].function, "void caller()");
    EXPECT_EQ(entries[i].line, line + static_cast<std::int32_t>(i));
  }
  EXPECT_TRUE(entries[0].fields.empty());
  EXPECT_EQ(entries[1].text, "n=7");
  EXPECT_EQ(entries[2].fields, (std::vector<std::pair<std::string, std::string>>{
                                   {"QAZU_ITEMS_REMOVED", "30"}, {"QAZU_SKIPPED", "0"}}));
  // The legacy line is the message alone.
  EXPECT_EQ(syslog.lines(), (std::vector<Recorded>{{115, "plain"}, {115, "with fields"}}));
}

TEST(LogField, NamesTheJournalKeeps) {
  for (const char* good : {"QAZU_BYTES_FREED", "A", "X9_", "MESSAGE_ID"})
    EXPECT_TRUE(VFLogFieldNameIsValid(good)) << good;
  // Each name breaks a rule: no characters, a leading underscore, a leading digit, lower case, a
  // space, a dash, and bytes outside ASCII. "X9_" above shows that digits and underscores are fine
  // after the first character.
  for (const char* bad : {"", "_HIDDEN", "9LIVES", "lower", "WITH SPACE", "DASH-ED", "\xC3\x84"})
    EXPECT_FALSE(VFLogFieldNameIsValid(bad)) << bad;
  // Both sides of the length limit: 64 characters pass, 65 do not.
  EXPECT_TRUE(VFLogFieldNameIsValid(std::string(64, 'A')));
  EXPECT_FALSE(VFLogFieldNameIsValid(std::string(65, 'A')));
}

TEST_F(LogManagerTest, ADisabledHandleGetsNoEntry) {
  auto manager = makeManager(false);
  // The recorder stores whatever is written to it even when disabled, so an empty record proves
  // that the manager asks isEnabled before it writes.
  auto disabled = std::make_shared<RecordingHandle>(false);
  manager->setConnObj(disabled);
  manager->logType(1, "void f()", 1, "quiet");
  EXPECT_TRUE(disabled->entries().empty());
  manager->setConnObj(nullptr);
  manager->logType(1, "void f()", 1, "nowhere");  // no handle: nothing, no crash
  // The null handle is kept as given; the manager does not put a default in its place.
  EXPECT_EQ(manager->connObj(), nullptr);
}

struct LegacyFileCase {
  const char* name;
  friend void PrintTo(const LegacyFileCase& row, std::ostream* out) { *out << row.name; }
  Value setting;  // null: no file at all
  bool enabled;
};

class LegacyFlagTest : public LogManagerTest, public ::testing::WithParamInterface<LegacyFileCase> {};

// The file has to be written before the manager is constructed, since the constructor is what
// reads the flag.
TEST_P(LegacyFlagTest, TakesTheBooleanReadingOfTheSetting) {
  if (GetParam().setting) {
    writeDictionary(debugInitializationPath(), {{"LegacyLoggingEnabled", GetParam().setting}});
  }
  EXPECT_EQ(VFLogManager().legacyLoggingEnabled(), GetParam().enabled);
}

// Integers and words are read as booleans too: 1 and "yes" turn the flag on, 0 and "off" leave it
// off. A list is not reduced to its element, so an array holding true still reads as false.
INSTANTIATE_TEST_SUITE_P(
    Settings, LegacyFlagTest,
    ::testing::Values(LegacyFileCase{"NoFile", Value(), false},
                      LegacyFileCase{"True", Value::boolean(true), true},
                      LegacyFileCase{"False", Value::boolean(false), false},
                      LegacyFileCase{"One", Value::integer(1), true},
                      LegacyFileCase{"Zero", Value::integer(0), false},
                      LegacyFileCase{"TextYes", Value::string("yes"), true},
                      LegacyFileCase{"TextOff", Value::string("off"), false},
                      LegacyFileCase{"List", Value::array({Value::boolean(true)}), false}),
    vfsupport::testing::RowName());

// The manager is built directly, not with makeManager, which would overwrite the flag under test.
// It exists before the dictionary is written, so the later file must not change its answer.
TEST_F(LogManagerTest, LegacyFlagIsReadOnceAtCreation) {
  auto manager = std::make_unique<VFLogManager>();
  manager->setConnObj(journal);
  writeDictionary(debugInitializationPath(), {{"LegacyLoggingEnabled", Value::boolean(true)}});
  SyslogCapture syslog;
  manager->logType(1, "void f()", 1, "after the change");
  EXPECT_TRUE(syslog.lines().empty());
  EXPECT_FALSE(manager->legacyLoggingEnabled());
  // A new object (as in a new process) sees the setting.
  EXPECT_TRUE(VFLogManager().legacyLoggingEnabled());
}

TEST_F(LogManagerTest, NoHandleGivesOneErrorOnTheDefaultHandleAtCreationOnly) {
  writeDictionary(debugInitializationPath(), {{"LegacyLoggingEnabled", Value::boolean(true)}});
  RecordingHandle defaultHandle;
  std::vector<std::pair<std::string, std::string>> asked;
  // The factory notes each request and returns null, which drives the constructor into its
  // no-handle path with defaultHandle as the place for the error.
  VFLogManager manager(
      [&](const std::string& subsystem, const std::string& category) {
        asked.emplace_back(subsystem, category);
        return std::shared_ptr<VFLogHandle>();
      },
      defaultHandle);
  EXPECT_EQ(asked, (std::vector<std::pair<std::string, std::string>>{
                       {"com.ostrel.vuno.install", "VunoFennowX"}}));
  EXPECT_EQ(manager.connObj(), nullptr);
  EXPECT_TRUE(manager.legacyLoggingEnabled());

  // The capture starts only after construction, so the lines compared below come from the two log
  // calls alone.
  SyslogCapture syslog;
  manager.logType(1, "void f()", 1, "still legacy");
  manager.logTypeWithFormat(0, "void f()", 2, "%d", 3);
  // Checked after both log calls: a single entry shows that later messages are not diverted to the
  // default handle, even though the manager has none of its own.
  EXPECT_EQ(defaultHandle.entries(),
            (std::vector<Recorded>{{kVFLogLevelError, "Couldn't create evlog_t"}}));
  EXPECT_EQ(syslog.lines(), (std::vector<Recorded>{{115, "still legacy"}, {119, "3"}}));

  // This recorder would store a write despite being disabled, so an empty record shows that the
  // constructor checks isEnabled before reporting the error.
  RecordingHandle errorsOff(false);
  VFLogManager quiet([](const std::string&, const std::string&) { return nullptr; }, errorsOff);
  EXPECT_TRUE(errorsOff.entries().empty());
}

TEST(LogHandle, MadeForPlainNamesOnly) {
  auto handle = VFLogHandleCreate("com.ostrel.vuno.install", "VunoFennowX");
  ASSERT_NE(handle, nullptr);
  EXPECT_TRUE(handle->isEnabled(kVFLogLevelDefault));
  EXPECT_TRUE(handle->isEnabled(kVFLogLevelError));
  // 99 is none of the defined levels, so even a working handle reports it as disabled.
  EXPECT_FALSE(handle->isEnabled(99));
  EXPECT_TRUE(VFLogHandleDefault().isEnabled(kVFLogLevelError));
  // The subsystem must not be empty, but the last check shows that an empty category is accepted.
  // The newline is a control character, and 0xFF never occurs in UTF-8.
  EXPECT_EQ(VFLogHandleCreate("", "VunoFennowX"), nullptr);
  EXPECT_EQ(VFLogHandleCreate("com.ostrel\n", "VunoFennowX"), nullptr);
  EXPECT_EQ(VFLogHandleCreate("com.ostrel", "Vuno\xFF"), nullptr);
  EXPECT_NE(VFLogHandleCreate("com.ostrel", ""), nullptr);
}

TEST_F(LogManagerTest, SharedManagerIsOneObjectFromConcurrentFirstCalls) {
  // Each thread waits until both have arrived, so the two calls overlap as closely as possible.
  // The joins make the plain variables readable here without a lock.
  std::latch start(2);
  std::shared_ptr<VFLogManager> first, second;
  std::thread a([&] { start.arrive_and_wait(); first = VFLogManager::sharedManager(); });
  std::thread b([&] { start.arrive_and_wait(); second = VFLogManager::sharedManager(); });
  a.join();
  b.join();
  // Two null pointers would compare equal, so one is checked first. The comparisons below are of
  // addresses, which means the same object.
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first, second);
  EXPECT_EQ(first, VFLogManager::sharedManager());
}

}  // namespace
