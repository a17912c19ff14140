#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "host/export.h"

// Shared work queues, a repeating timer and one-shot signals.
namespace vfhost::dispatch {

enum class Priority {
  Default,     // plain threads
  Background,  // nice 19 and best-effort I/O level 7, the lowest
};

// Runs work on a thread of the queue of that priority, soon.
VF_EXPORT void async(Priority priority, std::function<void()> work);

// A repeating timer on the default-priority queue: the first tick at once
// when started, then one every interval, leeway 0. cancel() stops new ticks
// and does not wait for one already running. Dropping the timer cancels it.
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

// A counting signal created at zero, for one waiter.
class VF_EXPORT Signal {
 public:
  Signal();
  ~Signal();
  Signal(const Signal&) = delete;
  Signal& operator=(const Signal&) = delete;
  void signal();
  void wait();
  // True when signalled before the deadline.
  bool waitFor(std::chrono::nanoseconds timeout);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vfhost::dispatch
