// SPDX-License-Identifier: MIT
#include "host/prefs/base64.h"

namespace vfhost {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int digitOf(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

std::string base64Encode(const std::vector<std::uint8_t>& bytes) {
  std::string encoded;
  encoded.reserve((bytes.size() + 2) / 3 * 4);
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    const std::size_t n = bytes.size() - i < 3 ? bytes.size() - i : 3;
    std::uint32_t group = static_cast<std::uint32_t>(bytes[i]) << 16;
    if (n > 1) group |= static_cast<std::uint32_t>(bytes[i + 1]) << 8;
    if (n > 2) group |= bytes[i + 2];
    encoded += kAlphabet[group >> 18 & 63];
    encoded += kAlphabet[group >> 12 & 63];
    encoded += n > 1 ? kAlphabet[group >> 6 & 63] : '=';
    encoded += n > 2 ? kAlphabet[group & 63] : '=';
  }
  return encoded;
}

std::optional<std::vector<std::uint8_t>> base64Decode(std::string_view text) {
  std::vector<std::uint8_t> bytes;
  bytes.reserve(text.size() / 4 * 3);
  std::uint32_t group = 0;
  int count = 0, padding = 0;
  for (char c : text) {
    if (isBlank(c)) continue;
    if (c == '=') {
      if (count < 2) return std::nullopt;
      ++padding;
      ++count;
    } else {
      const int digit = digitOf(c);
      if (digit < 0 || padding > 0) return std::nullopt;
      group = group << 6 | static_cast<std::uint32_t>(digit);
      ++count;
    }
    if (count == 4) {
      group <<= 6 * padding;
      if (padding == 2 && (group & 0xFFFF) != 0) return std::nullopt;
      if (padding == 1 && (group & 0xFF) != 0) return std::nullopt;
      bytes.push_back(static_cast<std::uint8_t>(group >> 16));
      if (padding < 2) bytes.push_back(static_cast<std::uint8_t>(group >> 8));
      if (padding < 1) bytes.push_back(static_cast<std::uint8_t>(group));
      group = 0;
      count = 0;
      if (padding > 0) padding = 3;  // nothing may follow the padded group
    } else if (padding == 3) {
      return std::nullopt;
    }
  }
  if (count != 0) return std::nullopt;
  return bytes;
}

}  // namespace vfhost
