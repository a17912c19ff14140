// SPDX-License-Identifier: MIT
#include "host/bus/dispatch.h"

#include <gtest/gtest.h>
#include <linux/ioprio.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

namespace vfhost::dispatch {
namespace {

using namespace std::chrono_literals;

// What the kernel reports for one thread. ioprio is the packed class and level, so it compares
// directly with IOPRIO_PRIO_VALUE.
struct Priorities {
  int nice;
  int ioprio;
};

// Must run on the thread being measured: both calls take the thread id from gettid(), because
// Linux keeps these priorities per thread.
Priorities ofThisThread() {
  errno = 0;
  const int nice = getpriority(PRIO_PROCESS, static_cast<id_t>(gettid()));
  const int ioprio = static_cast<int>(syscall(SYS_ioprio_get, IOPRIO_WHO_PROCESS, gettid()));
  return {nice, ioprio};
}

// Tasks and ticks may still touch the test's locals just after they signal:
// a test waits until the work has let go of a token before its locals go.
bool released(const std::weak_ptr<int>& token) {
  // Polls at most 2000 times 5 ms, so about 10 s, and leaves as soon as the last owner is gone.
  for (int i = 0; i < 2000 && !token.expired(); ++i) {
    std::this_thread::sleep_for(5ms);
  }
  return token.expired();
}

// The write to seen reaches the caller through the signal's mutex, so a successful wait makes the
// plain struct readable.
Priorities onQueue(Priority priority) {
  Priorities seen{};
  Signal done;
  async(priority, [&] {
    seen = ofThisThread();
    done.signal();
  });
  EXPECT_TRUE(done.waitFor(10s));
  return seen;
}

TEST(DispatchAsync, RunsEveryTaskOffTheCallersThread) {
  constexpr int kTasks = 200;
  std::mutex mutex;
  std::set<std::thread::id> threads;
  std::atomic<int> ran{0};
  Signal done;
  for (int i = 0; i < kTasks; ++i) {
    async(i % 2 ? Priority::Default : Priority::Background, [&] {
      {
        std::lock_guard lock(mutex);
        threads.insert(std::this_thread::get_id());
      }
      // The id is stored before the count goes up, so the task that reaches 200 signals when every
      // id is in the set, and the check below can read it without the mutex.
      if (++ran == kTasks) {
        done.signal();
      }
    });
  }
  ASSERT_TRUE(done.waitFor(20s));
  EXPECT_EQ(threads.count(std::this_thread::get_id()), 0u);
}

TEST(DispatchAsync, ABlockedTaskDoesNotHoldBackTheNextOne) {
  for (Priority priority : {Priority::Default, Priority::Background}) {
    Signal release;
    Signal second;
    auto token = std::make_shared<int>();
    async(priority, [&, token] { release.wait(); });
    async(priority, [&] { second.signal(); });
    EXPECT_TRUE(second.waitFor(10s));
    release.signal();
    std::weak_ptr<int> watch = token;
    token.reset();
    // The first task refers to release on this stack frame, so the next round must not begin until
    // its closure is destroyed.
    ASSERT_TRUE(released(watch));
  }
}

// Each background worker lowers itself before taking work, so it does not matter which one serves
// the probe.
TEST(DispatchAsync, BackgroundThreadsRunAtNice19AndBestEffortLevel7) {
  const Priorities background = onQueue(Priority::Background);
  EXPECT_EQ(background.nice, 19);
  EXPECT_EQ(background.ioprio, IOPRIO_PRIO_VALUE(IOPRIO_CLASS_BE, 7));
}

TEST(DispatchAsync, DefaultThreadsKeepTheProcessPriorityEvenWhenQueuedFromBackground) {
  const Priorities mine = ofThisThread();
  // Keep the default queue busy so that it must grow while a background task
  // queues more work to it: no new default thread may inherit nice 19.
  constexpr int kBlockers = 6;
  Signal release;
  auto token = std::make_shared<int>();
  for (int i = 0; i < kBlockers; ++i) {
    async(Priority::Default, [&, token] { release.wait(); });
  }
  Priorities seen{};
  Signal done;
  async(Priority::Background, [&] {
    async(Priority::Default, [&] {
      seen = ofThisThread();
      done.signal();
    });
  });
  ASSERT_TRUE(done.waitFor(10s));
  // Signals are counted: six of them let through the six blockers that share this one Signal.
  for (int i = 0; i < kBlockers; ++i) {
    release.signal();
  }
  std::weak_ptr<int> watch = token;
  token.reset();
  ASSERT_TRUE(released(watch));
  EXPECT_EQ(seen.nice, mine.nice);
  EXPECT_NE(seen.ioprio, IOPRIO_PRIO_VALUE(IOPRIO_CLASS_BE, 7));
}

TEST(DispatchAsync, AThrowingTaskDoesNotStopTheQueue) {
  // An int, not a std::exception: only a catch-all in the worker keeps it from ending the process.
  async(Priority::Default, [] { throw 1; });
  Signal done;
  async(Priority::Default, [&] { done.signal(); });
  EXPECT_TRUE(done.waitFor(10s));
}

TEST(DispatchTimer, FirstTickComesAtOnceOnAnotherThread) {
  const auto caller = std::this_thread::get_id();
  // Starts true so that the check below passes only if a tick really wrote false.
  std::atomic<bool> onCaller{true};
  Signal ticked;
  RepeatingTimer timer(1h, [&] {
    onCaller = std::this_thread::get_id() == caller;
    ticked.signal();
  });
  timer.start();
  // With an hour-long interval only the first, immediate tick can arrive.
  ASSERT_TRUE(ticked.waitFor(10s));
  EXPECT_FALSE(onCaller);
  EXPECT_FALSE(ticked.waitFor(200ms));
}

TEST(DispatchTimer, TicksRepeatWithoutOverlapping) {
  std::atomic<int> ticks{0};
  std::atomic<int> inside{0};
  std::atomic<int> mostInside{0};
  Signal enough;
  auto token = std::make_shared<int>();
  std::weak_ptr<int> watch = token;
  // Each tick outlasts the interval: the next one must wait for it.
  RepeatingTimer timer(5ms, [&, token] {
    const int now = ++inside;
    mostInside = std::max(mostInside.load(), now);
    std::this_thread::sleep_for(15ms);
    --inside;
    // Equality, not at least: ticks that still run before cancel() must not signal again.
    if (++ticks == 5) {
      enough.signal();
    }
  });
  timer.start();
  // Leaves the handler's copy as the only owner, so watch expires exactly when the timer loop
  // drops the handler.
  token.reset();
  ASSERT_TRUE(enough.waitFor(20s));
  timer.cancel();
  ASSERT_TRUE(released(watch));
  EXPECT_EQ(mostInside, 1);
}

TEST(DispatchTimer, CancelStopsTicksAndReleasesTheHandler) {
  auto held = std::make_shared<int>(0);
  std::weak_ptr<int> watch = held;
  std::atomic<int> ticks{0};
  Signal twice;
  RepeatingTimer timer(50ms, [&ticks, &twice, held] {
    if (++ticks == 2) {
      twice.signal();
    }
  });
  held.reset();
  timer.start();
  ASSERT_TRUE(twice.waitFor(20s));
  EXPECT_FALSE(watch.expired()) << "a running timer holds its handler";
  timer.cancel();
  const int atCancel = ticks;
  ASSERT_TRUE(released(watch));
  // Four intervals long, enough for a loop that ignored the cancel to show more ticks.
  std::this_thread::sleep_for(200ms);
  // One tick may have been under way when cancel() returned, no more.
  EXPECT_LE(ticks, atCancel + 1);
}

TEST(DispatchTimer, DroppingTheTimerInsideItsTickDoesNotDeadlock) {
  std::atomic<int> ticks{0};
  Signal dropped;
  auto token = std::make_shared<int>();
  std::weak_ptr<int> watch = token;
  std::unique_ptr<RepeatingTimer> timer;
  timer = std::make_unique<RepeatingTimer>(10ms, [&, token] {
    ++ticks;
    // Destroys the timer from its own handler. The loop runs ticks with the mutex unlocked, so
    // cancel() can take it, and it holds its own reference to the shared state. Since the timer
    // was started, cancel() leaves the handler to the loop, so the captures used on the next line
    // are still alive.
    timer.reset();
    dropped.signal();
  });
  token.reset();
  timer->start();
  ASSERT_TRUE(dropped.waitFor(10s));
  ASSERT_TRUE(released(watch));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(ticks, 1);
}

TEST(DispatchTimer, NeitherCancelledNorDroppedBeforeStartEverTicks) {
  std::atomic<int> ticks{0};
  {
    // Going out of scope unstarted, it queues no loop at all; the second timer does call start(),
    // which returns on seeing the cancelled flag.
    RepeatingTimer never(1ms, [&] { ++ticks; });
  }
  RepeatingTimer cancelled(1ms, [&] { ++ticks; });
  cancelled.cancel();
  cancelled.start();
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(ticks, 0);
}

TEST(DispatchTimer, NoIntervalTicksOnce) {
  std::atomic<int> ticks{0};
  auto token = std::make_shared<int>();
  std::weak_ptr<int> watch = token;
  RepeatingTimer timer(0ns, [&, token] { ++ticks; });
  token.reset();
  timer.start();
  // Nothing has called cancel() here, so the release can only come from the loop ending by itself.
  ASSERT_TRUE(released(watch)) << "the loop ends after its one tick";
  EXPECT_EQ(ticks, 1);
}

TEST(DispatchSignal, CountsAndTimesOut) {
  Signal signal;
  const auto before = std::chrono::steady_clock::now();
  EXPECT_FALSE(signal.waitFor(50ms));
  EXPECT_GE(std::chrono::steady_clock::now() - before, 50ms);
  EXPECT_FALSE(signal.waitFor(0ns));
  // A negative timeout is clamped to zero, a plain check of the count.
  EXPECT_FALSE(signal.waitFor(-1s));

  // Both come before any wait and must not merge: the count goes to 2, then 1 and 0 with the two
  // waits that succeed.
  signal.signal();
  signal.signal();
  EXPECT_TRUE(signal.waitFor(0ns));
  // Above the hundred-year threshold, so this takes the path without a deadline; adding it to the
  // current time would overflow. The remaining count lets it return at once.
  EXPECT_TRUE(signal.waitFor(std::chrono::nanoseconds::max()));
  EXPECT_FALSE(signal.waitFor(0ns)) << "two signals, two waits";
}

TEST(DispatchSignal, WakesAWaiterOnAnotherThread) {
  Signal signal;
  std::thread raiser([&] {
    // Gives the main thread time to block first, so that the wakeup itself is exercised.
    std::this_thread::sleep_for(50ms);
    signal.signal();
  });
  EXPECT_TRUE(signal.waitFor(20s));
  raiser.join();
  // Here the signal may come before or after wait() begins; the count makes both orders work.
  std::thread later([&] { signal.signal(); });
  signal.wait();
  later.join();
}

}  // namespace
}  // namespace vfhost::dispatch
