// SPDX-License-Identifier: MIT
#pragma once

// Base64 in the standard alphabet with padding, for the property lists' data
// elements and the commands that print or take data. Failure rule: encoding
// cannot fail; decoding gives nullopt for any text that is not base64.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/base/export.h"

namespace vfhost {

// The bytes as one line of base64, "=" padded, no line breaks. Any thread.
[[nodiscard]] VF_EXPORT std::string base64Encode(const std::vector<std::uint8_t>& bytes);

// The bytes that text encodes, read strictly: only the standard alphabet,
// blanks (space, tab, line feed, carriage return) anywhere, whole groups of
// four, "=" only as the last one or two characters and no stray bits in
// front of the padding; nullopt otherwise. Empty text is no bytes. Any
// thread.
[[nodiscard]] VF_EXPORT std::optional<std::vector<std::uint8_t>> base64Decode(std::string_view text);

}  // namespace vfhost
