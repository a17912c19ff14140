// SPDX-License-Identifier: MIT
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>

#include "host/base/export.h"
#include "host/prefs/plist.h"

// The record of what the setup program has shown to, and done for, the user
// who is logged in. It lives in the setup preferences domain
// "com.ostrel.Ambrel" (current user, any host); the two administrator
// switches come from "com.ostrel.Ambrel.managed", and the low-disk settings
// from either, the managed domain's value winning.
//
// Every property is read and replaced atomically on its own: a getter gives
// a whole value of its own. Nothing else is locked; an operation that visits
// many fields (load, store, dictionary form, clear) sees or changes each one
// when it reaches it. Setters never touch the preferences service: only
// writeToDefaults() (and _clearPreferences(), which ends with it) stores.
//
// Failure rule: nothing throws but for running out of memory. Preferences
// that cannot be read load as absent (null / false); a store that fails
// answers false from writeToDefaults() and leaves this record's changes
// pending for the next one. Any thread, unless a declaration says otherwise.
class VF_EXPORT VFPerUserState {
 public:
  using String = std::optional<std::string>;
  using Array = std::optional<vfhost::plist::Value::Array>;
  // An integer setting; null when none is set (its reader's default applies).
  using Integer = std::optional<std::int64_t>;

  // Told after every setter call of the watched property, with the record
  // and the watched property's name, on the thread that called the setter
  // and outside the record's locks, so that a watcher may read the record,
  // set properties (through its own reference) or remove watchers, itself
  // included, from within the call.
  using Watcher = std::function<void(const VFPerUserState& record, std::string_view property)>;
  using WatchToken = std::uint64_t;

  static constexpr const char* kDomain = "com.ostrel.Ambrel";
  static constexpr const char* kManagedDomain = "com.ostrel.Ambrel.managed";

  // A fresh record: every boolean false, every string and the array null.
  VFPerUserState();
  ~VFPerUserState();
  VFPerUserState(const VFPerUserState&) = delete;
  VFPerUserState& operator=(const VFPerUserState&) = delete;

  // The process's shared record, created and loaded on the first call (run
  // once; concurrent first callers wait for the load). When
  // loadsFromUserDefaults() is false only the managed switches are loaded.
  // Never null, never replaced or reloaded.
  static std::shared_ptr<VFPerUserState> currentPerUserState();

  // False for the real user ids 0 and 248 (root and the system's setup
  // account): their setup-domain values are not a user's own, so their
  // record is never loaded from the setup domain, only the managed switches
  // are. Whoever would reload a record asks this first. Any thread.
  [[nodiscard]] static bool loadsFromUserDefaults();

  // A new record (not the shared one, not stored) with the dictionary form
  // applied through loadFromDictionary(). A null value gives a fresh record;
  // null only when no record can be made.
  static std::shared_ptr<VFPerUserState> initWithDictionaryRepresentation(
      const vfhost::plist::Value& dictionary);

  // The properties that the derived isNewUserAccount depends on:
  // {"previousSystemVersion"}. Watchers of "isNewUserAccount" are told of
  // every change of those.
  static std::set<std::string> keyPathsForValuesAffectingIsNewUserAccount();

