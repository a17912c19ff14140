// SPDX-License-Identifier: MIT
#include "support/log_manager.h"

#include <errno.h>
#include <locale.h>

#include <cstdarg>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "host/base/format.h"
#include "host/files/fs.h"
#include "host/logging/journal.h"
#include "host/logging/syslog_line.h"
#include "support/debug_overrides.h"

namespace {

constexpr char kSubsystem[] = "com.ostrel.vuno.install";
constexpr char kCategory[] = "VunoFennowX";

// Legacy priorities: the installer facility (14) with level 3 or 7.
constexpr int kLegacyPriorityType1 = 14 * 8 + 3;
constexpr int kLegacyPriorityType0 = 14 * 8 + 7;

// UTF-8 without control characters.
bool isPlainText(std::string_view text) {
  for (const char c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return false;
  }
  return vfhost::isValidUtf8(text);
}

// The fields a handle writes itself; an entry's own fields cannot replace them.
bool isOwnField(const std::string& name) {
  static const std::unordered_set<std::string> own = {
      "MESSAGE",     "PRIORITY",  "SYSLOG_IDENTIFIER", "SYSLOG_FACILITY", "VF_SUBSYSTEM",
      "VF_CATEGORY", "CODE_FILE", "CODE_LINE",         "CODE_FUNC"};
  return own.contains(name);
}

// Entries go out through vfhost::sendJournalEntry: every field is a plain
// byte string, so nothing of a message is ever read as a format, and a value
// holding a newline is sent in the protocol's length-prefixed form.
class JournalLogHandle final : public VFLogHandle {
 public:
  JournalLogHandle(std::string subsystem, std::string category)
      : subsystem_("VF_SUBSYSTEM=" + subsystem), category_("VF_CATEGORY=" + category),
        hasFields_(!subsystem.empty()) {}

  bool isEnabled(int level) const override { return VFLogLevelJournalPriority(level) >= 0; }

  void write(int level, const std::string& message) override {
    writeEntry(level, message, VFLogSource{}, {});
  }

  void writeEntry(int level, const std::string& message, const VFLogSource& source,
                  const std::vector<VFLogField>& extra) override {
    const int priority = VFLogLevelJournalPriority(level);
    if (priority < 0) return;
    const std::string text = "MESSAGE=" + message;
    const std::string priorityField = "PRIORITY=" + std::to_string(priority);
    const std::string identifier = std::string("SYSLOG_IDENTIFIER=") + program_invocation_short_name;
    static constexpr char facility[] = "SYSLOG_FACILITY=14";
    std::vector<std::string_view> fields = {text, priorityField, identifier, facility};
    if (hasFields_) {
      fields.push_back(subsystem_);
      fields.push_back(category_);
    }
    // Built in full before any view points into it: no reallocation after.
    std::vector<std::string> owned;
    owned.reserve(3 + extra.size());
    if (source.file) owned.push_back(std::string("CODE_FILE=") + source.file);
    if (source.file || source.function) owned.push_back("CODE_LINE=" + std::to_string(source.line));
    if (source.function) owned.push_back(std::string("CODE_FUNC=") + source.function);
    for (const VFLogField& field : extra) {
      if (VFLogFieldNameIsValid(field.name) && !isOwnField(field.name))
        owned.push_back(field.name + "=" + field.value);
    }
    fields.insert(fields.end(), owned.begin(), owned.end());
    // An entry the journal does not take is lost, as the design has it: a
    // log write never fails its caller, and there is nowhere else to say so.
    (void)vfhost::sendJournalEntry(fields);
  }

 private:
  const std::string subsystem_;
  const std::string category_;
  const bool hasFields_;
};

// A caller's source file relative to the source tree it was built in, as
// CODE_FILE carries it ("plugin/qazu_plugin.cpp"), whatever folder the tree
// was built in: the tree's folder is this file's own path less
// "support/log_manager.cpp", the way the compiler was given both. A file of
// another tree (a plug-in built elsewhere) keeps the path it came with.
const char* relativeToSourceTree(const char* file) {
  if (file == nullptr) return nullptr;
  static constexpr std::string_view kSelf = "support/log_manager.cpp";
  static const std::string_view tree = [] {
    const std::string_view self = __FILE__;
    return self.ends_with(kSelf) ? self.substr(0, self.size() - kSelf.size()) : std::string_view();
  }();
  const std::string_view path = file;
  return !tree.empty() && path.starts_with(tree) ? file + tree.size() : file;
}

// Formats in the C locale whatever the process's locale is.
__attribute__((format(printf, 2, 0))) bool formatInCLocale(std::string& out, const char* format,
                                                           va_list args) {
  static const locale_t cLocale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  const locale_t previous = cLocale ? uselocale(cLocale) : static_cast<locale_t>(0);
  std::optional<std::string> text = vfhost::formatStringV(format, args);
  if (cLocale) (void)uselocale(previous);  // gives back ours, which is not needed
  if (!text) return false;
  out = std::move(*text);
  return true;
}

}  // namespace

