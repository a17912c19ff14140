// SPDX-License-Identifier: MIT
#pragma once

#include <optional>
#include <string>

#include "host/base/export.h"

// The system's version record. Failure rule: nothing throws (but
// std::bad_alloc); a record that is absent, unreadable or says nothing is
// nullopt. Any thread.
namespace vfhost {

// VERSION_ID of "<root>/etc/os-release", or of "<root>/usr/lib/os-release"
// only when the first is missing (a dangling link counts as missing; a file
// that is there but unreadable does not); nullopt when the file read has no
// VERSION_ID or an empty one. Read afresh on every call.
[[nodiscard]] VF_EXPORT std::optional<std::string> productVersion();

}  // namespace vfhost
