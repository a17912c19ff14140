#pragma once

#include <string>

#include "host/export.h"
#include "host/plist.h"

// The preferences service: named domains of key-value pairs for the current
// user and any host, one property-list file per domain under
// ${XDG_CONFIG_HOME:-$HOME/.config}/ambrel/preferences/<domain>.plist, and
// administrator-managed files under <root>/etc/ambrel/managed/<domain>.plist.
namespace vfhost::prefs {

// The stored value or null; this process's pending changes are seen at once.
VF_EXPORT plist::Value copyValue(const std::string& key, const std::string& domain);

// Replaces the key's value; reaches the file no later than the next
// synchronize of the domain. A null value does nothing, and so does a key or
// value that the property-list file cannot carry (see plist::toXML).
VF_EXPORT void setValue(const std::string& key, const plist::Value& value,
                        const std::string& domain);

// Stores this process's pending changes (lock, re-read, apply, atomic
// replace) and makes others' changes visible. True on success.
VF_EXPORT bool synchronize(const std::string& domain);

// Consults the managed file of the domain first, then the user's: true when
// the key holds a value whose boolean reading is true.
VF_EXPORT bool appBooleanLookup(const std::string& key, const std::string& domain);

namespace detail {
// The rule a managed file and each folder above it (up to the system root)
// must pass to count: the kind asked for (mode holds the file-type bits),
// writable by no one but its owner, and owned by root when rootOwnerRequired
// (the real system root "/").
bool managedItemTrusted(unsigned mode, unsigned owner, bool folder, bool rootOwnerRequired);
}  // namespace detail

}  // namespace vfhost::prefs
