// SPDX-License-Identifier: MIT
#include <cstddef>
#include <new>
#include <string_view>
#include <vector>

#include "host/base/numeric_compare.h"
#include "state/per_user_state.h"
#include "state/per_user_state_keys.h"

using vfhost::plist::Value;
using vfstate::FieldType;
using vfstate::kDictionaryOrder;
using vfstate::kKeyTable;

// The notification table in per_user_state.cpp is built from this set once, on first use. A
// property that isNewUserAccount() starts to read must be added here, or a change of it will not
// reach the watchers of "isNewUserAccount".
std::set<std::string> VFPerUserState::keyPathsForValuesAffectingIsNewUserAccount() {
  return {"previousSystemVersion"};
}

bool VFPerUserState::isNewUserAccount() const {
  // One copy is taken so that the tests below judge the same value even if another thread sets the
  // property meanwhile.
  String version = previousSystemVersion();
  if (!version || version->empty()) return true;
  if (*version == "0") return true;
  // The dot matters: "0.9" counts as new while "05" and "0a" do not. A bare "0" has no dot and
  // needs its own test above.
  return version->starts_with("0.");
}

// Watchers of the version run inside the first setter, so they still see the old build version.
void VFPerUserState::setPreviousSystemVersion(String version, String buildVersion) {
  setPreviousSystemVersion(std::move(version));
  setPreviousBuildVersion(std::move(buildVersion));
}

// False and null fields leave no entry, so the form restores them only when applied to a fresh
// record; applied to another, it leaves that record's values in place. Fields are read one by one,
// so a concurrent setter may show in some entries and not in others.
Value VFPerUserState::dictionaryRepresentation() const {
  Value::Dictionary entries;
  for (std::size_t index : kDictionaryOrder) {
    const auto& row = kKeyTable[index];
    const std::string key(row.key);
    switch (row.type) {
      case FieldType::String:
        if (String text = (this->*row.getString)()) entries.emplace(key, Value::string(*text));
        break;
      case FieldType::Boolean:
        if ((this->*row.getBool)()) entries.emplace(key, Value::boolean(true));
        break;
      case FieldType::Array:
        if (Array items = (this->*row.getArray)()) entries.emplace(key, Value::array(*items));
        break;
      case FieldType::Integer:
        // The condition tests for presence, not for the number, so a setting of 0 still gets its
        // entry.
        if (Integer number = (this->*row.getInteger)()) entries.emplace(key, Value::integer(*number));
        break;
    }
  }
  return Value::dictionary(std::move(entries));
}

// Values go in through the public setters, so watchers are told and each set is counted in the
// store memory.
void VFPerUserState::loadFromDictionary(const Value& dictionary) {
  if (!dictionary.asDictionary()) return;
  for (std::size_t index : kDictionaryOrder) {
    const auto& row = kKeyTable[index];
    if (!row.dictLoad) continue;
    Value entry = dictionary.find(row.key);
    if (entry.isNull()) continue;
    // An entry of a type the field cannot hold is ignored like a missing one.
    switch (row.type) {
      case FieldType::String:
        if (const std::string* text = entry.asString()) (this->*row.setString)(*text);
        break;
      case FieldType::Boolean:
        // Numbers are taken too: 0 reads as false and -3 as true.
        if (auto flag = entry.boolReading()) (this->*row.setBool)(*flag);
        break;
      case FieldType::Array:
        if (const Value::Array* items = entry.asArray()) (this->*row.setArray)(*items);
        break;
      case FieldType::Integer:
        if (auto number = entry.asInteger()) (this->*row.setInteger)(*number);
        break;
    }
  }
}

std::shared_ptr<VFPerUserState> VFPerUserState::initWithDictionaryRepresentation(
    const Value& dictionary) {
  std::shared_ptr<VFPerUserState> record;
  try {
    record = std::make_shared<VFPerUserState>();
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
  record->loadFromDictionary(dictionary);
  return record;
}

std::int64_t VFPerUserState::_compareSystemVersion(const String& first, const String& with) const {
  if (!first) return with ? -1 : 0;
  if (!with) return 1;
  const auto a = vfhost::versionComponents(*first);
  const auto b = vfhost::versionComponents(*with);
  // Only the first three components count; a fourth never decides.
  for (std::size_t position = 0; position < 3; ++position) {
    const bool hasA = position < a.size();
    const bool hasB = position < b.size();
    // Both versions have run out, so they are equal from here on.
    if (!hasA && !hasB) continue;
    if (!hasA) return -1;
    if (!hasB) return 1;
    // The first difference decides, so 4.12 against 4.9 gives 1 from 12 over 9. Against 4.12.0,
    // 4.12 gives -1, because its third component is missing.
    if (int order = vfhost::compareNumericText(a[position], b[position])) return order;
  }
  return 0;
}

// The blanked keys are written whatever the record held before: a clear
// blanks them in the file even where another process stored a value.
void VFPerUserState::_clearPreferences() {
  for (std::size_t i = 0; i < kKeyTable.size(); ++i) {
    const auto& row = kKeyTable[i];
    if (row.clear != vfstate::Clear::Blank) continue;
    if (row.store) forceStoreOf(i);
    switch (row.type) {
      // The blank is an empty string rather than null, since the store writes nothing for a null
      // string and the old value would stay in the file. The array is emptied for the same reason.
      case FieldType::String: (this->*row.setString)(std::string()); break;
      case FieldType::Boolean: (this->*row.setBool)(false); break;
      case FieldType::Array: (this->*row.setArray)(Value::Array()); break;
      case FieldType::Integer: (this->*row.setInteger)(std::nullopt); break;
    }
  }
  // _clearPreferences has no answer to give; after a failed store the next
  // writeToDefaults writes these fields again.
  (void)writeToDefaults();
}
