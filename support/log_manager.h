#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "host/export.h"

// A structured-log handle: entries go to the systemd journal with the
// handle's subsystem and category as fields of their own.
class VF_EXPORT VFLogHandle {
 public:
  virtual ~VFLogHandle();
  // Levels by value: default 0, error 16 (others as the platform has them).
  virtual bool isEnabled(int level) const = 0;
  virtual void write(int level, const std::string& message) = 0;
};

// Makes the handle for a subsystem and category; null when none can be made.
VF_EXPORT std::shared_ptr<VFLogHandle> VFLogHandleCreate(const std::string& subsystem,
                                                         const std::string& category);
// The handle that is always there.
VF_EXPORT VFLogHandle& VFLogHandleDefault();

// The shared logging channel of the setup support library.
class VF_EXPORT VFLogManager {
 public:
  static std::shared_ptr<VFLogManager> sharedManager();

  // Makes the handle for "com.ostrel.vuno.install" / "VunoFennowX" and reads
  // "LegacyLoggingEnabled" from the debug initialization dictionary once.
  VFLogManager();
  virtual ~VFLogManager();

  // The function text and line are accepted for the callers' sake and not
  // written. The message is always an argument, never a format.
  void logType(std::int32_t type, const char* function, std::int32_t line,
               const std::string& string);
  void logTypeWithFormat(std::int32_t type, const char* function, std::int32_t line,
                         const char* format, ...) __attribute__((format(printf, 5, 6)));

  std::shared_ptr<VFLogHandle> connObj() const;
  void setConnObj(std::shared_ptr<VFLogHandle> handle);
  bool legacyLoggingEnabled() const;
  void setLegacyLoggingEnabled(bool enabled);

 private:
  std::shared_ptr<VFLogHandle> connObj_;  // read and replaced with std::atomic_load/store
  std::atomic<bool> legacyLoggingEnabled_{false};
};
