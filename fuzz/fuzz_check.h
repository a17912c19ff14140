// SPDX-License-Identifier: MIT
#pragma once

// What the harnesses share: how a broken property is reported, and a UTF-8
// check of their own, so that no harness takes the code under test's word
// for which inputs are valid. A failed property prints what broke and
// aborts: libFuzzer then keeps the input as a crash file.

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace vffuzz {

// Called before a broken property aborts: a harness removes its scratch
// files there, which the abort would leave behind.
inline void (*beforeAbort)() = nullptr;

[[noreturn]] __attribute__((format(printf, 1, 2))) inline void fail(const char* format, ...) {
  std::va_list args;
  va_start(args, format);
  std::fputs("\n==== property broken: ", stderr);
  std::vfprintf(stderr, format, args);
  std::fputc('\n', stderr);
  va_end(args);
  if (beforeAbort) beforeAbort();
  std::abort();
}

#define VF_FUZZ_CHECK(condition, ...)              \
  do {                                             \
    if (!(condition)) ::vffuzz::fail(__VA_ARGS__); \
  } while (0)

// Strict UTF-8: shortest forms only, no surrogates, nothing above U+10FFFF.
inline bool isStrictUtf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    std::size_t length;
    char32_t point;
    if (lead < 0x80) {
      ++i;
      continue;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2, point = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3, point = lead & 0x0F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4, point = lead & 0x07;
    } else {
      return false;
    }
    if (text.size() - i < length) return false;
    for (std::size_t k = 1; k < length; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      point = (point << 6) | (next & 0x3F);
    }
    if ((length == 3 && point < 0x800) || (length == 4 && point < 0x10000)) return false;
    if ((point >= 0xD800 && point <= 0xDFFF) || point > 0x10FFFF) return false;
    i += length;
  }
  return true;
}

// Text the XML form can carry: strict UTF-8 without a control character
// other than tab, line feed and carriage return, and without U+FFFE and
// U+FFFF.
inline bool xmlCarries(std::string_view text) {
  if (!isStrictUtf8(text)) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 && c != '\t' && c != '\n' && c != '\r') return false;
    if (c == 0xEF && text.compare(i, 2, "\xEF\xBF") == 0 && i + 2 < text.size() &&
        (text[i + 2] == '\xBE' || text[i + 2] == '\xBF'))
      return false;  // U+FFFE, U+FFFF
  }
  return true;
}

}  // namespace vffuzz
