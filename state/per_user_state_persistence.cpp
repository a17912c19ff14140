// SPDX-License-Identifier: MIT
#include <unistd.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <utility>

#include "host/prefs/preferences.h"
#include "state/per_user_state.h"
#include "state/per_user_state_keys.h"
#include "support/log_manager.h"

using vfhost::plist::Value;
using vfstate::FieldType;
using vfstate::kKeyTable;

namespace {

// The store sits below the log manager; this layer gives it its voice. A
// line that cannot be logged must not fail the store's call.
void logPreferencesDiagnostic(const std::string& message) {
  try {
    VFLogManager::sharedManager()->logType(1, "vfhost::prefs", __LINE__, message);
  } catch (...) {
  }
}

// Installed when the library is loaded, before any record exists.
[[maybe_unused]] const bool preferencesDiagnosticsInstalled =
    (vfhost::prefs::setDiagnosticHandler(&logPreferencesDiagnostic), true);

}  // namespace

bool VFPerUserState::loadsFromUserDefaults() {
  const uid_t uid = getuid();
  return uid != 0 && uid != 248;
}

std::shared_ptr<VFPerUserState> VFPerUserState::currentPerUserState() {
  // Never destroyed: the record lives until the process ends, also for
  // threads that still use it while static destructors run.
  static auto* slot = new std::shared_ptr<VFPerUserState>();
  static std::once_flag once;
  std::call_once(once, [] {
    auto record = std::make_shared<VFPerUserState>();
    *slot = record;
    if (loadsFromUserDefaults()) {
      record->loadFromUserDefaults();
    } else {
      {
        StoreMemory& memory = record->storeMemory();
        std::lock_guard lock(memory.mutex);
        memory.onlySetRows = true;
      }
      record->loadManagedUserDefaults();
    }
  });
  return *slot;
}

// The field of a row as a property-list value: null for a null string or array.
Value VFPerUserState::fieldValue(std::size_t row) const {
  const auto& entry = kKeyTable[row];
  switch (entry.type) {
    case FieldType::String:
      if (String text = (this->*entry.getString)()) return Value::string(std::move(*text));
      return Value();
    case FieldType::Boolean: return Value::boolean((this->*entry.getBool)());
    case FieldType::Array:
      if (Array items = (this->*entry.getArray)()) return Value::array(std::move(*items));
      return Value();
    case FieldType::Integer:
      if (Integer number = (this->*entry.getInteger)()) return Value::integer(*number);
      return Value();
  }
  return Value();
}

void VFPerUserState::loadFromUserDefaults() {
  // Only to see other processes' changes: a file that cannot be read loads
  // as the defaults below.
  (void)vfhost::prefs::synchronize(kDomain);
  std::array<Value, kKeyTable.size()> loaded;
  for (std::size_t i = 0; i < kKeyTable.size(); ++i) {
    const auto& row = kKeyTable[i];
    if (!row.userLoad) continue;
    const std::string key(row.key);
    switch (row.type) {
      case FieldType::String: {
        String text = _stringForKey(key);
        if (text) loaded[i] = Value::string(*text);
        (this->*row.setString)(std::move(text));
        break;
      }
      case FieldType::Boolean: {
        bool flag = _boolForKey(key);
        loaded[i] = Value::boolean(flag);
        (this->*row.setBool)(flag);
        break;
      }
      case FieldType::Array: {
        Array items = _arrayForKey(key);
        if (items) loaded[i] = Value::array(*items);
        (this->*row.setArray)(std::move(items));
        break;
      }
      case FieldType::Integer:
        break;  // a setting: loadManagedUserDefaults, below, reads both domains
    }
  }
  {
    StoreMemory& memory = storeMemory();
    std::lock_guard lock(memory.mutex);
    memory.values = std::move(loaded);
    memory.forced.fill(false);
    memory.known = true;
    memory.onlySetRows = false;
  }
  loadManagedUserDefaults();
}

void VFPerUserState::reloadCacheCleanupFromUserDefaults() {
  (void)vfhost::prefs::synchronize(kDomain);  // as in loadFromUserDefaults
  constexpr std::size_t kRunning = vfstate::rowOf("lastCacheCleanupStillRunning");
  constexpr std::size_t kVersion = vfstate::rowOf("lastCacheCleanupProductVersion");
  static_assert(kRunning < kKeyTable.size() && kVersion < kKeyTable.size());
  const bool running = _boolForKey(std::string(kKeyTable[kRunning].key));
  String version = _stringForKey(std::string(kKeyTable[kVersion].key));
  const Value versionValue = version ? Value::string(*version) : Value();
  setLastCacheCleanupStillRunning(running);
  setLastCacheCleanupProductVersion(std::move(version));
  StoreMemory& memory = storeMemory();
  std::lock_guard lock(memory.mutex);
  // What the file holds now, as a load would leave it: the next store
  // writes these two only if they change again.
  for (const auto& [row, value] : {std::pair{kRunning, Value::boolean(running)}, std::pair{kVersion, versionValue}}) {
    memory.values[row] = value;
    memory.forced[row] = false;
    memory.storedSets[row] = memory.sets[row].load(std::memory_order_acquire);
  }
}

