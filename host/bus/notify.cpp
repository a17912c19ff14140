// SPDX-License-Identifier: MIT
#include "host/bus/notify.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <systemd/sd-bus.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "host/bus/keep_loaded.h"
#include "host/base/unique_fd.h"

namespace vfhost::notify {
namespace {

using namespace std::chrono_literals;

constexpr const char* kPath = "/com/ostrel/Notification";
constexpr const char* kInterface = "com.ostrel.Notification";
constexpr const char* kMember = "Posted";

// How long observe() waits for its match rule to be in place, and how long a
// post may spend getting its message onto the socket. Both are far above the
// sub-millisecond cost on a live bus; they only bound a bus that has stopped
// answering, where the first call would otherwise hang for 90 s.
constexpr auto kMatchWait = 2s;
constexpr auto kPostWait = 2s;

class Service;

struct Entry {
  enum class State { Pending, Active, Dead };

  Service* service = nullptr;
  std::string name;
  // Guarded by the service's mutex.
  std::function<void()> callback;
  State state = State::Pending;
  bool cancelled = false;
  bool running = false;
  bool dropAfterRun = false;
  // The dispatch thread's alone.
  sd_bus_slot* slot = nullptr;
};

// The observing side: one thread per process owns the connection, adds and
// removes the match rules and runs every callback. Never destroyed: its
// thread may be inside a callback when the process exits.
class Service {
 public:
  Service() {
    wake_.reset(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!wake_) {
      return;
    }
    keepLoaded();
    try {
      std::thread thread([this] { run(); });
      thread_ = thread.get_id();
      thread.detach();
      usable_ = true;
    } catch (...) {
      // No thread: observations stay dead.
    }
  }

  std::shared_ptr<Entry> add(const std::string& name, std::function<void()> callback) {
    auto entry = std::make_shared<Entry>();
    entry->service = this;
    entry->name = name;
    entry->callback = std::move(callback);
    if (!usable_) {
      entry->state = Entry::State::Dead;
      return entry;
    }
    std::unique_lock lock(mutex_);
    adds_.push_back(entry);
    poke();
    // Wait until the rule is in place, so that a post made after this
    // returns is seen; but only so long, and never on the dispatch thread
    // itself (a callback that observes), which is the one doing the work.
    if (std::this_thread::get_id() != thread_) {
      // Past the wait the observation is handed out anyway: it fires once
      // the rule is in place, or never when the bus does not answer.
      (void)settled_.wait_for(lock, kMatchWait,
                              [&] { return entry->state != Entry::State::Pending; });
    }
    return entry;
  }

  void cancel(const std::shared_ptr<Entry>& entry) {
    std::function<void()> dropped;
    {
      std::unique_lock lock(mutex_);
      entry->cancelled = true;
      // A callback running on the dispatch thread finishes before the handle
      // is gone, unless this is that very callback dropping its own handle.
      if (std::this_thread::get_id() != thread_) {
        settled_.wait(lock, [&] { return !entry->running; });
      }
      if (entry->running) {
        entry->dropAfterRun = true;  // its own callback: let it finish first
      } else {
        dropped = std::move(entry->callback);
        entry->callback = nullptr;
      }
      if (usable_) {
        removals_.push_back(entry);
        poke();
      }
    }
    // The callback's captures go here, outside the lock.
  }

 private:
  static int onPosted(sd_bus_message*, void* userdata, sd_bus_error*) {
    auto* entry = static_cast<Entry*>(userdata);
    entry->service->deliver(*entry);
    return 0;  // let the other observations see it too
  }

  void deliver(Entry& entry) {
    {
      std::lock_guard lock(mutex_);
      if (entry.cancelled || !entry.callback) {
        return;
      }
      entry.running = true;
    }
    try {
      entry.callback();
    } catch (...) {
      // A callback must not throw; it must not unwind through the bus either.
    }
    std::function<void()> dropped;
    {
      std::lock_guard lock(mutex_);
      entry.running = false;
      // Only when the callback dropped its own handle; a handle dropped on
      // another thread waits for this and releases the captures itself, so
      // that they are gone when its destructor returns.
      if (entry.dropAfterRun) {
        dropped = std::move(entry.callback);
        entry.callback = nullptr;
      }
    }
    settled_.notify_all();
  }

  void poke() {
    const std::uint64_t one = 1;
    // A full counter (EAGAIN) is already a wake-up; nothing else can fail.
    (void)!write(wake_.get(), &one, sizeof one);
  }

  void settle(Entry& entry, Entry::State state) {
    {
      std::lock_guard lock(mutex_);
      entry.state = state;
    }
    settled_.notify_all();
  }

  bool connect() {
    if (bus_ == nullptr && sd_bus_open_user(&bus_) < 0) {
      bus_ = nullptr;
    }
    return bus_ != nullptr;
  }

  // The connection broke: its rules are gone with it. Observations made
  // afterwards connect afresh; the broken ones stay silent.
  void disconnect() {
    for (auto& entry : active_) {
      entry->slot = sd_bus_slot_unref(entry->slot);
      settle(*entry, Entry::State::Dead);
    }
    active_.clear();
    bus_ = sd_bus_close_unref(bus_);
  }

  void install(const std::shared_ptr<Entry>& entry) {
    {
      std::lock_guard lock(mutex_);
      if (entry->cancelled) {
        return;
      }
    }
    if (!connect()) {
      settle(*entry, Entry::State::Dead);
      return;
    }
    const std::string rule = std::string("type='signal',path='") + kPath + "',interface='" +
                             kInterface + "',member='" + kMember + "',arg0='" + entry->name + "'";
    // Synchronous: once it returns, the bus routes the name to us.
    if (sd_bus_add_match(bus_, &entry->slot, rule.c_str(), &Service::onPosted, entry.get()) < 0) {
      entry->slot = nullptr;
      settle(*entry, Entry::State::Dead);
      return;
    }
    active_.push_back(entry);
    settle(*entry, Entry::State::Active);
  }

