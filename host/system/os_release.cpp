// SPDX-License-Identifier: MIT
#include "host/system/os_release.h"

#include <sys/stat.h>

#include <cerrno>
#include <string_view>

#include "host/files/fs.h"
#include "host/system/places.h"

namespace vfhost {

namespace {

bool isKeyStart(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }
bool isKeyChar(char c) { return isKeyStart(c) || (c >= '0' && c <= '9'); }
bool isBlank(char c) { return c == ' ' || c == '\t'; }

// One assignment in the shell's quoting: single quotes take everything
// literally, double quotes let a backslash escape only " \ $ and `, and
// outside quotes a backslash escapes any character. An unquoted blank ends
// the value; what follows may only be a comment. Gives false for a line that
// is no well-formed assignment.
bool parseValue(std::string_view text, std::string& value) {
  value.clear();
  std::size_t i = 0;
  while (i < text.size()) {
    char c = text[i];
    if (c == '\'') {
      std::size_t close = text.find('\'', i + 1);
      if (close == std::string_view::npos) return false;
      value.append(text.substr(i + 1, close - i - 1));
      i = close + 1;
    } else if (c == '"') {
      ++i;
      for (;;) {
        if (i >= text.size()) return false;
        char d = text[i];
        if (d == '"') {
          ++i;
          break;
        }
        if (d == '\\' && i + 1 < text.size()) {
          char e = text[i + 1];
          if (e == '"' || e == '\\' || e == '$' || e == '`') {
            value.push_back(e);
            i += 2;
            continue;
          }
        }
        value.push_back(d);
        ++i;
      }
    } else if (c == '\\') {
      if (i + 1 >= text.size()) return false;
      value.push_back(text[i + 1]);
      i += 2;
    } else if (isBlank(c)) {
      while (i < text.size() && isBlank(text[i])) ++i;
      return i == text.size() || text[i] == '#';
    } else {
      value.push_back(c);
      ++i;
    }
  }
  return true;
}

std::optional<std::string> versionIn(std::string_view text) {
  std::optional<std::string> version;
  std::string value;
  while (!text.empty()) {
    std::size_t newline = text.find('\n');
    std::string_view line = text.substr(0, newline);
    text = newline == std::string_view::npos ? std::string_view() : text.substr(newline + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    while (!line.empty() && isBlank(line.front())) line.remove_prefix(1);
    if (line.empty() || line.front() == '#' || !isKeyStart(line.front())) continue;
    std::size_t eq = 0;
    while (eq < line.size() && isKeyChar(line[eq])) ++eq;
    if (eq == line.size() || line[eq] != '=') continue;
    if (line.substr(0, eq) != "VERSION_ID") continue;
    if (!parseValue(line.substr(eq + 1), value)) continue;
    // The later assignment wins, an empty one too: it leaves no version.
    if (value.empty()) {
      version.reset();
    } else {
      version = value;
    }
  }
  return version;
}

}  // namespace

std::optional<std::string> productVersion() {
  std::string primary = rootedPath("/etc/os-release");
  std::optional<std::string> text = readTextFile(primary);
  if (!text) {
    struct stat st;
    // Only a missing file (a dangling link included) passes to the fallback;
    // one that is there but unreadable gives no version.
    if (::stat(primary.c_str(), &st) == 0 || errno != ENOENT) return std::nullopt;
    text = readTextFile(rootedPath("/usr/lib/os-release"));
    if (!text) return std::nullopt;
  }
  return versionIn(*text);
}

}  // namespace vfhost
