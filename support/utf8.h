#pragma once

#include <string_view>

namespace vfsupport {

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool isValidUTF8(std::string_view text);

}  // namespace vfsupport
