// SPDX-License-Identifier: MIT
#pragma once

// One JSON document from a property-list value, for --json. Failure rule:
// every value has a form; nothing fails.

#include <string>

#include "host/plist.h"

namespace ambrel::json {

// Dictionaries become objects (keys in their sorted order), arrays arrays,
// texts strings, integers and reals numbers (a real that is not finite is
// null), booleans true and false, null null, a date its ISO 8601 text in
// UTC, data its bytes as lowercase hex text. Texts are written as they are
// where they are valid UTF-8; control characters, '"' and '\' are escaped,
// and each byte that is not part of valid UTF-8 becomes "\udcXX" (XX the
// byte), the form Python's surrogateescape gives back as the same byte, so a
// file name of any bytes comes through. Indented by two spaces, with a final
// line feed.
std::string document(const vfhost::plist::Value& value);

}  // namespace ambrel::json
