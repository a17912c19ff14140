// SPDX-License-Identifier: MIT
// The key table as the record's readers see it, for whoever types values of
// the record's domains (the administrator's command): made from the table
// itself, so that there is no second list to drift.
#include <array>

#include "state/per_user_state.h"
#include "state/per_user_state_keys.h"

namespace {

using vfstate::kKeyTable;

constexpr VFPerUserState::KeyType typeOf(vfstate::FieldType type) {
  switch (type) {
    case vfstate::FieldType::String: return VFPerUserState::KeyType::String;
    case vfstate::FieldType::Boolean: return VFPerUserState::KeyType::Boolean;
    case vfstate::FieldType::Array: return VFPerUserState::KeyType::Array;
    case vfstate::FieldType::Integer: return VFPerUserState::KeyType::Integer;
  }
  return VFPerUserState::KeyType::String;
}

// What the low-disk trigger uses for an integer setting that is not set.
constexpr VFPerUserState::Integer integerDefaultOf(std::string_view key) {
  if (key == "LowDiskFreePercent") return VFPerUserState::kLowDiskFreePercentDefault;
  if (key == "LowDiskKeepMinutes") return VFPerUserState::kLowDiskKeepMinutesDefault;
  return std::nullopt;
}

constexpr auto kKeyInfo = [] {
  std::array<VFPerUserState::KeyInfo, kKeyTable.size()> rows{};
  for (std::size_t i = 0; i < kKeyTable.size(); ++i)
    rows[i] = {kKeyTable[i].key, typeOf(kKeyTable[i].type), kKeyTable[i].userLoad,
               kKeyTable[i].managedLoad, integerDefaultOf(kKeyTable[i].key)};
  return rows;
}();

// A boolean or text row is read by exactly one load (a key belongs to one
// domain), and a managed-only row is a boolean, the one type the lookup
// gives; an integer row is a setting, read from both and never stored.
static_assert([] {
  for (const auto& row : kKeyTable) {
    if (row.type == vfstate::FieldType::Integer) {
      if (!row.userLoad || !row.managedLoad || row.store) return false;
      continue;
    }
    if (row.userLoad == row.managedLoad) return false;
    if (row.managedLoad && row.type != vfstate::FieldType::Boolean) return false;
  }
  return true;
}());

}  // namespace

std::span<const VFPerUserState::KeyInfo> VFPerUserState::storedKeys() { return kKeyInfo; }

const VFPerUserState::KeyInfo* VFPerUserState::storedKey(std::string_view domain,
                                                         std::string_view key) {
  const bool user = domain == kDomain, managed = domain == kManagedDomain;
  for (const KeyInfo& row : kKeyInfo)
    if (row.key == key && ((user && row.userLoad) || (managed && row.managedLoad))) return &row;
  return nullptr;
}

vfhost::plist::Value VFPerUserState::defaultValue(KeyType type) {
  return type == KeyType::Boolean ? vfhost::plist::Value::boolean(false) : vfhost::plist::Value();
}

vfhost::plist::Value VFPerUserState::defaultValue(const KeyInfo& row) {
  if (row.type != KeyType::Integer) return defaultValue(row.type);
  return row.integerDefault ? vfhost::plist::Value::integer(*row.integerDefault) : vfhost::plist::Value();
}
