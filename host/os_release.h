#pragma once

#include <optional>
#include <string>

#include "host/export.h"

namespace vfhost {

// VERSION_ID of "<root>/etc/os-release", or of "<root>/usr/lib/os-release"
// only when the first is missing; nullopt when neither has one.
VF_EXPORT std::optional<std::string> productVersion();

}  // namespace vfhost
