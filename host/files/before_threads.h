// SPDX-License-Identifier: MIT
#pragma once

// The process-wide setup that is cheap only while the process has one
// thread, done once, first thing in main(), by every program that runs a
// removal. Growing the descriptor table is the one such setup: in a process
// with several threads each growth waits for an RCU grace period (10-39 ms
// measured), longer than a whole small removal. The other process-wide
// settings (the locale, the system root, the stop signals' mask, a low-disk
// run's priorities) cost the same at any time; the programs set them before
// their first thread because threads inherit or read them, not for speed.
// Failure rule: nothing throws and nothing fails; what cannot be done here
// is done by the removal's pool when it starts, only slower.

#include <cstddef>

#include "host/base/export.h"

namespace vfhost {

// Grows the descriptor table so that every descriptor a removal may hold
// under the current soft open-file limit has its place. Call it first in
// main(), before any thread starts (a module loaded into a host of another
// maker's cannot, and its pool calls reserveDescriptorTable() itself).
// Main thread only.
VF_EXPORT void prepareBeforeThreads();

// Grows the table to what a removal may hold under the current limit (half
// the limit and a margin), unless an earlier call already grew it as far:
// then nothing, not even a system call. Any thread; with several threads a
// growth waits for the grace period.
VF_EXPORT void reserveDescriptorTable();

// The highest descriptor number the table was grown to hold here; 0 before
// the first growth. Any thread.
[[nodiscard]] VF_EXPORT std::size_t reservedDescriptorTable();

}  // namespace vfhost
