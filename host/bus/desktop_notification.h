// SPDX-License-Identifier: MIT
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "host/base/export.h"

// A notification on the user's desktop: one Notify call to the desktop's
// notification service, org.freedesktop.Notifications on the session bus,
// bounded in time as a whole (the connection, the bus starting the service
// by name, the answer).
//
// Failure rule: nothing throws (but std::bad_alloc where memory runs out);
// no bus, no service, a service that refuses or does not answer in time all
// give false, quietly. Every function may be called from any thread: each
// call has a connection of its own.
namespace vfhost::desktop_notification {

// What the user sees. The call itself always asks for a new notification
// (replaces_id 0), with no actions, no hints and the service's own expiry.
struct Message {
  std::string appName;
  std::string icon;  // a themed icon name or a file URI; empty for none
  std::string summary;
  std::string body;
};

// The longest a call waits for the service, connection included: the run
// that tells the user must never be held up by a desktop without one.
inline constexpr std::chrono::milliseconds kDefaultLimit{1000};

// The summary after freeing bytes of caches: "Freed 1.2 GiB of caches", the
// size as humanSize (host/base/format.h) gives it. Throws only std::bad_alloc.
[[nodiscard]] VF_EXPORT std::string freedSummary(std::uint64_t bytes);

// Shows message: true once the service has answered with the notification's
// id. False at once without a session bus (no address, a missing or
// refusing socket) and after at most limit when the bus or the service does
// not answer; false too when the bus has no such service or the service
// answers with an error. A zero or negative limit gives false without
// connecting. Waits on nothing but its own connection.
[[nodiscard]] VF_EXPORT bool show(const Message& message,
                                  std::chrono::milliseconds limit = kDefaultLimit);

}  // namespace vfhost::desktop_notification
