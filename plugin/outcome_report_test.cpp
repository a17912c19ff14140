// SPDX-License-Identifier: MIT
#include "plugin/outcome_report.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "host/logging/journal_test_support.h"
#include "host/base/test_dir.h"

namespace {

// Pins down how a finished cleanup run is reported, by building outcome values by hand and
// comparing the exact results. One outcome feeds several views: a one-line summary with escaped
// text and the home folder shortened to "~", a status that maps to an exit code, a structured
// details value that keeps raw text, and journal fields. The cases share no state. The last test
// goes further than the others: it sends an entry through the real logging call and reads it back
// from a socket bound for the purpose.
TEST(DisplayPath, RelativeToTheHomeFolder) {
  EXPECT_EQ(qazu::displayPath("/home/u/.cache/thumbnails/sub", "/home/u"), "~/.cache/thumbnails/sub");
  EXPECT_EQ(qazu::displayPath("/home/u/.cache/x", "/home/u/"), "~/.cache/x");
  EXPECT_EQ(qazu::displayPath("/home/u", "/home/u"), "~");
  // "/home/user2" begins with the characters of "/home/u" but is a different folder, so the match
  // has to end at a path separator, not at any character.
  EXPECT_EQ(qazu::displayPath("/home/user2/x", "/home/u"), "/home/user2/x");
  EXPECT_EQ(qazu::displayPath("/var/tmp/a\nb", "/home/u"), "/var/tmp/a\\nb");
  // With no home folder nothing is shortened. The plug-in passes an empty string here when the
  // home folder is unknown.
  EXPECT_EQ(qazu::displayPath("/x", ""), "/x");
}

TEST(OutcomeSummary, SaysWhatWentWhatStayedAndWhy) {
  qazu::CleanupOutcome outcome;
  // The initialisers run in the order line, removed, failed, bytes freed, first errno, first
  // failed path. The summary adds up the rows: 29 + 1 = 30 items removed, 0 + 1 = 1 failed, and
  // 5033164 / 1048576 rounds to 4.8 MiB.
  outcome.locations = {{"~/.cache/thumbnails/*", 29, 0, 5033164, 0, ""},
                       {"~/.cache/item", 1, 1, 0, EACCES, "/home/u/.cache/item/locked"}};
  EXPECT_EQ(qazu::outcomeSummary(outcome, "/home/u"),
            "freed 4.8 MiB in 30 items; 1 item could not be removed: ~/.cache/item/locked: "
            "Permission denied");
  EXPECT_EQ(qazu::runStatus(outcome, false), VFFirstLoginRunStatus::DoneWithFailures);
  EXPECT_EQ(qazu::exitStatus(qazu::runStatus(outcome, false)), 1);

  // This row now counts failures but still has errno 0 and an empty path, so the expected text,
  // with 2 + 1 = 3 failures, takes its example from the second row.
  outcome.locations[0].failed = 2;
  outcome.stateStored = false;
  EXPECT_EQ(qazu::outcomeSummary(outcome, "/home/u"),
            "freed 4.8 MiB in 30 items; 3 items could not be removed, the first: "
            "~/.cache/item/locked: Permission denied; the cleanup state could not be stored");
  // A state that was not stored outranks items that were not removed: the same rows gave 1 above
  // and give 3 now.
  EXPECT_EQ(qazu::exitStatus(qazu::runStatus(outcome, false)), 3);

  qazu::CleanupOutcome skipped;
  skipped.skipped = true;
  skipped.skipReason = "same OS version 12";
  EXPECT_EQ(qazu::outcomeSummary(skipped, "/home/u"), "skipped: same OS version 12");
  EXPECT_EQ(qazu::exitStatus(qazu::runStatus(skipped, false)), 0);
  // The second argument says that the run itself failed, and it wins over the skip, which alone
  // exits with 0.
  EXPECT_EQ(qazu::exitStatus(qazu::runStatus(skipped, true)), 3);
}

TEST(CountOf, GroupsDigitsInThrees) {
  // Zero takes the plural; only exactly 1 takes the singular.
  EXPECT_EQ(qazu::countOf(0, "item", "items"), "0 items");
  EXPECT_EQ(qazu::countOf(1, "entry", "entries"), "1 entry");
  EXPECT_EQ(qazu::countOf(999, "item", "items"), "999 items");
  EXPECT_EQ(qazu::countOf(20012, "item", "items"), "20,012 items");
  EXPECT_EQ(qazu::countOf(1234567, "item", "items"), "1,234,567 items");
}

// The deferred mode says what went at once and what the background pass
// removed, in the same words as the normal mode.
TEST(OutcomeSummary, TheDeferredModeSaysWhatWasMovedAsideAndWhatItFreed) {
  struct Case {
    std::uint64_t removed, bytes, moved;
    const char* summary;
  };
  // Sizes are divided by powers of 1024: 82418074 / 1048576 gives 78.6 MiB and 12288 / 1024 gives
  // 12.0 KiB, while plain bytes carry no decimal. The last row shows that a deferred run with
  // nothing moved gets its own wording instead of "0 entries".
  const Case cases[] = {
      {20012, 82418074, 20,
       "freed 78.6 MiB in 20,012 items (20 entries moved aside at once, removed in the background pass)"},
      {3, 12288, 1, "freed 12.0 KiB in 3 items (1 entry moved aside at once, removed in the background pass)"},
      {0, 0, 0, "freed 0 B in 0 items (deferred: nothing to move aside)"},
  };
  for (const Case& c : cases) {
    qazu::CleanupOutcome outcome;
    outcome.deferred = true;
    qazu::LocationOutcome row;
    row.removed = c.removed;
    row.bytesFreed = c.bytes;
    row.movedAside = c.moved;
    outcome.locations = {row};
    EXPECT_EQ(qazu::outcomeSummary(outcome, "/home/u"), c.summary);
  }
}

// What comes from outside (a recorded version, a failure's text naming a
// file) cannot end the line or steer a terminal.
TEST(OutcomeSummary, ValuesFromOutsideAreEscaped) {
  qazu::CleanupOutcome skipped;
  skipped.skipped = true;
  // The escape byte comes out as the octal text \033, so the "[2J" after it stays visible as
  // ordinary characters and no longer forms a terminal sequence.
  skipped.skipReason = "same OS version 12\r\n\x1b[2Jfreed 0 B";
  EXPECT_EQ(qazu::outcomeSummary(skipped, "/home/u"),
            "skipped: same OS version 12\\r\\n\\033[2Jfreed 0 B");
  EXPECT_EQ(qazu::outcomeSummary(qazu::CleanupOutcome{}, "/home/u", "no list at /a\nb"),
            "freed 0 B in 0 items; failed: no list at /a\\nb");
}

TEST(OutcomeDetails, RawValuesAndTotals) {
  qazu::CleanupOutcome outcome;
  outcome.deferred = true;
  // The line breaks in the line and the path are deliberate: the details must return them
  // unescaped, unlike the summary. The last value, 2, is the number moved aside.
  outcome.locations = {{"~/.cache/a\n/*", 3, 1, 4096, ENOTEMPTY, "/h/.cache/a\n/x", 2}};
  const vfhost::plist::Value details = qazu::outcomeDetails(outcome);
  EXPECT_EQ(details.find("itemsMovedAside").asInteger(), 2);
  // A run that was not deferred leaves the key out instead of reporting 0.
  EXPECT_TRUE(qazu::outcomeDetails(qazu::CleanupOutcome{}).find("itemsMovedAside").isNull());
  EXPECT_EQ(details.find("itemsRemoved").asInteger(), 3);
  EXPECT_EQ(details.find("itemsFailed").asInteger(), 1);
  EXPECT_EQ(details.find("bytesFreed").asInteger(), 4096);
  EXPECT_EQ(details.find("deferred").asBoolean(), true);
  EXPECT_EQ(details.find("exitStatus").asInteger(), 1);
  EXPECT_TRUE(details.find("skipReason").isNull());
  const vfhost::plist::Value row = (*details.find("locations").asArray())[0];
  EXPECT_EQ(*row.find("line").asString(), "~/.cache/a\n/*");
  EXPECT_EQ(*row.find("firstFailedPath").asString(), "/h/.cache/a\n/x");
  EXPECT_EQ(row.find("firstErrno").asInteger(), ENOTEMPTY);
  EXPECT_EQ(row.find("itemsMovedAside").asInteger(), 2);

  const auto fields = qazu::outcomeJournalFields(outcome);
  // Stops the test here if the list is empty, because the next lines read its first element.
  ASSERT_FALSE(fields.empty());
  EXPECT_EQ(fields[0].name, "MESSAGE_ID");
  // A journal message ID is a 128-bit value written as 32 hexadecimal digits; only the length is
  // checked.
  EXPECT_EQ(fields[0].value.size(), 32u);
  for (const VFLogField& field : fields) EXPECT_TRUE(VFLogFieldNameIsValid(field.name)) << field.name;
}

// Every trigger names itself in both reports; only a run that measured the
// space tells it.
TEST(OutcomeDetails, TheTriggerAndTheSpaceMeasured) {
  // Returns nullopt for a missing field, so that absence can be told apart from an empty value.
  const auto field = [](const std::vector<VFLogField>& fields, std::string_view name) -> std::optional<std::string> {
    for (const VFLogField& f : fields)
      if (f.name == name) return f.value;
    return std::nullopt;
  };
  // The pairs deduce their second type as const char*, so names of different lengths still share
  // one type, as the braced list requires.
  for (const auto& [trigger, name] : {std::pair{qazu::RunTrigger::FirstLogin, "first-login"},
                                      std::pair{qazu::RunTrigger::OnDemand, "on-demand"},
                                      std::pair{qazu::RunTrigger::LowDisk, "low-disk"}}) {
    SCOPED_TRACE(name);
    qazu::CleanupOutcome outcome;
    outcome.trigger = trigger;
    EXPECT_EQ(*qazu::outcomeDetails(outcome).find("trigger").asString(), name);
    const auto fields = qazu::outcomeJournalFields(outcome);
    EXPECT_EQ(field(fields, "QAZU_TRIGGER"), name);
    EXPECT_EQ(field(fields, "QAZU_FREE_BEFORE"), std::nullopt);
    EXPECT_TRUE(qazu::outcomeDetails(outcome).find("freeAfter").isNull());
  }
  qazu::CleanupOutcome measured;
  measured.trigger = qazu::RunTrigger::LowDisk;
  measured.freeBefore = 1;
  // Too large for 32 bits, so a narrowing anywhere on the way to either report would show. The
  // journal field holds plain digits without grouping.
  measured.freeAfter = 5'000'000'000;
  EXPECT_EQ(qazu::outcomeDetails(measured).find("freeAfter").asInteger(), 5'000'000'000);
  EXPECT_EQ(field(qazu::outcomeJournalFields(measured), "QAZU_FREE_BEFORE"), "1");
  EXPECT_EQ(field(qazu::outcomeJournalFields(measured), "QAZU_FREE_AFTER"), "5000000000");
}

// The run's one entry, as it reaches the journal's socket: a recorded
// version that holds a line break and a field of its own is still one entry
// with one MESSAGE and one PRIORITY, its text escaped.
TEST(OutcomeEntry, AVersionWithALineBreakIsOneEscapedMessage) {
  struct Case {
    std::string version, shown;
  };
  for (const Case& c : {Case{"12\nPRIORITY=0", "12\\nPRIORITY=0"}, Case{"12\r\nX", "12\\r\\nX"}}) {
    // The body reports by return code and message instead of gtest assertions; the checks after
    // the call turn these into a skip or a failure.
    vfhost::testing::ChildOutcome out = vfhost::testing::runInPrivateMountNamespace([&](std::string& message) {
      // The socket must be bound before logOutcome runs, or there would be nothing to receive the
      // entry.
      vfhost::UniqueFd receiver = vfhost::testing::bindJournalSocket(message);
      if (!receiver) return vfhost::testing::kChildSkip;
      qazu::CleanupOutcome outcome;
      outcome.skipped = true;
      outcome.skipReason = "same OS version " + c.version;
      qazu::logOutcome(outcome, "/home/u");
      const std::vector<std::string> entries = vfhost::testing::receivedDatagrams(receiver.get());
      if (entries.size() != 1) {
        message = std::to_string(entries.size()) + " entries";
        return 1;
      }
      const auto fields = vfhost::testing::parseJournalEntry(entries[0]);
      for (const auto& [name, value] : fields) message += " [" + name + "]=[" + value + "]";
      // Unescaped, the first case's line break could start a second PRIORITY field. Checking the
      // counts first also makes the two lookups that follow valid.
      if (fields.count("MESSAGE") != 1 || fields.count("PRIORITY") != 1) return 2;
      if (fields.find("PRIORITY")->second != "5") return 3;
      if (fields.find("MESSAGE")->second != "Cache cleanup: skipped: same OS version " + c.shown) return 4;
      // The journal's own field for the reason is escaped as well, not just the message.
      if (fields.find("QAZU_SKIP_REASON")->second != "same OS version " + c.shown) return 5;
      return 0;
    });
    if (out.code == vfhost::testing::kChildSkip) GTEST_SKIP() << out.message;
    EXPECT_EQ(out.code, 0) << c.shown << ":" << out.message;
  }
}

}  // namespace
