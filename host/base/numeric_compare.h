// SPDX-License-Identifier: MIT
#pragma once

#include <string_view>
#include <vector>

#include "host/base/export.h"

// Version texts compared and taken apart. Failure rule: nothing fails;
// every text has an order and components. Any thread.
namespace vfhost {

// Orders two texts the way version components are ordered: every run of
// decimal digits counts by its numeric value (so "9" < "10", "007" == "7",
// with no limit on the run's length), every other character by its byte
// value. A text that is a proper prefix of the other, in this sense, is the
// smaller. Gives -1, 0 or 1.
[[nodiscard]] VF_EXPORT int compareNumericText(std::string_view a, std::string_view b);

// A version's components, split at every "." with nothing dropped: "1..2."
// gives "1", "", "2", "". The views point into version.
[[nodiscard]] VF_EXPORT std::vector<std::string_view> versionComponents(std::string_view version);

}  // namespace vfhost
