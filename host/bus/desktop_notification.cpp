// SPDX-License-Identifier: MIT
#include "host/bus/desktop_notification.h"

#include <systemd/sd-bus.h>

#include <memory>

#include "host/base/format.h"

namespace vfhost::desktop_notification {
namespace {

constexpr const char* kService = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";
constexpr const char* kInterface = "org.freedesktop.Notifications";

// Closed, never flushed: a flush waits without a limit on a bus that has
// stopped reading.
struct BusClose {
  void operator()(sd_bus* bus) const { sd_bus_close_unref(bus); }
};
struct MessageUnref {
  void operator()(sd_bus_message* message) const { sd_bus_message_unref(message); }
};
struct SlotUnref {
  void operator()(sd_bus_slot* slot) const { sd_bus_slot_unref(slot); }
};

struct Answer {
  bool arrived = false;
  bool shown = false;
};

int onReply(sd_bus_message* reply, void* userdata, sd_bus_error*) {
  auto* answer = static_cast<Answer*>(userdata);
  answer->arrived = true;
  // An error reply is also how sd-bus reports the call's own timeout, and
  // how the bus says that no one owns the name and none can be started.
  std::uint32_t id = 0;
  answer->shown = !sd_bus_message_is_method_error(reply, nullptr) &&
                  sd_bus_message_read(reply, "u", &id) > 0;
  return 0;
}

// The Notify call: app_name, replaces_id, app_icon, summary, body, actions,
// hints, expire_timeout (-1: the service decides).
std::unique_ptr<sd_bus_message, MessageUnref> notifyCall(sd_bus* bus, const Message& message) {
  sd_bus_message* raw = nullptr;
  if (sd_bus_message_new_method_call(bus, &raw, kService, kPath, kInterface, "Notify") < 0) {
    return nullptr;
  }
  std::unique_ptr<sd_bus_message, MessageUnref> call(raw);
  if (sd_bus_message_append(raw, "susss", message.appName.c_str(), std::uint32_t{0},
                            message.icon.c_str(), message.summary.c_str(),
                            message.body.c_str()) < 0 ||
      sd_bus_message_append_strv(raw, nullptr) < 0 ||
      sd_bus_message_open_container(raw, 'a', "{sv}") < 0 ||
      sd_bus_message_close_container(raw) < 0 ||
      sd_bus_message_append(raw, "i", std::int32_t{-1}) < 0) {
    return nullptr;
  }
  return call;
}

}  // namespace

std::string freedSummary(std::uint64_t bytes) { return "Freed " + humanSize(bytes) + " of caches"; }

bool show(const Message& message, std::chrono::milliseconds limit) {
  using Clock = std::chrono::steady_clock;
  if (limit <= std::chrono::milliseconds::zero()) {
    return false;
  }
  const auto deadline = Clock::now() + limit;
  // Opening only starts the connection (a non-blocking connect, the
  // authentication queued): everything it waits for is waited for below.
  sd_bus* rawBus = nullptr;
  if (sd_bus_open_user(&rawBus) < 0) {
    return false;
  }
  std::unique_ptr<sd_bus, BusClose> bus(rawBus);
  const auto call = notifyCall(rawBus, message);
  if (!call) {
    return false;
  }
  Answer answer;
  sd_bus_slot* rawSlot = nullptr;
  const auto usec = std::chrono::duration_cast<std::chrono::microseconds>(limit).count();
  // The bus may start the service by its name; the deadline covers that too.
  if (sd_bus_call_async(rawBus, &rawSlot, call.get(), &onReply, &answer,
                        static_cast<std::uint64_t>(usec)) < 0) {
    return false;
  }
  // Dropped before the bus, so that no callback can reach answer later.
  std::unique_ptr<sd_bus_slot, SlotUnref> slot(rawSlot);
  while (!answer.arrived) {
    const int r = sd_bus_process(rawBus, nullptr);
    if (r < 0) {
      return false;
    }
    if (r > 0) {
      continue;
    }
    const auto left = deadline - Clock::now();
    if (left <= Clock::duration::zero()) {
      return false;
    }
    const auto leftUs = std::chrono::duration_cast<std::chrono::microseconds>(left).count() + 1;
    if (sd_bus_wait(rawBus, static_cast<std::uint64_t>(leftUs)) < 0) {
      return false;
    }
  }
  return answer.shown;
}

}  // namespace vfhost::desktop_notification
