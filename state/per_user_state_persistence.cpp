#include <unistd.h>

#include <mutex>

#include "host/preferences.h"
#include "state/per_user_state.h"
#include "state/per_user_state_keys.h"
#include "support/log_manager.h"

using vfhost::plist::Value;
using vfstate::FieldType;
using vfstate::kKeyTable;

namespace {

// Root and the system's setup account load the administrator switches only:
// their setup-domain values are not a user's own.
bool loadsManagedSwitchesOnly(uid_t uid) { return uid == 0 || uid == 248; }

}  // namespace

std::shared_ptr<VFPerUserState> VFPerUserState::currentPerUserState() {
  // Never destroyed: the record lives until the process ends, also for
  // threads that still use it while static destructors run.
  static auto* slot = new std::shared_ptr<VFPerUserState>();
  static std::once_flag once;
  std::call_once(once, [] {
    auto record = std::make_shared<VFPerUserState>();
    *slot = record;
    if (loadsManagedSwitchesOnly(getuid())) {
      record->loadManagedUserDefaults();
    } else {
      record->loadFromUserDefaults();
    }
  });
  return *slot;
}

void VFPerUserState::loadFromUserDefaults() {
  (void)vfhost::prefs::synchronize(kDomain);
  for (const auto& row : kKeyTable) {
    if (!row.userLoad) continue;
    const std::string key(row.key);
    switch (row.type) {
      case FieldType::String: (this->*row.setString)(_stringForKey(key)); break;
      case FieldType::Boolean: (this->*row.setBool)(_boolForKey(key)); break;
      case FieldType::Array: (this->*row.setArray)(_arrayForKey(key)); break;
    }
  }
  loadManagedUserDefaults();
}

void VFPerUserState::loadManagedUserDefaults() {
  for (const auto& row : kKeyTable) {
    if (!row.managedLoad) continue;
    (this->*row.setBool)(vfhost::prefs::appBooleanLookup(std::string(row.key), kManagedDomain));
  }
}

bool VFPerUserState::writeToDefaults() {
  for (const auto& row : kKeyTable) {
    if (!row.store) continue;
    const std::string key(row.key);
    switch (row.type) {
      case FieldType::String: _setString((this->*row.getString)(), key); break;
      case FieldType::Boolean: _setBool((this->*row.getBool)(), key); break;
      case FieldType::Array: _setArray((this->*row.getArray)(), key); break;
    }
  }
  VFLogManager::sharedManager()->logType(1, "-[VFPerUserState writeToDefaults]", __LINE__,
                                         "Writing per-user state");
  return vfhost::prefs::synchronize(kDomain);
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
