// SPDX-License-Identifier: MIT
#include "host/bus/stop_signals.h"

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "host/base/test_dir.h"

namespace vfhost {
namespace {

using namespace std::chrono_literals;

// In a child of its own, as the signals and the flag are the process's: the
// first signal, sent to the process as kill(1) sends it, sets the flag and
// wakes a sleeper on another thread at once; the second one ends the
// process with 128 + its number.
TEST(StopSignals, TheFirstSignalStopsTheWorkTheSecondEndsTheProcess) {
  testing::ChildOutcome out = testing::runInChild([](std::string& report) {
    if (!startStopSignalThread()) {
      report = "no signal thread";
      return 1;
    }
    if (stopRequested() || stopRequestedCallback(nullptr, nullptr, nullptr) != 0) report += "stopped at once; ";
    bool woken = false;
    std::chrono::steady_clock::duration slept{};
    std::thread sleeper([&] {
      const auto start = std::chrono::steady_clock::now();
      woken = sleepUnlessStopped(30s);
      slept = std::chrono::steady_clock::now() - start;
    });
    std::this_thread::sleep_for(100ms);
    ::kill(::getpid(), SIGHUP);
    sleeper.join();
    if (!woken || slept > 5s) report += "the sleeper slept on; ";
    if (stopSignal() != SIGHUP || stopSignalName(stopSignal()) != "SIGHUP") report += "not SIGHUP; ";
    if (stopRequestedCallback(nullptr, nullptr, nullptr) == 0) report += "the removal goes on; ";
    if (!sleepUnlessStopped(30s)) report += "a later sleep waits; ";
    if (!report.empty()) return 1;
    ::kill(::getpid(), SIGINT);
    std::this_thread::sleep_for(10s);
    report = "the second signal did not end the process";
    return 1;
  });
  EXPECT_EQ(out.code, 128 + SIGINT) << out.message;
}

// Without the thread, a signal keeps its default action (the control that
// shows the child above could have been killed).
TEST(StopSignals, WithoutTheThreadASignalEndsTheProcess) {
  testing::ChildOutcome out = testing::runInChild([](std::string& report) {
    ::kill(::getpid(), SIGTERM);
    std::this_thread::sleep_for(10s);
    report = "still here";
    return 1;
  });
  EXPECT_EQ(out.code, 128 + SIGTERM) << out.message;
}

}  // namespace
}  // namespace vfhost