  void remove(const std::shared_ptr<Entry>& entry) {
    const auto found = std::find(active_.begin(), active_.end(), entry);
    if (found == active_.end()) {
      return;
    }
    entry->slot = sd_bus_slot_unref(entry->slot);
    active_.erase(found);
  }

  int pollTimeoutMs() {
    std::uint64_t until = UINT64_MAX;
    if (sd_bus_get_timeout(bus_, &until) < 0 || until == UINT64_MAX) {
      return -1;
    }
    timespec now{};
    (void)clock_gettime(CLOCK_MONOTONIC, &now);  // cannot fail for this clock
    const std::uint64_t nowUs = static_cast<std::uint64_t>(now.tv_sec) * 1000000u +
                                static_cast<std::uint64_t>(now.tv_nsec) / 1000u;
    if (until <= nowUs) {
      return 0;
    }
    return static_cast<int>(std::min<std::uint64_t>((until - nowUs + 999) / 1000, 60000));
  }

  void run() {
    for (;;) {
      std::vector<std::shared_ptr<Entry>> adds;
      std::vector<std::shared_ptr<Entry>> removals;
      {
        std::lock_guard lock(mutex_);
        adds.swap(adds_);
        removals.swap(removals_);
      }
      for (const auto& entry : adds) {
        install(entry);
      }
      for (const auto& entry : removals) {
        remove(entry);
      }
      removals.clear();  // the last holder of an entry may be this list

      pollfd fds[2] = {{wake_.get(), POLLIN, 0}, {-1, 0, 0}};
      int timeout = -1;
      if (bus_ != nullptr) {
        // A bounded round, so that a flood of posts cannot hold back new
        // observations; messages left over make the poll below return at once.
        int r = 0;
        for (int round = 0; round < 64 && (r = sd_bus_process(bus_, nullptr)) > 0; ++round) {
        }
        if (r < 0) {
          disconnect();
        }
      }
      if (bus_ != nullptr) {
        const int fd = sd_bus_get_fd(bus_);
        const int events = sd_bus_get_events(bus_);
        if (fd >= 0 && events >= 0) {
          fds[1] = {fd, static_cast<short>(events), 0};
          timeout = pollTimeoutMs();
        } else {
          disconnect();
        }
      }
      if (poll(fds, fds[1].fd >= 0 ? 2 : 1, timeout) > 0 && (fds[0].revents & POLLIN)) {
        std::uint64_t count;
        (void)!read(wake_.get(), &count, sizeof count);  // only drains the wake-ups
      }
    }
  }

  bool usable_ = false;
  UniqueFd wake_;
  std::thread::id thread_;
  std::mutex mutex_;
  std::condition_variable settled_;
  std::vector<std::shared_ptr<Entry>> adds_;
  std::vector<std::shared_ptr<Entry>> removals_;
  // The dispatch thread's alone.
  sd_bus* bus_ = nullptr;
  std::vector<std::shared_ptr<Entry>> active_;
};

Service& service() {
  static Service* const instance = new Service;
  return *instance;
}

class Handle final : public Observation {
 public:
  explicit Handle(std::shared_ptr<Entry> entry) : entry_(std::move(entry)) {}
  ~Handle() override { entry_->service->cancel(entry_); }

 private:
  std::shared_ptr<Entry> entry_;
};

// The posting side: its own connection, made on the first post and again
// after any failure.
std::mutex postMutex;
sd_bus* postBus = nullptr;

void dropPostBus() { postBus = sd_bus_close_unref(postBus); }

// sd_bus_flush waits without a limit (on a stopped bus, for the whole
// authentication timeout); this drives the same writes with a deadline.
bool flushWithin(std::chrono::steady_clock::duration limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    std::uint64_t queued = 0;
    if (sd_bus_get_n_queued_write(postBus, &queued) < 0) {
      return false;
    }
    if (queued == 0) {
      return true;
    }
    const int r = sd_bus_process(postBus, nullptr);
    if (r < 0) {
      return false;
    }
    if (r > 0) {
      continue;
    }
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) {
      return false;
    }
    const auto leftUs = std::chrono::duration_cast<std::chrono::microseconds>(left).count() + 1;
    if (sd_bus_wait(postBus, static_cast<std::uint64_t>(leftUs)) < 0) {
      return false;
    }
  }
}

}  // namespace

bool isValidName(const std::string& name) {
  if (name.empty() || name.size() > 255) {
    return false;
  }
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
           c == '.' || c == '_' || c == '-';
  });
}

Observation::~Observation() = default;

std::shared_ptr<Observation> observe(const std::string& name, std::function<void()> callback) {
  if (!isValidName(name) || !callback) {
    return nullptr;
  }
  return std::make_shared<Handle>(service().add(name, std::move(callback)));
}

bool post(const std::string& name) {
  if (!isValidName(name)) {
    return false;
  }
  std::lock_guard lock(postMutex);
  if (postBus == nullptr && sd_bus_open_user(&postBus) < 0) {
    postBus = nullptr;
    return false;
  }
  if (sd_bus_emit_signal(postBus, kPath, kInterface, kMember, "s", name.c_str()) < 0 ||
      !flushWithin(kPostWait)) {
    dropPostBus();
    return false;
  }
  return true;
}

}  // namespace vfhost::notify
