// SPDX-License-Identifier: MIT
#include "host/journal.h"

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "host/test_dir.h"
#include "host/unique_fd.h"

namespace vfhost {
namespace {

using namespace std::string_view_literals;

constexpr char kJournalSocket[] = "/run/systemd/journal/socket";

// A datagram socket bound at the journal's fixed path, on a tmpfs over /run
// of a private mount namespace; empty where that cannot be had.
UniqueFd bindJournalSocket(std::string& message) {
  if (::mount("tmpfs", "/run", "tmpfs", 0, "mode=0755") != 0) {
    message = std::string("no tmpfs on /run: ") + std::strerror(errno);
    return UniqueFd();
  }
  ::mkdir("/run/systemd", 0755);
  ::mkdir("/run/systemd/journal", 0755);
  UniqueFd fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, kJournalSocket);
  if (!fd || ::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    message = std::string("no journal socket: ") + std::strerror(errno);
    return UniqueFd();
  }
  return fd;
}

// The fields of one datagram of the native protocol: "NAME=value\n", or
// "NAME\n", a 64-bit little-endian length, the value and "\n".
std::multimap<std::string, std::string> parseEntry(std::string_view d) {
  std::multimap<std::string, std::string> fields;
  while (!d.empty()) {
    const std::size_t end = d.find_first_of("=\n");
    if (end == std::string_view::npos) break;
    const std::string name(d.substr(0, end));
    if (d[end] == '=') {
      const std::size_t line = d.find('\n', end);
      if (line == std::string_view::npos) break;
      fields.emplace(name, d.substr(end + 1, line - end - 1));
      d.remove_prefix(line + 1);
    } else {
      if (d.size() < end + 9) break;
      std::uint64_t length = 0;
      for (int i = 7; i >= 0; --i) length = length << 8 | static_cast<unsigned char>(d[end + 1 + i]);
      if (d.size() < end + 9 + length + 1) break;
      fields.emplace(name, d.substr(end + 9, length));
      d.remove_prefix(end + 9 + length + 1);
    }
  }
  return fields;
}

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
    if (parseEntry(datagram) != expected) {
      message = "fields differ:";
      for (const auto& [name, value] : parseEntry(datagram)) message += " [" + name + "]=[" + value + "]";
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
