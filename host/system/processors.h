// SPDX-License-Identifier: MIT
#pragma once

// How many processors this process may use, for sizing its thread pools.
// Failure rule: what cannot be read does not limit; the answer is always at
// least 1.

#include <string>
#include <string_view>

#include "host/base/export.h"

namespace vfhost {

// The processors this process may run on: its affinity mask, further limited
// by the CPU quota of its cgroup (v2 "cpu.max", also of the cgroups above
// it), rounded up. Any thread.
[[nodiscard]] VF_EXPORT unsigned usableProcessors();

// The whole processors a cgroup v2 "cpu.max" text allows ("QUOTA PERIOD",
// rounded up); 0 for "max" or a text that does not parse.
[[nodiscard]] VF_EXPORT unsigned cpuMaxProcessors(std::string_view cpuMax);

// The smallest limit of cpu.max in the cgroup named by a /proc/self/cgroup
// text and in every cgroup above it, under the cgroup file system at root;
// 0 when none limits.
[[nodiscard]] VF_EXPORT unsigned cgroupProcessorLimit(const std::string& root,
                                                      std::string_view procSelfCgroup);

// The threads for removing files: the usable processors, up to the count
// beyond which the benchmark measured no further gain. Any thread.
[[nodiscard]] VF_EXPORT unsigned removalThreads();

}  // namespace vfhost
