// SPDX-License-Identifier: MIT
#pragma once

// Recording seams for the two log channels.

#include <cstdint>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "host/logging/syslog_line.h"
#include "support/log_manager.h"

namespace vfsupport::testing {

// Records what reaches the journal handle and the legacy syslog channel, so that tests can compare
// whole sequences of level and text with ==. RecordingHandle is given to a manager in place of a
// journal handle, while SyslogCapture hooks the process's syslog observer for as long as it lives.
// Each guards its lists with its own mutex and returns copies, so a test may read while other
// threads log.
struct Recorded {
  int level;  // a log level, or a syslog priority
  std::string text;
  friend bool operator==(const Recorded&, const Recorded&) = default;
};

inline void PrintTo(const Recorded& r, std::ostream* out) { *out << r.level << " \"" << r.text << '"'; }

// An entry with its origin and its own fields, texts copied.
struct RecordedEntry {
  int level;
  std::string text;
  std::string file, function;
  std::int32_t line = 0;
  std::vector<std::pair<std::string, std::string>> fields;
};

class RecordingHandle final : public VFLogHandle {
 public:
  explicit RecordingHandle(bool enabled = true) : enabled_(enabled) {}
  // One flag answers for every level. The write methods do not consult it, so a caller that skips
  // this question is still recorded.
  bool isEnabled(int level) const override { return enabled_; }
  void write(int level, const std::string& message) override {
    // Recorded with an empty origin: file and function are "" and the line is 0.
    writeEntry(level, message, VFLogSource{}, {});
  }
  void writeEntry(int level, const std::string& message, const VFLogSource& source,
                  const std::vector<VFLogField>& fields) override {
    // A std::string must not be built from a null pointer, so null texts become "". In the record,
    // null and empty therefore look the same.
    RecordedEntry entry{level, message, source.file ? source.file : "",
                        source.function ? source.function : "", source.line, {}};
    for (const VFLogField& field : fields) entry.fields.emplace_back(field.name, field.value);
    std::lock_guard lock(mutex_);
    // Both lists grow under one lock, so index i means the same entry in entries() and detailed().
    entries_.push_back({level, message});
    detailed_.push_back(std::move(entry));
  }
  std::vector<Recorded> entries() const {
    std::lock_guard lock(mutex_);
    return entries_;
  }
  std::vector<RecordedEntry> detailed() const {
    std::lock_guard lock(mutex_);
    return detailed_;
  }
  // The messages alone, in order.
  std::vector<std::string> texts() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const Recorded& r : entries_) out.push_back(r.text);
    return out;
  }

 private:
  const bool enabled_;
  mutable std::mutex mutex_;
  std::vector<Recorded> entries_;
  std::vector<RecordedEntry> detailed_;
};

// Sees every legacy line while it lives.
class SyslogCapture {
 public:
  SyslogCapture() {
    // The observer holds this object's address, which is why copying is deleted and the destructor
    // must unregister it.
    vfhost::setSyslogObserver([this](int priority, const std::string& line) {
      std::lock_guard lock(mutex_);
      lines_.push_back({priority, line});
    });
  }
  ~SyslogCapture() { vfhost::setSyslogObserver(nullptr); }
  SyslogCapture(const SyslogCapture&) = delete;
  SyslogCapture& operator=(const SyslogCapture&) = delete;

  std::vector<Recorded> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Recorded> lines_;
};

}  // namespace vfsupport::testing
