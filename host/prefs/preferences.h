// SPDX-License-Identifier: MIT
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "host/base/export.h"
#include "host/prefs/plist.h"

// The preferences service: named domains of key-value pairs for the current
// user and any host, one property-list file per domain under
// ${XDG_CONFIG_HOME:-$HOME/.config}/ambrel/preferences/<domain>.plist, and
// administrator-managed files under <root>/etc/ambrel/managed/<domain>.plist.
//
// Failure rule: nothing here throws (running out of memory included); a
// value that cannot be had is the null Value, a store that fails gives
// false and leaves the file unchanged, a listing that cannot be had is
// empty, and readDomain tells its cases apart in its status. Every function
// may be called from any thread.
namespace vfhost::prefs {

// Which files a domain lives in: the current user's, or the managed ones
// under the system root (written only by the administrator's command; the
// setup program reads them through appBooleanLookup).
enum class Scope { User, Managed };

// The stored value or null; this process's pending changes are seen at once.
[[nodiscard]] VF_EXPORT plist::Value copyValue(const std::string& key, const std::string& domain,
                                               Scope scope = Scope::User);

// Replaces the key's value; reaches the file no later than the next
// synchronize of the domain. A null value does nothing, and so does a key or
// value that the property-list file cannot carry (see plist::toXML).
VF_EXPORT void setValue(const std::string& key, const plist::Value& value,
                        const std::string& domain, Scope scope = Scope::User);

// Removes the key at the next synchronize (a key that is not there is no
// error).
VF_EXPORT void removeValue(const std::string& key, const std::string& domain,
                           Scope scope = Scope::User);

// Why a store, a delete or a read of a domain failed, for a message of the
// form "PATH: REASON": the file or folder at which it failed (the domain
// file, its lock, a folder on the way, a step of the managed walk), the
// errno there (ETIMEDOUT for a lock another process kept past the bound, 0
// when the cause is no system error, such as an untrusted step or a file
// that holds no dictionary) and the reason as a person reads it (strerror
// of the error, or "timed out waiting for the lock ..."). ENOMEM with an
// empty path and reason when memory ran out before more could be told.
struct StoreFailure {
  std::string path;
  int error = 0;
  std::string reason;
};

// Stores this process's pending changes (lock, re-read, apply, atomic
// replace) and makes others' changes visible. True on success. The lock is
// waited for 5 s at most (detail::setLockWait): a store that could not have
// it by then is false, with its changes still pending, and until this
// process has the domain's lock again its later stores try it only once. A file that repeats a
// key is rewritten without the repeat by the first synchronize after it was
// read, also with nothing pending.
[[nodiscard]] VF_EXPORT bool synchronize(const std::string& domain, Scope scope = Scope::User);

// As above, and on false says why in failure (empty on true). Any thread;
// each call fills its own failure.
[[nodiscard]] VF_EXPORT bool synchronize(const std::string& domain, Scope scope,
                                         StoreFailure& failure);

// Consults the managed file of the domain first, then the user's: true when
// the key holds a value whose boolean reading is true.
[[nodiscard]] VF_EXPORT bool appBooleanLookup(const std::string& key, const std::string& domain);

// A domain file as it is now, read afresh (this process's pending changes
// are not in it): Missing, Read (entries filled), Unparseable (malformed, no
// dictionary at its top, or over plist::kMaxFileSize), Failed (could not be
// read, or no memory to read it, or the domain name is refused), Untrusted (a
// managed file that the trust rule refuses, never read; see managedTrust).
struct DomainContents {
  enum Status { Missing, Read, Unparseable, Failed, Untrusted } status;
  plist::Value::Dictionary entries;
  std::string reason;    // Untrusted: as ManagedTrust::reason
  StoreFailure failure;  // Unparseable, Failed, Untrusted: the path and why
};
[[nodiscard]] VF_EXPORT DomainContents readDomain(const std::string& domain,
                                                  Scope scope = Scope::User);

// Removes the whole domain file under its lock (an unparseable one is kept
// aside as .bad instead), with this process's pending changes, and then the
// lock file itself, unlinked while held (a store that waited on it locks
// the file at the path afresh once it has it, so the lock stays one). True
// also when there was none; false as a failed synchronize is (the lock not
// had in time included), and for a managed place that the trust rule
// refuses. The second form says why in failure, as synchronize does.
[[nodiscard]] VF_EXPORT bool deleteDomain(const std::string& domain, Scope scope = Scope::User);
[[nodiscard]] VF_EXPORT bool deleteDomain(const std::string& domain, Scope scope,
                                          StoreFailure& failure);

// The domains that have a file, sorted by name.
[[nodiscard]] VF_EXPORT std::vector<std::string> domains(Scope scope = Scope::User);

// Whether the managed file of a domain counts, by the one rule that the
// lookup, the reads and the writes of Scope::Managed apply: the file and the
// folders etc, etc/ambrel, etc/ambrel/managed under the system root are each
// of their kind (no symbolic link), writable by no one but their owner, and
// owned by root when the system root is the real "/". A managed place that
// does not count is never read into the lookup, never merged and never
// written: a synchronize or delete of it is false, and readDomain says
// Untrusted. Missing: some step is not there (a store makes it). Failed: the
// walk could not look (reason holds the error). Never throws; any thread.
struct ManagedTrust {
  enum Status { Trusted, Missing, Untrusted, Failed } status;
  std::string reason;  // Untrusted: the item and why ("<path> is owned by uid 1000, not by root")
};
[[nodiscard]] VF_EXPORT ManagedTrust managedTrust(const std::string& domain);

// Told once per file (until it is rewritten) of a file that repeats a key.
// The store sits below the log manager, so the layer above installs the
// handler that logs; none by default. Any thread; called under the store's
// locks, so it must not call back into the store.
using DiagnosticHandler = void (*)(const std::string& message);
VF_EXPORT void setDiagnosticHandler(DiagnosticHandler handler);

namespace detail {
// Sets how long a store or a delete waits for the domain's lock (5 s unless
// set; tests shorten it) and gives the bound it replaces. Any thread; a wait
// already under way keeps the bound it began with.
VF_EXPORT std::chrono::milliseconds setLockWait(std::chrono::milliseconds bound);

// The rule a managed file and each folder above it (up to the system root)
// must pass to count: the kind asked for (mode holds the file-type bits),
// writable by no one but its owner, and owned by root when rootOwnerRequired
// (the real system root "/").
[[nodiscard]] bool managedItemTrusted(unsigned mode, unsigned owner, bool folder, bool rootOwnerRequired);
}  // namespace detail

}  // namespace vfhost::prefs
