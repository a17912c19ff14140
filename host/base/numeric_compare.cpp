// SPDX-License-Identifier: MIT
#include "host/base/numeric_compare.h"

#include <cstddef>

namespace vfhost {
namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

int sign(int difference) { return difference < 0 ? -1 : (difference > 0 ? 1 : 0); }

}  // namespace

int compareNumericText(std::string_view a, std::string_view b) {
  std::size_t i = 0;
  std::size_t j = 0;
  while (i < a.size() && j < b.size()) {
    if (isDigit(a[i]) && isDigit(b[j])) {
      // Compare the runs' values without converting them, so that a run of
      // any length works: drop leading zeros, then the longer run is the
      // greater, then the first differing digit decides.
      while (i < a.size() && a[i] == '0') ++i;
      while (j < b.size() && b[j] == '0') ++j;
      std::size_t ia = i;
      std::size_t jb = j;
      while (ia < a.size() && isDigit(a[ia])) ++ia;
      while (jb < b.size() && isDigit(b[jb])) ++jb;
      if (ia - i != jb - j) return ia - i < jb - j ? -1 : 1;
      for (; i < ia; ++i, ++j) {
        if (a[i] != b[j]) return a[i] < b[j] ? -1 : 1;
      }
      j = jb;
      continue;
    }
    auto ca = static_cast<unsigned char>(a[i]);
    auto cb = static_cast<unsigned char>(b[j]);
    if (ca != cb) return sign(static_cast<int>(ca) - static_cast<int>(cb));
    ++i;
    ++j;
  }
  if (i < a.size()) return 1;
  if (j < b.size()) return -1;
  return 0;
}

std::vector<std::string_view> versionComponents(std::string_view version) {
  std::vector<std::string_view> components;
  for (;;) {
    std::size_t dot = version.find('.');
    components.push_back(version.substr(0, dot));
    if (dot == std::string_view::npos) return components;
    version.remove_prefix(dot + 1);
  }
}

}  // namespace vfhost
