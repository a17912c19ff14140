// SPDX-License-Identifier: MIT
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "host/base/export.h"

// The system-wide notification service on the session bus: a broadcast
// signal on /com/ostrel/Notification, interface com.ostrel.Notification,
// member Posted, one string argument, the name.
//
// Failure rule: nothing throws (but std::bad_alloc where memory runs out);
// without a bus, or with a name that is refused, a post gives false and an
// observation is null or never fires. Every function may be called from
// any thread; a callback runs on the service's own thread.
namespace vfhost::notify {

// True for names made of [A-Za-z0-9._-] only, 1 to 255 characters.
[[nodiscard]] VF_EXPORT bool isValidName(const std::string& name);

// An observation lasts as long as the handle; dropping the handle stops it,
// and waits for a callback of it that is running on another thread. A
// callback may drop its own handle.
class VF_EXPORT Observation {
 public:
  virtual ~Observation();
};

// Calls callback, on the service's one dispatch thread (never the caller's),
// each time any process of the session, this one included, posts the name.
// Returns null for a bad name or an empty callback. Returns once the bus
// routes the name to us, so that a post made afterwards is seen; it waits
// for that at most 2 s (a bus that has stopped answering) and never when
// called from a callback. With no bus reachable it returns at once and the
// observation never fires; nor does it after the connection is lost.
// Callbacks run one at a time; the callback is released when the handle is
// dropped. The service is per process: a forked child must not use it.
[[nodiscard]] VF_EXPORT std::shared_ptr<Observation> observe(const std::string& name,
                                                             std::function<void()> callback);

// Posts the name for immediate delivery: true once the message is on its
// way to the bus. False (quietly) for a bad name, at once when no bus is
// reachable, and after at most 2 s when the bus does not take the message.
[[nodiscard]] VF_EXPORT bool post(const std::string& name);

}  // namespace vfhost::notify
