// SPDX-License-Identifier: MIT
#pragma once

// The support library's logging channel: the shared VFLogManager and the
// structured-log handles it writes through. Failure rule: logging never
// fails its caller; an entry that cannot be written is dropped quietly.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "host/base/export.h"

// Levels of a structured-log handle, by value.
inline constexpr int kVFLogLevelDefault = 0;
inline constexpr int kVFLogLevelInfo = 1;
inline constexpr int kVFLogLevelDebug = 2;
inline constexpr int kVFLogLevelError = 16;
inline constexpr int kVFLogLevelFault = 17;

// The journal priority that each level is written at: default 5 (notice),
// info 6, debug 7, error 3, fault 2; -1 for a value that is no level.
VF_EXPORT int VFLogLevelJournalPriority(int level);

// Where a log call was made: the calling function's text as the caller names
// it, and the source file of the call. The file is taken where the text
// converts to this type, which is the caller's argument, so callers pass a
// plain text and get their own file.
class VFLogFunction {
 public:
  // NOLINTNEXTLINE: converts implicitly on purpose
  VFLogFunction(const char* function, const char* file = __builtin_FILE()) noexcept
      : function_(function), file_(file) {}
  const char* function() const noexcept { return function_; }
  const char* file() const noexcept { return file_; }

 private:
  const char* function_;
  const char* file_;
};

// What a journal entry says of its origin: CODE_FILE, CODE_LINE, CODE_FUNC.
// A null text leaves its field out.
struct VFLogSource {
  const char* file = nullptr;
  std::int32_t line = 0;
  const char* function = nullptr;
};

// A field of an entry's own, NAME=value. Names are 1 to 64 of A-Z, 0-9 and
// "_", not starting with a digit or "_"; the value is any bytes.
struct VFLogField {
  std::string name;
  std::string value;
};

// True for a name the journal keeps (see VFLogField).
VF_EXPORT bool VFLogFieldNameIsValid(const std::string& name);

// A structured-log handle: entries go to the systemd journal with the
// handle's subsystem and category as fields of their own.
class VF_EXPORT VFLogHandle {
 public:
  virtual ~VFLogHandle();
  // Levels by value: default 0, error 16 (others as the constants above).
  virtual bool isEnabled(int level) const = 0;
  // The message is a field value, written verbatim, never a format.
  virtual void write(int level, const std::string& message) = 0;
  // The same with the entry's origin and fields of its own, which the
  // journal handle sends after its own fields; a field whose name is not
  // valid, or is one of the handle's own, is left out. The default writes
  // the message alone. Any thread.
  virtual void writeEntry(int level, const std::string& message, const VFLogSource& source,
                          const std::vector<VFLogField>& fields);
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

  // The function text, the line and the caller's source file go into the
  // journal entry as CODE_FUNC, CODE_LINE and CODE_FILE (the file relative
  // to the source tree when the caller was built in this library's tree,
  // such as "plugin/qazu_plugin.cpp"; else as its build named it); the legacy line
  // carries the message alone. The message is always an argument, never a
  // format. Without a handle nothing reaches the structured log. Any thread.
  void logType(std::int32_t type, VFLogFunction function, std::int32_t line,
               const std::string& string);
  // Formats in the C locale, then logs as logType. A null format, or one that
  // fails to format, logs nothing.
  void logTypeWithFormat(std::int32_t type, VFLogFunction function, std::int32_t line,
                         const char* format, ...) __attribute__((format(printf, 5, 6)));
  // As logType, with fields of the entry's own in the journal entry (see
  // VFLogHandle::writeEntry); the legacy line is the message alone.
  void logTypeWithFields(std::int32_t type, VFLogFunction function, std::int32_t line,
                         const std::string& string, const std::vector<VFLogField>& fields);

  std::shared_ptr<VFLogHandle> connObj() const;
  void setConnObj(std::shared_ptr<VFLogHandle> handle);
  bool legacyLoggingEnabled() const;
  void setLegacyLoggingEnabled(bool enabled);

 private:
  std::atomic<std::shared_ptr<VFLogHandle>> connObj_;
  std::atomic<bool> legacyLoggingEnabled_{false};
};
