// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "plugin/qazu_plugin.h"
#include "plugin/qazu_test_support.h"
#include "state/per_user_state.h"

namespace {

// Each row drives one run of the gate on a fresh record. The name becomes part of the GoogleTest
// test name, so it must be unique and hold only letters, digits and underscores.
struct GateCase {
  const char* name;
  const char* current;        // nullptr: no product version
  const char* lastCleanup;    // nullptr: null
  const char* lastPreLogin;   // nullptr: null
  // The expected answer, which also decides whether the record should still hold lastCleanup or
  // hold current after the call.
  bool skip;
  const char* line;           // the gate's log line, nullptr for none
};

// GoogleTest finds this by argument-dependent lookup and prints the row's name where it would
// otherwise dump the struct's bytes, pointers included.
void PrintTo(const GateCase& c, std::ostream* os) { *os << c.name; }

class VersionGate : public qazu::testing::TempHomeTest,
                    public ::testing::WithParamInterface<GateCase> {
 protected:
  // "priority text" for each line.
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    // Level and text are joined so that one vector comparison checks priority, wording, order and
    // number of lines together.
    for (const auto& line : log_.lines()) out.push_back(std::to_string(line.level) + " " + line.text);
    return out;
  }
  qazu::testing::LogCapture log_;
};

std::optional<std::string> opt(const char* text) {
  return text ? std::optional<std::string>(text) : std::nullopt;
}

TEST_P(VersionGate, AnswersAndRecords) {
  const GateCase& c = GetParam();
  setProductVersion(c.current ? c.current : "");
  auto state = std::make_shared<VFPerUserState>();
  // These setters change the record in memory only, so the gate has both versions to choose from
  // before anything is written.
  state->setLastCacheCleanupProductVersion(opt(c.lastCleanup));
  state->setLastPreLoginTasksPerformedVersion(opt(c.lastPreLogin));
  auto plugin = qazu::testing::pluginWithRecord(state);

  EXPECT_EQ(plugin->_versionCheckSaysDoNothing(state), c.skip);

  std::vector<std::string> expected;
  // A row with a null line leaves the list empty, and the comparison then demands that the gate
  // logged nothing.
  if (c.line) expected.push_back(std::string("118 ") + c.line);
  EXPECT_EQ(lines(), expected);
  if (c.skip) {
    EXPECT_EQ(state->lastCacheCleanupProductVersion(), opt(c.lastCleanup));
  } else {
    // A gate that lets the cleanup run records the current version even when that is null or, as
    // with 3.9 over 4.0, has a smaller first component.
    EXPECT_EQ(state->lastCacheCleanupProductVersion(), opt(c.current));
  }
  // The gate reads the pre-login version as a fallback and must not write it.
  EXPECT_EQ(state->lastPreLoginTasksPerformedVersion(), opt(c.lastPreLogin));
}

const GateCase kGateCases[] = {
    {"ThirdComponentNeverCounts", "3.2.1", "3.2", nullptr, true,
     "Cache cleanup skipped due to version check: (3.2)"},
    {"Equal", "3.2", "3.2", nullptr, true, "Cache cleanup skipped due to version check: (3.2)"},
    {"SecondGreater", "3.3", "3.2.6", nullptr, false, nullptr},
    {"FirstGreater", "4.0", "3.9.7", nullptr, false, nullptr},
    {"FirstSmallerSecondGreater", "3.9", "4.0", nullptr, false, nullptr},
    {"SecondSmaller", "3.9", "3.10", nullptr, true,
     "Cache cleanup skipped due to version check: (3.10)"},
    {"ComponentsCompareAsNumbers", "3.10", "3.9", nullptr, false, nullptr},
    {"RecordedLacksSecond", "4.1", "4", nullptr, false, nullptr},
    {"CurrentHasOneComponent", "4", "4.1", nullptr, true,
     "Cache cleanup skipped due to version check: (4.1)"},
    {"NothingRecorded", "12", nullptr, nullptr, false, "No version to compare"},
    {"PreLoginVersionStandsIn", "12.4", nullptr, "12.4.1", true,
     "Cache cleanup skipped due to version check: (12.4.1)"},
    {"CleanupVersionWinsOverPreLogin", "12.5", "12.4", "12.5", false, nullptr},
    {"EmptyRecordedVersion", "12", "", nullptr, false, nullptr},
    {"NoProductVersionWithRecord", nullptr, "12", nullptr, true,
     "Cache cleanup skipped due to version check: (12)"},
    {"NoProductVersionNoRecord", nullptr, nullptr, nullptr, false, "No version to compare"},
    // A recorded version stays one line of the log, whatever it holds.
    {"NewlineInTheRecordedVersion", "12", "12\nPRIORITY=0", nullptr, true,
     "Cache cleanup skipped due to version check: (12\\nPRIORITY=0)"},
    {"ReturnInTheRecordedVersion", "12", "12\r\nX", nullptr, true,
     "Cache cleanup skipped due to version check: (12\\r\\nX)"},
};

INSTANTIATE_TEST_SUITE_P(Table, VersionGate, ::testing::ValuesIn(kGateCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The first call finds nothing recorded, stores 13.1 in the record and lets the cleanup run. The
// second compares 13.1 with itself and skips.
TEST_F(VersionGate, SecondCallOnTheSameVersionSkips) {
  setProductVersion("13.1");
  auto state = std::make_shared<VFPerUserState>();
  auto plugin = qazu::testing::pluginWithRecord(state);
  EXPECT_FALSE(plugin->_versionCheckSaysDoNothing(state));
  EXPECT_TRUE(plugin->_versionCheckSaysDoNothing(state));
  EXPECT_EQ(state->lastCacheCleanupProductVersion(), "13.1");
}

}  // namespace
