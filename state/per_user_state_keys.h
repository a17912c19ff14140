#pragma once

// The key table: every stored property of VFPerUserState with its
// preferences key and what each of the record's bulk operations does with
// it. Loads, the store, the dictionary form and the clear are all driven by
// this one table, in its order (the order in which the store writes and the
// user load reads the keys).

#include <array>
#include <cstddef>
#include <string_view>

#include "state/per_user_state.h"

namespace vfstate {

enum class FieldType { String, Boolean, Array };

// What _clearPreferences puts into the field: nothing, or the blank value of
// its type ("" for a string, false, an empty array).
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
};

struct Flags {
  bool store, userLoad, managedLoad, dictLoad;
};
inline constexpr Flags kSetup{true, true, false, true};
inline constexpr Flags kSetupNoDict{true, true, false, false};
inline constexpr Flags kManaged{false, false, true, true};

#define VF_STRING_ROW(key, prop, Prop, flags, clear)                                      \
  KeyRow {                                                                                \
    key, #prop, FieldType::String, flags.store, flags.userLoad, flags.managedLoad,        \
        flags.dictLoad, clear, &VFPerUserState::prop, &VFPerUserState::set##Prop, nullptr, \
        nullptr, nullptr, nullptr                                                         \
  }
#define VF_BOOL_ROW(key, prop, Prop, flags, clear)                                         \
  KeyRow {                                                                                 \
    key, #prop, FieldType::Boolean, flags.store, flags.userLoad, flags.managedLoad,        \
        flags.dictLoad, clear, nullptr, nullptr, &VFPerUserState::prop,                    \
        &VFPerUserState::set##Prop, nullptr, nullptr                                       \
  }
#define VF_ARRAY_ROW(key, prop, Prop, flags, clear)                                        \
  KeyRow {                                                                                 \
    key, #prop, FieldType::Array, flags.store, flags.userLoad, flags.managedLoad,          \
        flags.dictLoad, clear, nullptr, nullptr, nullptr, nullptr, &VFPerUserState::prop, \
        &VFPerUserState::set##Prop                                                         \
  }

inline constexpr std::array<KeyRow, 24> kKeyTable{{
    VF_STRING_ROW("PreviousSystemVersion", previousSystemVersion, PreviousSystemVersion, kSetup,
                  Clear::Blank),
    VF_STRING_ROW("PreviousBuildVersion", previousBuildVersion, PreviousBuildVersion, kSetup,
                  Clear::Blank),
    VF_STRING_ROW("LastSeenFennowBuildVersion", lastSeenFennowBuildVersion,
                  LastSeenFennowBuildVersion, kSetup, Clear::Blank),
    VF_BOOL_ROW("DidSeeCloudSetup", didSeeCloudSetup, DidSeeCloudSetup, kSetup, Clear::Blank),
    VF_BOOL_ROW("DidSeeRidgelSetup", didSeeRidgelSetup, DidSeeRidgelSetup, kSetup, Clear::Keep),
    VF_BOOL_ROW("DidSeeOstrelPaySetup", didSeeOstrelPaySetup, DidSeeOstrelPaySetup, kSetup,
                Clear::Keep),
    VF_BOOL_ROW("DidSeeAvatarSetup", didSeeAvatarSetup, DidSeeAvatarSetup, kSetup, Clear::Keep),
    VF_BOOL_ROW("DidSeeMurmoSetup", didSeeMurmoSetup, DidSeeMurmoSetup, kSetup, Clear::Keep),
    VF_STRING_ROW("LastSeenCloudProductVersion", lastSeenCloudProductVersion,
                  LastSeenCloudProductVersion, kSetup, Clear::Blank),
    VF_BOOL_ROW("DidSeeCloudDiagnostics", didSeeCloudDiagnosticsSetup,
                DidSeeCloudDiagnosticsSetup, kSetup, Clear::Blank),
    VF_STRING_ROW("LastSeenCloudDiagnosticsProductVersion", lastSeenCloudDiagnosticsProductVersion,
                  LastSeenCloudDiagnosticsProductVersion, kSetup, Clear::Blank),
    VF_BOOL_ROW("DidSeeSyncSetup", didSeeSyncSetup, DidSeeSyncSetup, kSetup, Clear::Blank),
    VF_BOOL_ROW("DidSeeSyncSetup2", didSeeSyncSetup2, DidSeeSyncSetup2, kSetup, Clear::Blank),
    VF_BOOL_ROW("DidSeeSkyvelLoginForStorageServices", didSeeSkyvelLoginForStorageServices,
                DidSeeSkyvelLoginForStorageServices, kSetup, Clear::Blank),
    VF_STRING_ROW("LastSeenSyncProductVersion", lastSeenSyncProductVersion,
                  LastSeenSyncProductVersion, kSetup, Clear::Blank),
    VF_STRING_ROW("LastSeenSkyvelStorageServicesProductVersion",
                  lastSeenStorageServicesProductVersion, LastSeenStorageServicesProductVersion,
                  kSetup, Clear::Blank),
    VF_STRING_ROW("LastPreLoginTasksPerformedBuild", lastPreLoginTasksPerformedBuild,
                  LastPreLoginTasksPerformedBuild, kSetup, Clear::Blank),
    VF_STRING_ROW("LastPreLoginTasksPerformedVersion", lastPreLoginTasksPerformedVersion,
                  LastPreLoginTasksPerformedVersion, kSetup, Clear::Blank),
    VF_BOOL_ROW("SkipFirstLoginOptimization", skipFirstLoginOptimization,
                SkipFirstLoginOptimization, kSetup, Clear::Blank),
    VF_STRING_ROW("LastCacheCleanupProductVersion", lastCacheCleanupProductVersion,
                  LastCacheCleanupProductVersion, kSetupNoDict, Clear::Blank),
    VF_BOOL_ROW("LastCacheCleanupStillRunning", lastCacheCleanupStillRunning,
                LastCacheCleanupStillRunning, kSetupNoDict, Clear::Blank),
    VF_ARRAY_ROW("FDEENCVUUIDs", FDEUpsellENCVUUIDs, FDEUpsellENCVUUIDs, kSetup, Clear::Blank),
    VF_BOOL_ROW("SkipSkyvelSetup", skipSkyvelSetup, SkipSkyvelSetup, kManaged, Clear::Keep),
    VF_BOOL_ROW("SkipMurmoSetup", skipMurmoSetup, SkipMurmoSetup, kManaged, Clear::Keep),
}};

#undef VF_STRING_ROW
#undef VF_BOOL_ROW
#undef VF_ARRAY_ROW

// The dictionary form visits the rows in an order of its own (the two
// cloud-diagnostics rows come right after "DidSeeOstrelPaySetup"); only a
// watcher of loadFromDictionary can tell.
inline constexpr std::array<std::size_t, 24> kDictionaryOrder{
    0, 1, 2, 3, 4, 5, 9, 10, 6, 7, 8, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23};

}  // namespace vfstate
