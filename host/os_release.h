// SPDX-License-Identifier: MIT
#pragma once

#include <optional>
#include <string>

#include "host/export.h"

namespace vfhost {

// VERSION_ID of "<root>/etc/os-release", or of "<root>/usr/lib/os-release"
// only when the first is missing (a dangling link counts as missing; a file
// that is there but unreadable does not); nullopt when the file read has no
// VERSION_ID or an empty one. Read afresh on every call.
VF_EXPORT std::optional<std::string> productVersion();

}  // namespace vfhost
