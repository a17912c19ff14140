// SPDX-License-Identifier: MIT
#pragma once

// For tests that read journal entries as they arrive on the wire: a receiver
// at the journal's fixed socket path inside a private mount namespace, and a
// reader of the native protocol. Failure rule: no receiver is an empty
// descriptor with the reason; a datagram that does not parse gives the
// fields read up to the fault. Test threads only.

#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "host/base/unique_fd.h"

namespace vfhost::testing {

inline constexpr char kJournalSocket[] = "/run/systemd/journal/socket";

// A datagram socket bound at the journal's fixed path, on a tmpfs over /run;
// call it in a private mount namespace (runInPrivateMountNamespace). Empty,
// with the reason in message, where that cannot be had.
inline UniqueFd bindJournalSocket(std::string& message) {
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

// Every datagram waiting at the receiver, without blocking.
inline std::vector<std::string> receivedDatagrams(int receiver) {
  std::vector<std::string> datagrams;
  for (;;) {
    std::string datagram(65536, '\0');
    const ssize_t n = ::recv(receiver, datagram.data(), datagram.size(), MSG_DONTWAIT);
    if (n < 0) break;
    datagram.resize(static_cast<std::size_t>(n));
    datagrams.push_back(std::move(datagram));
  }
  return datagrams;
}

// The fields of one datagram of the native protocol: "NAME=value\n", or
// "NAME\n", a 64-bit little-endian length, the value and "\n".
inline std::multimap<std::string, std::string> parseJournalEntry(std::string_view d) {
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

}  // namespace vfhost::testing
