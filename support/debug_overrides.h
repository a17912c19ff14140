// SPDX-License-Identifier: MIT
#pragma once

#include <string_view>

#include "host/prefs/plist.h"

// The debug lookups for C++ callers inside the library. Each call reads its
// file afresh; nothing is cached. Failure rule: a file that is missing,
// unreadable or malformed is no dictionary, and every value in it is null.
namespace vfsupport {

// The value under key in "<root>/var/db/.OstrelSetupDebugInitialization", or null.
vfhost::plist::Value debugInitializationValue(std::string_view key);
// The value under key in "$HOME/.OstrelSetupDebugUser", or null; null also
// when there is no home folder (never a file at the real root).
vfhost::plist::Value debugUserValue(std::string_view key);

// The boolean reading of a value: a boolean gives itself, a number is true
// when not zero, a text is true when it is "true", "yes" or "1" in any case;
// everything else (null, a date, data, a list, a dictionary) is false.
bool booleanReading(const vfhost::plist::Value& value);

}  // namespace vfsupport
