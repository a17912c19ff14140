// SPDX-License-Identifier: MIT
#include "host/bus/dispatch.h"

#include <linux/ioprio.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

#include "host/bus/keep_loaded.h"

namespace vfhost::dispatch {

// The calling thread only: on Linux both priorities belong to the thread,
// and threads it creates afterwards inherit them.
void lowerCallingThread() noexcept {
  const auto tid = static_cast<id_t>(gettid());
  // Best effort: a thread that cannot be lowered still does its work.
  (void)setpriority(PRIO_PROCESS, tid, 19);
  (void)syscall(SYS_ioprio_set, IOPRIO_WHO_PROCESS, static_cast<int>(tid),
                IOPRIO_PRIO_VALUE(IOPRIO_CLASS_BE, 7));
}

namespace {

// A queue served by detached threads that live until the process ends. A
// worker that takes the last idle place starts a spare, so a task that blocks
// (a timer loop, a waiter) never holds back the ones queued behind it; the
// spare is started by a worker of the same queue and so inherits its
// priorities. The width caps the number of threads.
class Queue {
 public:
  Queue(bool background, int width) : background_(background), width_(width) {}

  void push(std::function<void()> work) {
    std::lock_guard lock(mutex_);
    tasks_.push_back(std::move(work));
    if (idle_ > 0) {
      wake_.notify_one();
    } else if (threads_ < width_) {
      // Only when an earlier start failed: no worker is left to start one.
      spawnLocked();
    }
  }

  // Starts the first worker, which just waits for work.
  void start() {
    std::lock_guard lock(mutex_);
    spawnLocked();
  }

 private:
  void spawnLocked() {
    try {
      std::thread([this] { run(); }).detach();
      ++threads_;
      ++idle_;  // idle from birth, so that nobody else starts one meanwhile
    } catch (...) {
      // Out of threads: the next push tries again.
    }
  }

  void run() {
    if (background_) {
      lowerCallingThread();
    }
    std::unique_lock lock(mutex_);
    for (;;) {
      wake_.wait(lock, [this] { return !tasks_.empty(); });
      --idle_;
      std::function<void()> work = std::move(tasks_.front());
      tasks_.pop_front();
      if (idle_ == 0 && threads_ < width_) {
        spawnLocked();
      }
      lock.unlock();
      try {
        work();
      } catch (...) {
        // Work must not throw; one that does is dropped, not the thread.
      }
      work = nullptr;  // release what it holds before waiting again
      lock.lock();
      ++idle_;
    }
  }

  const bool background_;
  const int width_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> tasks_;
  int threads_ = 0;
  int idle_ = 0;
};

int cores() {
  return std::max(1, static_cast<int>(std::thread::hardware_concurrency()));
}

struct Queues {
  Queue normal{false, 64};
  Queue background{true, std::max(4, cores())};
};

// Both queues start their first thread together, from the first caller, so
// that a default-priority thread is never born of a lowered one. The queues
// are never destroyed: their threads may still be running at exit.
Queues& queues() {
  static Queues* const all = [] {
    keepLoaded();
    auto* made = new Queues;
    made->normal.start();
    made->background.start();
    return made;
  }();
  return *all;
}

}  // namespace

void async(Priority priority, std::function<void()> work) {
  if (!work) {
    return;
  }
  Queues& all = queues();
  (priority == Priority::Background ? all.background : all.normal).push(std::move(work));
}

// The timer's loop is one task on the default queue: it sleeps to each
// deadline and runs the tick itself, so ticks never overlap. Deadlines are
// whole intervals from the start; ticks missed behind a slow one collapse
// into a single tick at once, then the grid goes on.
struct RepeatingTimer::Impl {
  std::chrono::nanoseconds interval;
  std::mutex mutex;
  std::condition_variable wake;
  std::function<void()> tick;
  bool started = false;
  bool cancelled = false;

  void run(std::chrono::steady_clock::time_point origin) {
    std::unique_lock lock(mutex);
    for (std::int64_t k = 0;;) {
      if (wake.wait_until(lock, origin + k * interval, [this] { return cancelled; })) {
        break;
      }
      lock.unlock();
      try {
        tick();
      } catch (...) {
        // A tick must not throw; the timer goes on.
      }
      lock.lock();
      if (interval <= std::chrono::nanoseconds::zero()) {
        break;  // no interval: the first tick is the only one
      }
      const std::int64_t behind = (std::chrono::steady_clock::now() - origin) / interval;
      k = std::max(k + 1, behind);
    }
    // The handler's captures go with the timer's last tick.
    std::function<void()> done = std::move(tick);
    tick = nullptr;
    lock.unlock();
  }
};

RepeatingTimer::RepeatingTimer(std::chrono::nanoseconds interval, std::function<void()> tick)
    : impl_(std::make_shared<Impl>()) {
  impl_->interval = interval;
  impl_->tick = std::move(tick);
}

RepeatingTimer::~RepeatingTimer() { cancel(); }

void RepeatingTimer::start() {
  const auto origin = std::chrono::steady_clock::now();
  {
    std::lock_guard lock(impl_->mutex);
    if (impl_->started || impl_->cancelled || !impl_->tick) {
      return;
    }
    impl_->started = true;
  }
  async(Priority::Default, [impl = impl_, origin] { impl->run(origin); });
}

void RepeatingTimer::cancel() {
  std::function<void()> unused;
  std::lock_guard lock(impl_->mutex);
  if (impl_->cancelled) {
    return;
  }
  impl_->cancelled = true;
  if (impl_->started) {
    impl_->wake.notify_all();  // the loop drops the handler itself
  } else {
    unused = std::move(impl_->tick);
    impl_->tick = nullptr;
  }
}

// A plain count under a mutex: the timed wait runs on the steady clock, and
// there is no maximum count to overflow.
struct Signal::Impl {
  std::mutex mutex;
  std::condition_variable wake;
  std::uint64_t count = 0;
};

Signal::Signal() : impl_(std::make_unique<Impl>()) {}

Signal::~Signal() = default;

void Signal::signal() {
  std::lock_guard lock(impl_->mutex);
  ++impl_->count;
  impl_->wake.notify_one();
}

void Signal::wait() {
  std::unique_lock lock(impl_->mutex);
  impl_->wake.wait(lock, [this] { return impl_->count > 0; });
  --impl_->count;
}

bool Signal::waitFor(std::chrono::nanoseconds timeout) {
  using namespace std::chrono;
  std::unique_lock lock(impl_->mutex);
  const auto ready = [this] { return impl_->count > 0; };
  const auto now = steady_clock::now();
  // A timeout beyond any real deadline waits without one (and does not
  // overflow the clock).
  if (timeout >= hours(24 * 365 * 100)) {
    impl_->wake.wait(lock, ready);
  } else if (!impl_->wake.wait_until(lock, now + std::max(timeout, nanoseconds::zero()), ready)) {
    return false;
  }
  --impl_->count;
  return true;
}

}  // namespace vfhost::dispatch