int VFLogLevelJournalPriority(int level) {
  switch (level) {
    case kVFLogLevelDefault: return 5;  // LOG_NOTICE
    case kVFLogLevelInfo: return 6;     // LOG_INFO
    case kVFLogLevelDebug: return 7;    // LOG_DEBUG
    case kVFLogLevelError: return 3;    // LOG_ERR
    case kVFLogLevelFault: return 2;    // LOG_CRIT
    default: return -1;
  }
}

bool VFLogFieldNameIsValid(const std::string& name) {
  if (name.empty() || name.size() > 64 || name.front() == '_' ||
      (name.front() >= '0' && name.front() <= '9'))
    return false;
  for (const char c : name) {
    if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) return false;
  }
  return true;
}

VFLogHandle::~VFLogHandle() = default;

void VFLogHandle::writeEntry(int level, const std::string& message, const VFLogSource&,
                             const std::vector<VFLogField>&) {
  write(level, message);
}

std::shared_ptr<VFLogHandle> VFLogHandleCreate(const std::string& subsystem,
                                               const std::string& category) {
  if (subsystem.empty() || !isPlainText(subsystem) || !isPlainText(category)) return nullptr;
  return std::make_shared<JournalLogHandle>(subsystem, category);
}

VFLogHandle& VFLogHandleDefault() {
  // Never destroyed, so that logging from other static destructors stays safe.
  static JournalLogHandle* const handle = new JournalLogHandle("", "");
  return *handle;
}

std::shared_ptr<VFLogManager> VFLogManager::sharedManager() {
  // Thread-safe first call; the object lives until the process ends.
  static const auto* const shared = new std::shared_ptr<VFLogManager>(std::make_shared<VFLogManager>());
  return *shared;
}

VFLogManager::VFLogManager() : VFLogManager(VFLogHandleCreate, VFLogHandleDefault()) {}

VFLogManager::VFLogManager(const HandleFactory& factory, VFLogHandle& defaultHandle) {
  setConnObj(factory ? factory(kSubsystem, kCategory) : nullptr);
  if (!connObj() && defaultHandle.isEnabled(kVFLogLevelError)) {
    defaultHandle.write(kVFLogLevelError, "Couldn't create evlog_t");
  }
  setLegacyLoggingEnabled(
      vfsupport::booleanReading(vfsupport::debugInitializationValue("LegacyLoggingEnabled")));
}

VFLogManager::~VFLogManager() = default;

void VFLogManager::logType(std::int32_t type, VFLogFunction function, std::int32_t line,
                           const std::string& string) {
  logTypeWithFields(type, function, line, string, {});
}

void VFLogManager::logTypeWithFields(std::int32_t type, VFLogFunction function, std::int32_t line,
                                     const std::string& string,
                                     const std::vector<VFLogField>& fields) {
  if (legacyLoggingEnabled()) {
    if (type == 1) {
      vfhost::syslogLine(kLegacyPriorityType1, "%s", string.c_str());
    } else if (type == 0) {
      vfhost::syslogLine(kLegacyPriorityType0, "%s", string.c_str());
    }
  }
  const std::shared_ptr<VFLogHandle> handle = connObj();
  if (handle && handle->isEnabled(kVFLogLevelDefault)) {
    handle->writeEntry(kVFLogLevelDefault, string,
                       VFLogSource{relativeToSourceTree(function.file()), line, function.function()}, fields);
  }
}

void VFLogManager::logTypeWithFormat(std::int32_t type, VFLogFunction function, std::int32_t line,
                                     const char* format, ...) {
  if (!format) return;
  std::string message;
  va_list args;
  va_start(args, format);
  const bool ok = formatInCLocale(message, format, args);
  va_end(args);
  if (ok) logType(type, function, line, message);
}

std::shared_ptr<VFLogHandle> VFLogManager::connObj() const { return connObj_.load(); }

void VFLogManager::setConnObj(std::shared_ptr<VFLogHandle> handle) {
  connObj_.store(std::move(handle));
}

bool VFLogManager::legacyLoggingEnabled() const {
  return legacyLoggingEnabled_.load(std::memory_order_relaxed);
}

void VFLogManager::setLegacyLoggingEnabled(bool enabled) {
  legacyLoggingEnabled_.store(enabled, std::memory_order_relaxed);
}
