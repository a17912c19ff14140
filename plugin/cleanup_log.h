// SPDX-License-Identifier: MIT
#pragma once

// The priority of the cleanup's own log lines, shared by the walk, the
// background removal and the run. Failure rule: a constant; nothing fails.
namespace qazu {

// Every line the cleanup writes with vfhost::syslogLine: facility 14, level 6.
inline constexpr int kCleanupLogPriority = 118;

}  // namespace qazu
