// SPDX-License-Identifier: MIT
#pragma once

// Stepping through text that may or may not be UTF-8, for writers that keep
// what is valid and escape the rest byte by byte. Failure rule: nothing
// fails; an invalid sequence is length 0.

#include <cstddef>
#include <string>
#include <string_view>

#include "host/base/export.h"

namespace vfhost {

// The length (1 to 4) of the valid UTF-8 sequence that starts at text[at],
// or 0 when none does there: a stray continuation byte, a cut sequence, an
// overlong form, a surrogate, a code point above U+10FFFF (the strict rule
// of isValidUtf8). at must be below text.size(). Any thread.
[[nodiscard]] VF_EXPORT std::size_t utf8SequenceLength(std::string_view text, std::size_t at) noexcept;

// The code point of the valid sequence at text[at] (utf8SequenceLength must
// have said it is one).
[[nodiscard]] VF_EXPORT char32_t utf8CodePoint(std::string_view text, std::size_t at) noexcept;

// Text for people, as ls -b shows a name: a control character (C1 included),
// a backslash and every byte that is not part of valid UTF-8 become a C
// escape ("\n", "\t", "\\") or an octal one ("\033"); everything else stays.
// Whatever a file name, a stored value or another program's text holds, the
// result is one line that moves no cursor. Throws only std::bad_alloc. Any
// thread.
[[nodiscard]] VF_EXPORT std::string escapedForPeople(std::string_view text);

}  // namespace vfhost
