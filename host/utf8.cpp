// SPDX-License-Identifier: MIT
#include "host/utf8.h"

#include <cstdint>

namespace vfhost {

namespace {

// The sequence's length by its lead byte, the smallest code point of that
// length, and the lead byte's payload; length 0 for a byte that leads none.
struct Lead {
  std::size_t length = 0;
  std::uint32_t min = 0;
  std::uint32_t bits = 0;
};

Lead leadOf(unsigned char byte) {
  if (byte < 0x80) return {1, 0, byte};
  if ((byte & 0xE0) == 0xC0) return {2, 0x80, byte & 0x1Fu};
  if ((byte & 0xF0) == 0xE0) return {3, 0x800, byte & 0x0Fu};
  if ((byte & 0xF8) == 0xF0) return {4, 0x10000, byte & 0x07u};
  return {};
}

}  // namespace

std::size_t utf8SequenceLength(std::string_view text, std::size_t at) noexcept {
  const Lead lead = leadOf(static_cast<unsigned char>(text[at]));
  if (lead.length <= 1 || at + lead.length > text.size()) return lead.length == 1 ? 1 : 0;
  std::uint32_t code = lead.bits;
  for (std::size_t k = 1; k < lead.length; ++k) {
    const auto byte = static_cast<unsigned char>(text[at + k]);
    if ((byte & 0xC0) != 0x80) return 0;
    code = (code << 6) | (byte & 0x3Fu);
  }
  if (code < lead.min || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return 0;
  return lead.length;
}

char32_t utf8CodePoint(std::string_view text, std::size_t at) noexcept {
  const Lead lead = leadOf(static_cast<unsigned char>(text[at]));
  std::uint32_t code = lead.bits;
  for (std::size_t k = 1; k < lead.length && at + k < text.size(); ++k)
    code = (code << 6) | (static_cast<unsigned char>(text[at + k]) & 0x3Fu);
  return static_cast<char32_t>(code);
}

}  // namespace vfhost
