#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "host/export.h"

// Levels of a structured-log handle, by value.
inline constexpr int kVFLogLevelDefault = 0;
inline constexpr int kVFLogLevelInfo = 1;
inline constexpr int kVFLogLevelDebug = 2;
inline constexpr int kVFLogLevelError = 16;
inline constexpr int kVFLogLevelFault = 17;

// The journal priority that each level is written at: default 5 (notice),
// info 6, debug 7, error 3, fault 2; -1 for a value that is no level.
VF_EXPORT int VFLogLevelJournalPriority(int level);

// A structured-log handle: entries go to the systemd journal with the
// handle's subsystem and category as fields of their own.
class VF_EXPORT VFLogHandle {
 public:
  virtual ~VFLogHandle();
  // Levels by value: default 0, error 16 (others as the constants above).
  virtual bool isEnabled(int level) const = 0;
  // The message is a field value, written verbatim, never a format.
  virtual void write(int level, const std::string& message) = 0;
};

// Makes the journal handle for a subsystem and category; null when none can
// be made: an empty subsystem, or a subsystem or category that is not UTF-8
// or holds control characters.
VF_EXPORT std::shared_ptr<VFLogHandle> VFLogHandleCreate(const std::string& subsystem,
                                                         const std::string& category);
// The handle that is always there: journal entries without subsystem and
// category fields. Lives until the process ends.
VF_EXPORT VFLogHandle& VFLogHandleDefault();

// The shared logging channel of the setup support library.
class VF_EXPORT VFLogManager {
 public:
  using HandleFactory = std::function<std::shared_ptr<VFLogHandle>(
      const std::string& subsystem, const std::string& category)>;

  // The one instance of the process, made on the first call (thread-safe)
  // and never destroyed.
  static std::shared_ptr<VFLogManager> sharedManager();

  // Makes the handle for "com.ostrel.vuno.install" / "VunoFennowX" and reads
  // "LegacyLoggingEnabled" from the debug initialization dictionary once.
  VFLogManager();
  // The same with another maker of handles and another default handle (the
  // one that hears "Couldn't create evlog_t" when the maker gives null). The
  // default handle must outlive the object.
  VFLogManager(const HandleFactory& factory, VFLogHandle& defaultHandle);
  virtual ~VFLogManager();

  VFLogManager(const VFLogManager&) = delete;
  VFLogManager& operator=(const VFLogManager&) = delete;

  // The function text and line are accepted for the callers' sake and not
  // written. The message is always an argument, never a format. Without a
  // handle nothing reaches the structured log.
  void logType(std::int32_t type, const char* function, std::int32_t line,
               const std::string& string);
  // Formats in the C locale, then logs as logType. A null format, or one that
  // fails to format, logs nothing.
  void logTypeWithFormat(std::int32_t type, const char* function, std::int32_t line,
                         const char* format, ...) __attribute__((format(printf, 5, 6)));

  std::shared_ptr<VFLogHandle> connObj() const;
  void setConnObj(std::shared_ptr<VFLogHandle> handle);
  bool legacyLoggingEnabled() const;
  void setLegacyLoggingEnabled(bool enabled);

 private:
  std::atomic<std::shared_ptr<VFLogHandle>> connObj_;
  std::atomic<bool> legacyLoggingEnabled_{false};
};
