// SPDX-License-Identifier: MIT
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "host/base/export.h"

// Shared work queues, a repeating timer and one-shot signals.
//
// Failure rule: nothing fails but for running out of memory (std::bad_alloc,
// as for any std::function); work or a tick that throws is dropped, and the
// queue or timer goes on. A queue that cannot start a thread keeps the work
// and tries again at the next async. Every function may be called from any
// thread unless it says otherwise.
namespace vfhost::dispatch {

enum class Priority {
  Default,     // plain threads
  Background,  // nice 19 and best-effort I/O level 7, the lowest
};

// Runs work on a thread of the queue of that priority, soon, never on the
// caller's thread. A queue starts another thread whenever all of its threads
// are busy, up to 64 for the default queue and the number of cores (at least
// 4) for the background queue, so work may block. Threads live until the
// process ends. Work must not throw; an exception is dropped.
VF_EXPORT void async(Priority priority, std::function<void()> work);

// Gives the calling thread the Background queue's priorities (nice 19,
// best-effort I/O level 7); threads it starts afterwards inherit them, so a
// program that calls it before it starts any runs wholly at that priority.
// Best effort: a thread that cannot be lowered stays as it was. Any thread.
VF_EXPORT void lowerCallingThread() noexcept;

// A repeating timer on the default-priority queue: the first tick at once
// when started, then one every interval from the start time, leeway 0.
// Ticks never overlap; those missed behind a slow tick make one tick at
// once. An interval of zero or less ticks once. cancel() stops new ticks
// and does not wait for one already running; the tick handler, and what it
// holds, is released after the last tick. A timer cancelled before it is
// started never ticks. Dropping the timer cancels it, also from its tick.
class VF_EXPORT RepeatingTimer {
 public:
  RepeatingTimer(std::chrono::nanoseconds interval, std::function<void()> tick);
  ~RepeatingTimer();
  RepeatingTimer(const RepeatingTimer&) = delete;
  RepeatingTimer& operator=(const RepeatingTimer&) = delete;
  void start();
  void cancel();

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

// A counting signal created at zero, for one waiter. Each signal() lets one
// wait through. Not std::counting_semaphore: the one in Debian 12's
// libstdc++ (GCC 12) can lose a wakeup under contention (its release skips
// the notify while the count is positive, as a waiter fails its exchange
// and goes to sleep), and a lost wakeup here holds a run forever.
class VF_EXPORT Signal {
 public:
  Signal();
  ~Signal();
  Signal(const Signal&) = delete;
  Signal& operator=(const Signal&) = delete;
  void signal();
  void wait();
  // True when signalled before the deadline. wait and waitFor: the one
  // waiting thread; signal: any thread.
  [[nodiscard]] bool waitFor(std::chrono::nanoseconds timeout);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vfhost::dispatch
