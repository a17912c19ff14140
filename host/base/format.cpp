// SPDX-License-Identifier: MIT
#include "host/base/format.h"

#include <cstdio>
#include <iterator>
#include <new>

namespace vfhost {

// Turns printf-style arguments and byte counts into strings. formatString only gathers its
// arguments into a va_list and hands them to formatStringV, which measures the result and, when it
// is short, finishes it in the same pass. humanSize stands apart and writes into its own fixed
// buffer.
std::optional<std::string> formatStringV(const char* format, va_list args) {
  // Most lines fit the stack buffer: one pass. A longer one is formatted
  // again into a string of the size the first pass measured.
  char small[512];
  va_list again;
  // The first vsnprintf uses args up, so the copy for a second pass has to be taken before it.
  va_copy(again, args);
  const int length = std::vsnprintf(small, sizeof small, format, args);
  std::optional<std::string> out;
  try {
    if (length >= 0 && static_cast<std::size_t>(length) < sizeof small) {
      out.emplace(small, static_cast<std::size_t>(length));
    } else if (length >= 0) {
      std::string text(static_cast<std::size_t>(length), '\0');
      if (std::vsnprintf(text.data(), text.size() + 1, format, again) == length)
        out.emplace(std::move(text));
    }
  } catch (const std::bad_alloc&) {
    out.reset();
  }
  va_end(again);
  return out;
}

std::optional<std::string> formatString(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::optional<std::string> out = formatStringV(format, args);
  va_end(args);
  return out;
}

std::string humanSize(std::uint64_t bytes) {
  static const char* const units[] = {"B", "KiB", "MiB", "GiB", "TiB", "PiB"};
  double value = static_cast<double>(bytes);
  std::size_t unit = 0;
  // 5033164 is divided twice and ends as 4.8 with MiB; past PiB only the number grows.
  while (value >= 1024.0 && unit + 1 < std::size(units)) {
    value /= 1024.0;
    ++unit;
  }
  char text[32];
  if (unit == 0) {
    std::snprintf(text, sizeof text, "%llu B", static_cast<unsigned long long>(bytes));
  } else {
    std::snprintf(text, sizeof text, "%.1f %s", value, units[unit]);
  }
  return text;
}

}  // namespace vfhost
