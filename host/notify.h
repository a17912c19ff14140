#pragma once

#include <functional>
#include <memory>
#include <string>

#include "host/export.h"

// The system-wide notification service on the session bus: a broadcast
// signal on /com/ostrel/Notification, interface com.ostrel.Notification,
// member Posted, one string argument, the name.
namespace vfhost::notify {

// True for names made of [A-Za-z0-9._-] only, 1 to 255 characters.
VF_EXPORT bool isValidName(const std::string& name);

// An observation lasts as long as the handle; dropping the handle stops it,
// and waits for a callback of it that is running on another thread.
class VF_EXPORT Observation {
 public:
  virtual ~Observation();
};

// Calls callback, on the service's dispatch thread, each time any process of
// the session (this one included) posts the name. Returns null for a bad
// name. Never blocks on the bus: with no bus reachable the observation
// simply never fires.
VF_EXPORT std::shared_ptr<Observation> observe(const std::string& name,
                                               std::function<void()> callback);

// Posts the name for immediate delivery. False (quietly) for a bad name or
// when no bus is reachable.
VF_EXPORT bool post(const std::string& name);

}  // namespace vfhost::notify
