// SPDX-License-Identifier: MIT
#include "host/journal.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "host/journal_test_support.h"
#include "host/test_dir.h"
#include "host/unique_fd.h"

namespace vfhost {
namespace {

using namespace std::string_view_literals;

using testing::bindJournalSocket;
using testing::kJournalSocket;
using testing::parseJournalEntry;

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

}  // namespace
}  // namespace vfhost
