// SPDX-License-Identifier: MIT
#pragma once

// One JSON document from a property-list value, for the commands' --json.
// Failure rule: every value has a form; nothing fails.

#include <string>

#include "host/prefs/plist.h"

namespace ambrel::json {

// How data values are written: each command keeps the form its documents
// have always had (qazu-cleanup and ambrel-firstlogin hex, ambrel-defaults
// base64, as property lists carry data).
enum class DataForm { Hex, Base64 };

// Dictionaries become objects (keys in their sorted order), arrays arrays,
// texts strings, integers numbers, reals the shortest number that reads back
// as the same double (one that is not finite is null), booleans true and
// false, null null, a date its ISO 8601 text in UTC (vfhost::plist::dateText:
// four-digit years, the signed expanded form outside 1 to 9999), data its
// bytes as lowercase hex or base64 text. Texts are written as they are where they are
// valid UTF-8; '"', '\', the C0 controls and DEL are escaped, and each byte
// that is not part of valid UTF-8 becomes "\udcXX" (XX the byte), the form
// Python's surrogateescape gives back as the same byte, so a file name of any
// bytes comes through. Indented by two spaces, with a final line feed. Any
// thread.
[[nodiscard]] std::string document(const vfhost::plist::Value& value, DataForm data = DataForm::Hex);

}  // namespace ambrel::json