  // --- Properties ---------------------------------------------------------
  String previousSystemVersion() const;
  void setPreviousSystemVersion(String previousSystemVersion);
  String previousBuildVersion() const;
  void setPreviousBuildVersion(String previousBuildVersion);
  bool skipSkyvelSetup() const;
  void setSkipSkyvelSetup(bool skipSkyvelSetup);
  bool skipMurmoSetup() const;
  void setSkipMurmoSetup(bool skipMurmoSetup);
  // True when previousSystemVersion is null, "", "0" or begins with "0.".
  bool isNewUserAccount() const;
  String lastSeenFennowBuildVersion() const;
  void setLastSeenFennowBuildVersion(String lastSeenFennowBuildVersion);
  bool didSeeCloudSetup() const;
  void setDidSeeCloudSetup(bool didSeeCloudSetup);
  bool didSeeRidgelSetup() const;
  void setDidSeeRidgelSetup(bool didSeeRidgelSetup);
  bool didSeeOstrelPaySetup() const;
  void setDidSeeOstrelPaySetup(bool didSeeOstrelPaySetup);
  bool didSeeAvatarSetup() const;
  void setDidSeeAvatarSetup(bool didSeeAvatarSetup);
  bool didSeeMurmoSetup() const;
  void setDidSeeMurmoSetup(bool didSeeMurmoSetup);
  String lastSeenCloudProductVersion() const;
  void setLastSeenCloudProductVersion(String lastSeenCloudProductVersion);
  bool didSeeSyncSetup() const;
  void setDidSeeSyncSetup(bool didSeeSyncSetup);
  bool didSeeSyncSetup2() const;
  void setDidSeeSyncSetup2(bool didSeeSyncSetup2);
  bool didSeeSkyvelLoginForStorageServices() const;
  void setDidSeeSkyvelLoginForStorageServices(bool didSeeSkyvelLoginForStorageServices);
  String lastSeenSyncProductVersion() const;
  void setLastSeenSyncProductVersion(String lastSeenSyncProductVersion);
  String lastSeenStorageServicesProductVersion() const;
  void setLastSeenStorageServicesProductVersion(String lastSeenStorageServicesProductVersion);
  String lastPreLoginTasksPerformedBuild() const;
  void setLastPreLoginTasksPerformedBuild(String lastPreLoginTasksPerformedBuild);
  String lastPreLoginTasksPerformedVersion() const;
  void setLastPreLoginTasksPerformedVersion(String lastPreLoginTasksPerformedVersion);
  bool skipFirstLoginOptimization() const;
  void setSkipFirstLoginOptimization(bool skipFirstLoginOptimization);
  bool lastCacheCleanupStillRunning() const;
  void setLastCacheCleanupStillRunning(bool lastCacheCleanupStillRunning);
  String lastCacheCleanupProductVersion() const;
  void setLastCacheCleanupProductVersion(String lastCacheCleanupProductVersion);
  Array FDEUpsellENCVUUIDs() const;
  void setFDEUpsellENCVUUIDs(Array FDEUpsellENCVUUIDs);
  bool didSeeCloudDiagnosticsSetup() const;
  void setDidSeeCloudDiagnosticsSetup(bool didSeeCloudDiagnosticsSetup);
  String lastSeenCloudDiagnosticsProductVersion() const;
  void setLastSeenCloudDiagnosticsProductVersion(String lastSeenCloudDiagnosticsProductVersion);
  // The low-disk trigger's settings, as stored (no range checked here; the
  // trigger checks them): the percentage of the file system under which
  // available space is low, the bytes under which it is, and the minutes
  // within which a used item is kept.
  Integer lowDiskFreePercent() const;
  void setLowDiskFreePercent(Integer lowDiskFreePercent);
  Integer lowDiskFreeBytes() const;
  void setLowDiskFreeBytes(Integer lowDiskFreeBytes);
  Integer lowDiskKeepMinutes() const;
  void setLowDiskKeepMinutes(Integer lowDiskKeepMinutes);
  // What the trigger uses when a setting is null or refused.
  static constexpr std::int64_t kLowDiskFreePercentDefault = 5;
  static constexpr std::int64_t kLowDiskKeepMinutesDefault = 60;

  // Sets previousSystemVersion, then previousBuildVersion, through their
  // setters; stores nothing.
  void setPreviousSystemVersion(String version, String buildVersion);

  // --- Property watching --------------------------------------------------
  // Registers a watcher of one property (any property name, derived ones
  // included). The token is never 0.
  WatchToken addObserver(std::string property, Watcher watcher);
  // Unknown tokens are ignored. A call of the watcher already under way on
  // another thread may still finish after this returns.
  void removeObserver(WatchToken token);

  // --- Preferences --------------------------------------------------------
  // Synchronizes the setup domain, reads all 22 of its keys into the fields
  // (absent or wrongly typed: null / false), then loadManagedUserDefaults().
  void loadFromUserDefaults();
  // Synchronizes the setup domain and reads only "LastCacheCleanupStillRunning"
  // and "LastCacheCleanupProductVersion" into their fields (absent or
  // wrongly typed: false / null), as loadFromUserDefaults() would: every
  // other field, and what a store would write of it, stays as it was, so a
  // change another component made and did not store yet is kept. The
  // cleanup's wait reads what another run stored with it.
  void reloadCacheCleanupFromUserDefaults();
  // Sets both skip switches from the application boolean lookup in the
  // managed domain, and each low-disk setting from the managed file of the
  // managed domain when it holds an integer there, else from the setup
  // domain; a value of another type (or an integer past INT64_MAX) is
  // logged once, naming the key and the domain, and read as null.
  void loadManagedUserDefaults();
  // Writes those of the 22 setup keys whose values this record changed since
  // it last loaded or stored (null strings and a null array write nothing),
  // logs "Writing per-user state", synchronizes; the synchronize's result.
  // Every other key stays as the file holds it at the store, so what other
  // processes stored meanwhile is kept. The shared record where
  // loadsFromUserDefaults() is false writes only the keys whose setters were
  // called since it was made (and not yet stored). Any other record that has
  // neither loaded nor stored yet (a new one, one made from a dictionary)
  // writes all 22.
  bool writeToDefaults();

