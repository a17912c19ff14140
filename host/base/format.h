// SPDX-License-Identifier: MIT
#pragma once

#include <cstdarg>
#include <cstdint>
#include <optional>
#include <string>

#include "host/base/export.h"

// printf-style formatting into a std::string of any length, with the
// compiler checking each format against its arguments.
//
// Failure rule: nullopt when the C library cannot apply the format (an
// encoding error, a result longer than INT_MAX) or memory runs out; never
// throws. Any thread. The calling thread's locale applies: a caller that
// needs the C locale's numbers sets it around the call (uselocale).
namespace vfhost {

[[nodiscard]] VF_EXPORT std::optional<std::string> formatString(const char* format, ...)
    __attribute__((format(printf, 1, 2)));

// As formatString, for a caller that takes the arguments itself; args is
// used up as vsnprintf uses it (va_end it afterwards, as always).
[[nodiscard]] VF_EXPORT std::optional<std::string> formatStringV(const char* format, va_list args)
    __attribute__((format(printf, 1, 0)));

// A size for people: "0 B", "512 B", "4.8 MiB" (powers of 1,024, one
// decimal above bytes, in the thread's locale). Throws only std::bad_alloc.
[[nodiscard]] VF_EXPORT std::string humanSize(std::uint64_t bytes);

}  // namespace vfhost
