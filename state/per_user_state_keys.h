// SPDX-License-Identifier: MIT
#pragma once

// The key table: every stored property of VFPerUserState with its
// preferences key and what each of the record's bulk operations does with
// it. Loads, the store, the dictionary form and the clear are all driven by
// this one table, in its order (the order in which the store writes and the
// user load reads the keys); the record's fields and accessors are made from
// the same list.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string_view>

#include "state/per_user_state.h"

namespace vfstate {

enum class FieldType { String, Boolean, Array, Integer };

// What _clearPreferences puts into the field: nothing, or the blank value of
// its type ("" for a string, false, an empty array, null for an integer).
enum class Clear { Keep, Blank };

struct KeyRow {
  std::string_view key;
  std::string_view property;
  FieldType type;
  bool store;        // written by writeToDefaults
  bool userLoad;     // read by loadFromUserDefaults (setup domain)
  bool managedLoad;  // read by loadManagedUserDefaults (managed domain)
  bool dictLoad;     // applied by loadFromDictionary (every row is in the dictionary form)
  Clear clear;
  VFPerUserState::String (VFPerUserState::*getString)() const = nullptr;
  void (VFPerUserState::*setString)(VFPerUserState::String) = nullptr;
  bool (VFPerUserState::*getBool)() const = nullptr;
  void (VFPerUserState::*setBool)(bool) = nullptr;
  VFPerUserState::Array (VFPerUserState::*getArray)() const = nullptr;
  void (VFPerUserState::*setArray)(VFPerUserState::Array) = nullptr;
  VFPerUserState::Integer (VFPerUserState::*getInteger)() const = nullptr;
  void (VFPerUserState::*setInteger)(VFPerUserState::Integer) = nullptr;
};

struct Flags {
  bool store, userLoad, managedLoad, dictLoad;
};
inline constexpr Flags kSetup{true, true, false, true};
inline constexpr Flags kSetupNoDict{true, true, false, false};
inline constexpr Flags kManaged{false, false, true, true};
// A setting of the user's that the administrator may impose: read from the
// setup domain and the managed one (the managed file's value winning), never
// written by the record.
inline constexpr Flags kSetting{false, true, true, true};

// Every stored property, in table order, as
//   X(type, key, property, Property as in its setter's name, flags, clear).
#define VF_PER_USER_STATE_KEYS(X)                                                                  \
  X(String, "PreviousSystemVersion", previousSystemVersion, PreviousSystemVersion, kSetup,         \
    Blank)                                                                                         \
  X(String, "PreviousBuildVersion", previousBuildVersion, PreviousBuildVersion, kSetup, Blank)     \
  X(String, "LastSeenFennowBuildVersion", lastSeenFennowBuildVersion,                              \
    LastSeenFennowBuildVersion, kSetup, Blank)                                                     \
  X(Boolean, "DidSeeCloudSetup", didSeeCloudSetup, DidSeeCloudSetup, kSetup, Blank)                \
  X(Boolean, "DidSeeRidgelSetup", didSeeRidgelSetup, DidSeeRidgelSetup, kSetup, Keep)              \
  X(Boolean, "DidSeeOstrelPaySetup", didSeeOstrelPaySetup, DidSeeOstrelPaySetup, kSetup, Keep)     \
  X(Boolean, "DidSeeAvatarSetup", didSeeAvatarSetup, DidSeeAvatarSetup, kSetup, Keep)              \
  X(Boolean, "DidSeeMurmoSetup", didSeeMurmoSetup, DidSeeMurmoSetup, kSetup, Keep)                 \
  X(String, "LastSeenCloudProductVersion", lastSeenCloudProductVersion,                            \
    LastSeenCloudProductVersion, kSetup, Blank)                                                    \
  X(Boolean, "DidSeeCloudDiagnostics", didSeeCloudDiagnosticsSetup,                                \
    DidSeeCloudDiagnosticsSetup, kSetup, Blank)                                                    \
  X(String, "LastSeenCloudDiagnosticsProductVersion", lastSeenCloudDiagnosticsProductVersion,      \
    LastSeenCloudDiagnosticsProductVersion, kSetup, Blank)                                         \
  X(Boolean, "DidSeeSyncSetup", didSeeSyncSetup, DidSeeSyncSetup, kSetup, Blank)                   \
  X(Boolean, "DidSeeSyncSetup2", didSeeSyncSetup2, DidSeeSyncSetup2, kSetup, Blank)                \
  X(Boolean, "DidSeeSkyvelLoginForStorageServices", didSeeSkyvelLoginForStorageServices,           \
    DidSeeSkyvelLoginForStorageServices, kSetup, Blank)                                            \
  X(String, "LastSeenSyncProductVersion", lastSeenSyncProductVersion,                              \
    LastSeenSyncProductVersion, kSetup, Blank)                                                     \
  X(String, "LastSeenSkyvelStorageServicesProductVersion",                                         \
    lastSeenStorageServicesProductVersion, LastSeenStorageServicesProductVersion, kSetup, Blank)   \
  X(String, "LastPreLoginTasksPerformedBuild", lastPreLoginTasksPerformedBuild,                    \
    LastPreLoginTasksPerformedBuild, kSetup, Blank)                                                \
  X(String, "LastPreLoginTasksPerformedVersion", lastPreLoginTasksPerformedVersion,                \
    LastPreLoginTasksPerformedVersion, kSetup, Blank)                                              \
  X(Boolean, "SkipFirstLoginOptimization", skipFirstLoginOptimization,                             \
    SkipFirstLoginOptimization, kSetup, Blank)                                                     \
  X(String, "LastCacheCleanupProductVersion", lastCacheCleanupProductVersion,                      \
    LastCacheCleanupProductVersion, kSetupNoDict, Blank)                                           \
  X(Boolean, "LastCacheCleanupStillRunning", lastCacheCleanupStillRunning,                         \
    LastCacheCleanupStillRunning, kSetupNoDict, Blank)                                             \
  X(Array, "FDEENCVUUIDs", FDEUpsellENCVUUIDs, FDEUpsellENCVUUIDs, kSetup, Blank)                  \
  X(Boolean, "SkipSkyvelSetup", skipSkyvelSetup, SkipSkyvelSetup, kManaged, Keep)                  \
  X(Boolean, "SkipMurmoSetup", skipMurmoSetup, SkipMurmoSetup, kManaged, Keep)                    \
  X(Integer, "LowDiskFreePercent", lowDiskFreePercent, LowDiskFreePercent, kSetting, Keep)         \
  X(Integer, "LowDiskFreeBytes", lowDiskFreeBytes, LowDiskFreeBytes, kSetting, Keep)               \
  X(Integer, "LowDiskKeepMinutes", lowDiskKeepMinutes, LowDiskKeepMinutes, kSetting, Keep)

#define VF_ACCESSORS_String(prop, Prop) \
  &VFPerUserState::prop, &VFPerUserState::set##Prop, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr
#define VF_ACCESSORS_Boolean(prop, Prop) \
  nullptr, nullptr, &VFPerUserState::prop, &VFPerUserState::set##Prop, nullptr, nullptr, nullptr, nullptr
#define VF_ACCESSORS_Array(prop, Prop) \
  nullptr, nullptr, nullptr, nullptr, &VFPerUserState::prop, &VFPerUserState::set##Prop, nullptr, nullptr
#define VF_ACCESSORS_Integer(prop, Prop) \
  nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &VFPerUserState::prop, &VFPerUserState::set##Prop
#define VF_KEY_ROW(type, key, prop, Prop, flags, clear)                                     \
  KeyRow{key, #prop, FieldType::type, flags.store, flags.userLoad, flags.managedLoad,           \
         flags.dictLoad, Clear::clear, VF_ACCESSORS_##type(prop, Prop)},

inline constexpr auto kKeyTable = std::to_array<KeyRow>({VF_PER_USER_STATE_KEYS(VF_KEY_ROW)});
static_assert(kKeyTable.size() == 27);

#undef VF_KEY_ROW
#undef VF_ACCESSORS_String
#undef VF_ACCESSORS_Boolean
#undef VF_ACCESSORS_Array
#undef VF_ACCESSORS_Integer

// The row of a property, by its name; the table's size for no row.
constexpr std::size_t rowOf(std::string_view property) {
  for (std::size_t i = 0; i < kKeyTable.size(); ++i)
    if (kKeyTable[i].property == property) return i;
  return kKeyTable.size();
}

// The dictionary form visits the rows in an order of its own (the two
// cloud-diagnostics rows come right after "DidSeeOstrelPaySetup"); only a
// watcher of loadFromDictionary can tell.
inline constexpr std::array<std::size_t, 27> kDictionaryOrder{
    0, 1, 2, 3, 4, 5, 9, 10, 6, 7, 8, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26};

}  // namespace vfstate

// The store's memory: for each row, the field's value as of the record's
// last load or store, so that a store writes only what the record changed.
// Guarded by its mutex, but for the setter counts; any thread.
struct VFPerUserState::StoreMemory {
  std::mutex mutex;
  bool known = false;  // loaded or stored at least once
  std::array<vfhost::plist::Value, vfstate::kKeyTable.size()> values;
  // Rows to write at the next store whatever their value: the clear's, and
  // those of a store that failed (its writes may still be pending).
  std::array<bool, vfstate::kKeyTable.size()> forced{};
  // The shared record that was never loaded (loadsFromUserDefaults() false):
  // its fields say nothing of what the file holds, so its store writes only
  // the rows set since it was made, each row once per setter call seen. A
  // load of the setup domain ends this.
  bool onlySetRows = false;
  // Setter calls per row, counted after the value is in place; and the
  // count that the last successful store wrote.
  std::array<std::atomic<std::uint64_t>, vfstate::kKeyTable.size()> sets{};
  std::array<std::uint64_t, vfstate::kKeyTable.size()> storedSets{};
};
