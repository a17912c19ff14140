// SPDX-License-Identifier: MIT
#include "host/bus/stop_signals.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace vfhost {

namespace {

constexpr int kStopSignals[] = {SIGTERM, SIGINT, SIGHUP};

struct StopState {
  std::atomic<int> signal{0};
  std::mutex mutex;
  std::condition_variable stopped;
};

StopState& stopState() {
  // Never destroyed: the signal thread and sleepers may outlive static
  // destruction at exit.
  static auto* state = new StopState();
  return *state;
}

sigset_t stopSet() {
  sigset_t set;
  sigemptyset(&set);
  for (int s : kStopSignals) sigaddset(&set, s);
  return set;
}

void setStop(int signal) {
  StopState& state = stopState();
  {
    // Under the lock, so that a sleeper between its check and its wait
    // cannot miss the notification.
    std::lock_guard lock(state.mutex);
    state.signal.store(signal);
  }
  state.stopped.notify_all();
}

void waitForSignals(sigset_t set) {
  for (;;) {
    int received = 0;
    if (::sigwait(&set, &received) != 0) continue;
    if (stopState().signal.load() != 0) ::_exit(128 + received);  // asked twice: no more waiting
    setStop(received);
  }
}

}  // namespace

bool startStopSignalThread() {
  static std::once_flag once;
  static bool started = false;
  std::call_once(once, [] {
    const sigset_t set = stopSet();
    sigset_t previous;
    if (::pthread_sigmask(SIG_BLOCK, &set, &previous) != 0) return;
    try {
      std::thread(waitForSignals, set).detach();  // blocked in sigwait until the process ends
      started = true;
    } catch (...) {
      (void)::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    }
  });
  return started;
}

int stopSignal() { return stopState().signal.load(); }

bool sleepUnlessStopped(std::chrono::nanoseconds duration) {
  StopState& state = stopState();
  std::unique_lock lock(state.mutex);
  return state.stopped.wait_for(lock, duration, [&state] { return state.signal.load() != 0; });
}

int stopRequestedCallback(void*, const char*, void*) { return stopRequested() ? 1 : 0; }

std::string stopSignalName(int signal) {
  switch (signal) {
    case SIGTERM: return "SIGTERM";
    case SIGINT: return "SIGINT";
    case SIGHUP: return "SIGHUP";
    default: return "signal " + std::to_string(signal);
  }
}

void requestStopForTesting(int signal) { setStop(signal); }

}  // namespace vfhost