  // Typed access to the setup domain. Readers convert no types: a value of
  // another type reads as null / false. Writers of null do nothing.
  String _stringForKey(const std::string& key) const;
  bool _boolForKey(const std::string& key) const;
  Array _arrayForKey(const std::string& key) const;
  void _setString(const String& value, const std::string& key);
  void _setBool(bool value, const std::string& key);
  void _setArray(const Array& value, const std::string& key);

  // --- The stored keys, as their readers see them ---------------------------
  // One row per stored property, in the key table's order (the same table
  // that drives the loads and the store): its preferences key, the type its
  // field has, and which load reads it. A user-load key is read from kDomain
  // by loadFromUserDefaults() (copyValue: absent or of another type reads as
  // its default); a managed-load key from kManagedDomain by
  // loadManagedUserDefaults() (appBooleanLookup: the managed file first,
  // then the user's, by boolean reading). An integer key is both: the
  // managed file of kManagedDomain first, then kDomain. The default is what
  // the field holds when nothing is read: false for a boolean, null for a
  // string or the array; an integer's is the value its reader uses
  // (integerDefault; null: none). Constant data; any thread.
  enum class KeyType { String, Boolean, Array, Integer };
  struct KeyInfo {
    std::string_view key;
    KeyType type;
    bool userLoad;     // read from kDomain; written there by writeToDefaults() unless an integer
    bool managedLoad;  // read from kManagedDomain; never written by the record
    Integer integerDefault = std::nullopt;
  };
  // Every row, valid for the whole process; never fails.
  static std::span<const KeyInfo> storedKeys();
  // The row whose key the record reads from this domain (kDomain or
  // kManagedDomain), or null: a key that no load reads there is not the
  // record's. Never fails.
  static const KeyInfo* storedKey(std::string_view domain, std::string_view key);
  // The default of a field of that type; throws only for want of memory.
  static vfhost::plist::Value defaultValue(KeyType type);
  // The default of the row: its integerDefault for an integer (null when it
  // has none), else defaultValue(type). Throws only for want of memory.
  static vfhost::plist::Value defaultValue(const KeyInfo& row);

  // --- Dictionary form and version helpers --------------------------------
  // A dictionary value with an entry for every non-null string, array and
  // integer and every true boolean (as boolean true), under the preferences
  // keys, the two managed switches and the low-disk settings included.
  vfhost::plist::Value dictionaryRepresentation() const;
  // Applies 25 of the keys (never the cache-cleanup pair). A missing entry
  // leaves its field alone; an entry of the wrong type is ignored too (a
  // string key needs a string, "FDEENCVUUIDs" an array, a boolean key a
  // boolean or a number, an integer key an integer within int64). Anything but a dictionary applies nothing.
  void loadFromDictionary(const vfhost::plist::Value& dictionary);
  // Orders two system versions by their first three "."-separated
  // components (numeric text comparison; a missing component is smaller
  // than any present one; null is smaller than any text): 1, 0 or -1.
  std::int64_t _compareSystemVersion(const String& first, const String& with) const;
  // Blanks the version strings (""), the array (empty) and seven booleans
  // (false), then writeToDefaults(), which writes every blanked key whether
  // or not its value changed; the store's result is dropped.
  void _clearPreferences();

 private:
  struct Fields;
  struct StoreMemory;
  void didChange(std::string_view property) const;
  // What the store compares the fields with; lives as long as the record.
  StoreMemory& storeMemory() const;
  // The key-table row's field as a property-list value (null: a null string
  // or array).
  vfhost::plist::Value fieldValue(std::size_t row) const;
  // The next store writes the row's key whatever its value.
  void forceStoreOf(std::size_t row);

  std::unique_ptr<Fields> fields_;
};
