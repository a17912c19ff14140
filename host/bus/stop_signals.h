// SPDX-License-Identifier: MIT
#pragma once

// The process-wide request to stop: SIGTERM, SIGINT or SIGHUP, taken by a
// thread of its own (sigwait) instead of a handler, so that the work sees a
// flag it can check and a wait it can cut short, and the program ends its
// run through its own code: lock released, state left for the next run.
// Failure rule: nothing throws; a thread that cannot be started leaves the
// signals' default action (the process ends at once), which is as safe for
// the state, only silent.

#include <chrono>
#include <string>

#include "host/base/export.h"

namespace vfhost {

// Blocks the three signals in the calling thread, and so in every thread it
// starts from then on, and starts the thread that waits for them. The
// first one sets the stop request; a second one ends the process at once
// with 128 + its number (whatever is under way then is left as a kill
// leaves it: for the next run to finish). Call it from the main thread
// before any other thread starts; later calls do nothing. False when the
// thread could not be started (the signals are then unblocked again).
VF_EXPORT bool startStopSignalThread();

// The signal that asked the process to stop; 0 while none has. Any thread.
[[nodiscard]] VF_EXPORT int stopSignal();
[[nodiscard]] inline bool stopRequested() { return stopSignal() != 0; }

// Sleeps for duration, or less when a stop is requested meanwhile (or was
// already); true when it ended by the stop. Any thread.
VF_EXPORT bool sleepUnlessStopped(std::chrono::nanoseconds duration);

// A removal status callback (host/files/remove_tree.h) that answers non-zero once
// a stop is requested, so that a removal ends at its next item. Any thread.
VF_EXPORT int stopRequestedCallback(void* state, const char* path, void* context);

// "SIGTERM", "SIGINT", "SIGHUP"; "signal N" for any other. Any thread.
[[nodiscard]] VF_EXPORT std::string stopSignalName(int signal);

// Sets the stop request as the signal would, without one; 0 clears it
// again: for tests. Any thread.
VF_EXPORT void requestStopForTesting(int signal);

}  // namespace vfhost
