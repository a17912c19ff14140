// SPDX-License-Identifier: MIT
#include "host/base/utf8.h"

#include <cstdint>
#include <cstdio>

namespace vfhost {

namespace {

// The sequence's length by its lead byte, the smallest code point of that
// length, and the lead byte's payload; length 0 for a byte that leads none.
struct Lead {
  std::size_t length = 0;
  // A decoded value below this was spelled with more bytes than it needs: C0 AF decodes to 0x2F,
  // under the 0x80 that two bytes start at.
  std::uint32_t min = 0;
  std::uint32_t bits = 0;
};

Lead leadOf(unsigned char byte) {
  if (byte < 0x80) return {1, 0, byte};
  if ((byte & 0xE0) == 0xC0) return {2, 0x80, byte & 0x1Fu};
  if ((byte & 0xF0) == 0xE0) return {3, 0x800, byte & 0x0Fu};
  // This mask also lets F5 to F7 through; their values start at 0x140000, so the range check in
  // utf8SequenceLength turns them away.
  if ((byte & 0xF8) == 0xF0) return {4, 0x10000, byte & 0x07u};
  return {};
}

// Length of the printable UTF-8 sequence at text[i], or 0: C1 controls
// (U+0080 to U+009F) are not printable either.
std::size_t printableLength(std::string_view text, std::size_t i) {
  const std::size_t length = utf8SequenceLength(text, i);
  if (length == 0) return 0;
  // Decoded only after the length check, since utf8CodePoint does not validate what it reads.
  const char32_t code = utf8CodePoint(text, i);
  return code >= 0x80 && code <= 0x9F ? 0 : length;
}

void octal(std::string& out, unsigned char c) {
  char text[5];
  // Three digits every time, so a digit that follows in the text cannot be taken for part of the
  // escape; with the backslash and the terminator they fill the five bytes.
  std::snprintf(text, sizeof text, "\\%03o", c);
  out += text;
}

}  // namespace

std::size_t utf8SequenceLength(std::string_view text, std::size_t at) noexcept {
  const Lead lead = leadOf(static_cast<unsigned char>(text[at]));
  // A sequence cut off by the end of the text is refused here, before the loop could read past it.
  if (lead.length <= 1 || at + lead.length > text.size()) return lead.length == 1 ? 1 : 0;
  std::uint32_t code = lead.bits;
  for (std::size_t k = 1; k < lead.length; ++k) {
    const auto byte = static_cast<unsigned char>(text[at + k]);
    if ((byte & 0xC0) != 0x80) return 0;
    code = (code << 6) | (byte & 0x3Fu);
  }
  // ED A0 80 decodes to the surrogate 0xD800 and F4 90 80 80 to 0x110000; both are well formed bit
  // by bit and fail only here.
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

std::string escapedForPeople(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    switch (c) {
      case '\\': out += "\\\\"; ++i; continue;
      case '\a': out += "\\a"; ++i; continue;
      case '\b': out += "\\b"; ++i; continue;
      case '\f': out += "\\f"; ++i; continue;
      case '\n': out += "\\n"; ++i; continue;
      case '\r': out += "\\r"; ++i; continue;
      case '\t': out += "\\t"; ++i; continue;
      case '\v': out += "\\v"; ++i; continue;
      default: break;
    }
    const std::size_t length = c < 0x20 || c == 0x7F ? 0 : printableLength(text, i);
    if (length == 0) {
      octal(out, c);
      // Only one byte is passed over, so valid text right after a bad byte is still kept. For C2
      // 85 the lead becomes "\302", then 85 is met alone and becomes "\205".
      ++i;
      continue;
    }
    out.append(text.substr(i, length));
    i += length;
  }
  return out;
}

}  // namespace vfhost
