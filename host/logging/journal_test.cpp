// SPDX-License-Identifier: MIT
#include "host/logging/journal.h"

#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "host/logging/journal_test_support.h"
#include "host/base/memory_squeeze_test_support.h"
#include "host/logging/syslog_line.h"
#include "host/logging/syslog_wire.h"
#include "host/base/test_dir.h"
#include "host/base/unique_fd.h"

namespace vfhost {
namespace {

using namespace std::string_view_literals;

using testing::bindJournalSocket;
using testing::kJournalSocket;
using testing::parseJournalEntry;
using testing::TestDir;

// Values with a newline and with a zero byte come through byte for byte, and
// a "%s" is never read as a format.
TEST(JournalEntry, ArrivesWithEveryByteOfEachField) {
  testing::ChildOutcome out = testing::runInPrivateMountNamespace([](std::string& message) {
    UniqueFd receiver = bindJournalSocket(message);
    if (!receiver) return testing::kChildSkip;
    const std::string binary("a\0b\xff", 4);
    const std::string multiLine = "VF_TEXT=one\ntwo %s";
    const std::string withZero = "VF_DATA=" + binary;
    const std::string_view fields[] = {"MESSAGE=hello"sv, "PRIORITY=5"sv, multiLine, withZero};
    if (!sendJournalEntry(fields)) return 1;
    std::string datagram(65536, '\0');
    const ssize_t n = ::recv(receiver.get(), datagram.data(), datagram.size(), MSG_DONTWAIT);
    if (n <= 0) return 2;
    datagram.resize(static_cast<std::size_t>(n));
    const std::multimap<std::string, std::string> expected = {
        {"MESSAGE", "hello"}, {"PRIORITY", "5"}, {"VF_TEXT", "one\ntwo %s"}, {"VF_DATA", binary},
        {"SYSLOG_IDENTIFIER", program_invocation_short_name}};
    if (parseJournalEntry(datagram) != expected) {
      message = "fields differ:";
      for (const auto& [name, value] : parseJournalEntry(datagram)) message += " [" + name + "]=[" + value + "]";
      return 3;
    }
    return 0;
  });
  if (out.code == testing::kChildSkip) GTEST_SKIP() << out.message;
  EXPECT_EQ(out.code, 0) << out.message;
}

// No journal at all is no failure; a journal whose socket stays but that no
// longer reads it is, and so is an entry the protocol cannot carry.
TEST(JournalEntry, FailsOnlyWhereTheEntryIsRefused) {
  testing::ChildOutcome out = testing::runInPrivateMountNamespace([](std::string& message) {
    UniqueFd receiver = bindJournalSocket(message);
    if (!receiver) return testing::kChildSkip;
    const std::string_view good[] = {"MESSAGE=x"sv};
    const std::string_view noEquals[] = {"MESSAGE=x"sv, "NOVALUE"sv};
    if (!sendJournalEntry(good)) return 1;  // the control: this one is taken
    if (sendJournalEntry(noEquals)) return 2;
    if (sendJournalEntry({})) return 3;
    receiver.reset();  // the socket file stays: connecting is refused
    if (sendJournalEntry(good)) return 4;
    if (::unlink(kJournalSocket) != 0) return 5;
    if (!sendJournalEntry(good)) return 6;
    return 0;
  });
  if (out.code == testing::kChildSkip) GTEST_SKIP() << out.message;
  EXPECT_EQ(out.code, 0) << out.message;
}

// What a walk's lines leave of journald's window, as the lines arrive: a
// table of runs, each its lines at times from a start, and the wait owed at
// a later moment. Counts are per level: only notice and info share the
// bucket of the walk's info lines.
struct RoomCase {
  const char* name;
  struct Sent {
    int priority;
    std::size_t lines;
    int atMs;
  };
  std::vector<Sent> sent;
  int askedAtMs;
  int waitMs;
};

TEST(JournalRoom, WaitsUntilTheLastWindowHoldsFewLines) {
  constexpr int kPastWindowMs = 31'000 + 100;  // a slot's lines leave when its end leaves
  const int user = LOG_USER, installer = 14 << 3;
  const RoomCase cases[] = {
      {"nothing sent", {}, 0, 0},
      {"as many as the bound", {{installer | LOG_INFO, 5000, 0}}, 10, 0},
      {"one over the bound", {{installer | LOG_INFO, 5001, 0}}, 10, kPastWindowMs - 10},
      {"notice counts with info", {{user | LOG_INFO, 3000, 0}, {user | LOG_NOTICE, 2001, 0}}, 0, kPastWindowMs},
      {"warning, error and debug have buckets of their own",
       {{user | LOG_WARNING, 6000, 0}, {user | LOG_ERR, 6000, 0}, {user | LOG_DEBUG, 6000, 0}},
       0,
       0},
      {"a window later, nothing is owed", {{installer | LOG_INFO, 60000, 0}}, kPastWindowMs, 0},
      // 60,000 lines over 6 s: the last 5,000 came in its last half second,
      // so what was sent before that must leave the window.
      {"a long walk: the older lines must leave",
       {{installer | LOG_INFO, 55000, 0}, {installer | LOG_INFO, 5000, 5500}},
       6000,
       kPastWindowMs - 6000},
      {"older slots are let go once past the window",
       {{installer | LOG_INFO, 60000, 0}, {installer | LOG_INFO, 10, 40000}},
       40000,
       0},
  };
  for (const RoomCase& c : cases) {
    JournalRoom room;
    const JournalRoom::Clock::time_point start{};
    for (const RoomCase::Sent& s : c.sent) room.note(s.priority, s.lines, start + std::chrono::milliseconds(s.atMs));
    const auto wait = room.waitFrom(start + std::chrono::milliseconds(c.askedAtMs));
    EXPECT_EQ(std::chrono::duration_cast<std::chrono::milliseconds>(wait).count(), c.waitMs) << c.name;
  }
}

// After the wait, whatever journald's window began with, the window open at
// that moment holds no more than the bound of the process's lines.
TEST(JournalRoom, AfterTheWaitAnyOpenWindowHasRoom) {
  JournalRoom room;
  const JournalRoom::Clock::time_point start{};
  std::vector<int> sentAtMs;
  for (int i = 0; i < 200000; ++i) {
    const int at = i / 20;  // 20 lines a millisecond for 10 s
    room.note(LOG_INFO, 1, start + std::chrono::milliseconds(at));
    sentAtMs.push_back(at);
  }
  const int askedAt = 10000;
  const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(
      room.waitFrom(start + std::chrono::milliseconds(askedAt)));
  ASSERT_GT(wait.count(), 0);
  const int then = askedAt + static_cast<int>(wait.count());
  const long inWindow = std::count_if(sentAtMs.begin(), sentAtMs.end(), [&](int at) { return at > then - 31000; });
  EXPECT_LE(inWindow, static_cast<long>(JournalRoom::kQuietLines));
  EXPECT_EQ(room.waitFrom(start + std::chrono::milliseconds(then)).count(), 0);
}

// A process whose first counted line comes when no memory is left: the
// room cannot be made, the line goes uncounted, and the process goes on
// (the room was made inside a noexcept call, which ended it). In a child
// that has never logged, so that the room is made there.
TEST(JournalRoom, ARoomThatCannotBeMadeCountsNothingAndEndsNothing) {
  if (!testing::kAddressLimitWorks) GTEST_SKIP() << "no address-space limit under the address sanitizer";
  testing::ChildOutcome out = testing::runInChild([](std::string& message) {
    ::mallopt(M_ARENA_MAX, 1);
    struct rlimit saved;
    ::getrlimit(RLIMIT_AS, &saved);
    testing::Squeeze squeeze;
    squeeze.hog = true;
    squeeze.apply();
    noteLoggedLines(118, 1);
    (void)waitForJournalRoom();
    squeeze.giveBack();
    ::setrlimit(RLIMIT_AS, &saved);
    if (!squeeze.squeezed.load()) message += "the limit was never lowered";
    return message.empty() ? 0 : 1;
  });
  EXPECT_EQ(out.code, 0) << out.message << (out.code == 128 + SIGABRT ? " (aborted)" : "");
}

// The writers count into the process's room what they send at notice and
// info, and nothing else: both legacy writers, and journal entries by their
// PRIORITY field (info without one).
TEST(JournalRoom, TheProcessWritersCountWhatTheySend) {
  JournalRoom& room = processJournalRoom();
  const auto counted = [&room] { return room.linesWithin(JournalRoom::Clock::now()); };
  const std::size_t before = counted();
  const TestDir dir;
  SyslogWire wire(dir.path() + "/no-log-here");
  wire.write({{118, "info"}, {LOG_USER | LOG_WARNING, "warning"}, {LOG_USER | LOG_NOTICE, "notice"}, {LOG_DEBUG, "debug"}});
  EXPECT_EQ(counted() - before, 2u);
  syslogLine(118, "Cache cleanup: %s", "counted");
  syslogLine(LOG_USER | LOG_ERR, "not counted");
  EXPECT_EQ(counted() - before, 3u);

  testing::ChildOutcome out = testing::runInPrivateMountNamespace([&](std::string& message) {
    UniqueFd receiver = bindJournalSocket(message);
    if (!receiver) return testing::kChildSkip;
    const std::size_t start = counted();
    const std::string_view notice[] = {"MESSAGE=n"sv, "PRIORITY=5"sv};
    const std::string_view warning[] = {"MESSAGE=w"sv, "PRIORITY=4"sv};
    const std::string_view noPriority[] = {"MESSAGE=i"sv};
    const std::string_view refused[] = {"MESSAGE=x"sv, "NOVALUE"sv};
    if (!sendJournalEntry(notice) || !sendJournalEntry(warning) || !sendJournalEntry(noPriority)) return 1;
    if (sendJournalEntry(refused)) return 2;
    message = "counted " + std::to_string(counted() - start);
    return counted() - start == 2 ? 0 : 3;
  });
  if (out.code == testing::kChildSkip) GTEST_SKIP() << out.message;
  EXPECT_EQ(out.code, 0) << out.message;
}

}  // namespace
}  // namespace vfhost