namespace {

// A setting's value in one domain: the integer, or null when the key is
// absent or holds something else (then said once, so that a mistyped value
// is not silently the default).
VFPerUserState::Integer integerSetting(const std::string& key, const std::string& domain,
                                       const Value& value) {
  if (value.isNull()) return std::nullopt;
  if (std::optional<std::int64_t> number = value.asInteger()) return number;
  logPreferencesDiagnostic(key + " in " + domain + " is not an integer; it is not used");
  return std::nullopt;
}

}  // namespace

void VFPerUserState::loadManagedUserDefaults() {
  // The managed domain's file, read once for the settings: only a file the
  // trust rule accepts counts, as for the boolean lookup.
  std::optional<vfhost::prefs::DomainContents> managed;
  const auto managedValue = [&managed](const std::string& key) {
    if (!managed) managed = vfhost::prefs::readDomain(kManagedDomain, vfhost::prefs::Scope::Managed);
    if (managed->status != vfhost::prefs::DomainContents::Read) return Value();
    const auto it = managed->entries.find(key);
    return it == managed->entries.end() ? Value() : it->second;
  };
  for (const auto& row : kKeyTable) {
    if (!row.managedLoad) continue;
    const std::string key(row.key);
    if (row.type == FieldType::Integer) {
      Integer number = integerSetting(key, kManagedDomain, managedValue(key));
      if (!number) number = integerSetting(key, kDomain, vfhost::prefs::copyValue(key, kDomain));
      (this->*row.setInteger)(number);
      continue;
    }
    (this->*row.setBool)(vfhost::prefs::appBooleanLookup(key, kManagedDomain));
  }
}

// Only what this record changed goes to the store: a key another process
// stored since this record loaded stays as that process left it. The
// store's lock and re-read (prefs::synchronize) merge the two.
bool VFPerUserState::writeToDefaults() {
  StoreMemory& memory = storeMemory();
  std::array<Value, kKeyTable.size()> visited;
  std::array<std::uint64_t, kKeyTable.size()> setsSeen{};
  std::array<bool, kKeyTable.size()> written{};
  for (std::size_t i = 0; i < kKeyTable.size(); ++i) {
    const auto& row = kKeyTable[i];
    if (!row.store) continue;
    // Counted before the field is read: a setter call in between is written
    // now or, at the latest, by the next store.
    setsSeen[i] = memory.sets[i].load(std::memory_order_acquire);
    visited[i] = fieldValue(i);  // each field read once
    {
      std::lock_guard lock(memory.mutex);
      if (memory.onlySetRows) {
        written[i] = memory.forced[i] || setsSeen[i] != memory.storedSets[i];
      } else {
        written[i] = !memory.known || memory.forced[i] || !(visited[i] == memory.values[i]);
      }
    }
    if (!written[i]) continue;
    const std::string key(row.key);
    switch (row.type) {
      case FieldType::String:
        _setString(visited[i].asString() ? String(*visited[i].asString()) : std::nullopt, key);
        break;
      case FieldType::Boolean: _setBool(*visited[i].asBoolean(), key); break;
      case FieldType::Array:
        _setArray(visited[i].asArray() ? Array(*visited[i].asArray()) : std::nullopt, key);
        break;
      case FieldType::Integer: break;  // a setting: never stored (the table says so)
    }
  }
  VFLogManager::sharedManager()->logType(1, "-[VFPerUserState writeToDefaults]", __LINE__,
                                         "Writing per-user state");
  const bool stored = vfhost::prefs::synchronize(kDomain);
  std::lock_guard lock(memory.mutex);
  for (std::size_t i = 0; i < kKeyTable.size(); ++i) {
    if (!kKeyTable[i].store) continue;
    if (stored) {
      memory.values[i] = visited[i];
      memory.forced[i] = false;
      memory.storedSets[i] = setsSeen[i];
    } else if (written[i]) {
      // Still pending in the store: written again next time, even if the
      // field goes back to its old value meanwhile.
      memory.forced[i] = true;
    }
  }
  // A record that never loaded compares with nothing until a store succeeds.
  if (stored) memory.known = true;
  return stored;
}

void VFPerUserState::forceStoreOf(std::size_t row) {
  StoreMemory& memory = storeMemory();
  std::lock_guard lock(memory.mutex);
  memory.forced[row] = true;
}

VFPerUserState::String VFPerUserState::_stringForKey(const std::string& key) const {
  Value value = vfhost::prefs::copyValue(key, kDomain);
  if (const std::string* text = value.asString()) return *text;
  return std::nullopt;
}

bool VFPerUserState::_boolForKey(const std::string& key) const {
  // Only a boolean counts: a number under a boolean key reads false.
  return vfhost::prefs::copyValue(key, kDomain).asBoolean().value_or(false);
}

VFPerUserState::Array VFPerUserState::_arrayForKey(const std::string& key) const {
  Value value = vfhost::prefs::copyValue(key, kDomain);
  if (const Value::Array* items = value.asArray()) return *items;
  return std::nullopt;
}

void VFPerUserState::_setString(const String& value, const std::string& key) {
  if (value) vfhost::prefs::setValue(key, Value::string(*value), kDomain);
}

void VFPerUserState::_setBool(bool value, const std::string& key) {
  vfhost::prefs::setValue(key, Value::boolean(value), kDomain);
}

void VFPerUserState::_setArray(const Array& value, const std::string& key) {
  if (value) vfhost::prefs::setValue(key, Value::array(*value), kDomain);
}
