// SPDX-License-Identifier: MIT
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "host/base/export.h"

// The fixed places of the system: the system root, the home folder, the
// per-user private and temporary folders. Failure rule: nothing throws (but
// std::bad_alloc); a place that cannot be had, or fails its trust check, is
// nullopt (false for the trust check itself, 0 for userConfstr, as confstr
// has it, a refusal for userDataFolderClash). Any thread.
namespace vfhost {

// Every fixed absolute path of the system is resolved under one system root,
// "/" unless the program sets another (final "/"s dropped; "" is "/"). Set it
// before starting any thread that resolves paths: a reader on another thread
// sees the old root or the new one, whole, but paths it resolved before the
// change stay under the old one.
VF_EXPORT void setSystemRoot(std::string root);
// A copy of the system root. Any thread.
[[nodiscard]] VF_EXPORT std::string systemRoot();
// The absolute path under the system root: "/var/db/x" -> "<root>/var/db/x".
// Any thread.
[[nodiscard]] VF_EXPORT std::string rootedPath(std::string_view absolutePath);

// The current user's home folder: $HOME when set and not empty, else the
// password database's entry for the effective user; nullopt when neither is
// known (or the entry's folder is empty). Any thread.
[[nodiscard]] VF_EXPORT std::optional<std::string> homeFolder();

// The priority of the lines this file writes: that of the cleanup's own
// lines (facility 14, level 6), beside which they are read.
inline constexpr int kPlacesLogPriority = 14 * 8 + 6;

// "${XDG_CONFIG_HOME:-$HOME/.config}/ambrel/preferences", the folder of the
// user's preferences files (and of the run lock beside them); nullopt when
// it would rest on a home folder that is missing or not absolute.
// $XDG_CONFIG_HOME counts only when it is absolute and no one but the user
// can change what the preferences folder holds: checked on descriptors,
// $XDG_CONFIG_HOME and the folders below it down to the preferences folder,
// where they exist, must be the user's own and closed to other writers
// (links on the way are followed: the folder reached is what is checked);
// every folder above the first of them must be root's or the user's and
// closed to other writers unless sticky; and a missing $XDG_CONFIG_HOME
// counts only when no one else may make it first (the folder where it would
// be made is closed to other writers, sticky or not). A value that fails is
// logged once per process and value, at kPlacesLogPriority, "Preferences:
// XDG_CONFIG_HOME %s is not used (%s); using %s" (the value, why, the
// "$HOME/.config" used instead); an empty value is unset. Any thread.
[[nodiscard]] VF_EXPORT std::optional<std::string> userPreferencesFolderPath();

// Why the folder open at folderFd must never be a cache folder that is
// emptied: it is, lies inside, or holds a folder where the user's settings
// or data live ($XDG_CONFIG_HOME, $XDG_DATA_HOME, $XDG_STATE_HOME when
// absolute, whoever owns them, and "~/.config", "~/.local/share",
// "~/.local/state" in the home folder open at homeFd; the preferences folder
// lies in one of them). Decided by identity (device and inode), walking up
// from the folders' descriptors with "..", so that links, "." and ".."
// components and second paths to a folder (bind mounts included) change
// nothing; such a folder that is missing counts as the nearest folder above
// it that exists, which must not be, or lie below, folderFd. Empty when
// folderFd is clear of them all; a text naming the folder otherwise (also
// when folderFd cannot be examined). Any thread.
[[nodiscard]] VF_EXPORT std::string userDataFolderClash(int folderFd, int homeFd);

// True when the absolute path is a real folder (not a link, also with a
// final "/"), owned by the effective user and closed to group and others,
// and every folder from "/" down to it passes openTrustedFolder's check
// (root's or the user's, not writable by others unless sticky, no link on
// the way), each checked on its descriptor.
[[nodiscard]] VF_EXPORT bool isTrustedPrivateFolder(const std::string& path);

// The per-user private folder "<root>/var/tmp/ambrel-<uid>/0/" (uid: the
// effective user's), made by the user with mode 0700 when missing, or nullopt
// when it cannot be made or it or "ambrel-<uid>" fails the trust check. A
// folder that fails is refused, never repaired. A missing "<root>/var/tmp"
// (only in a test root) is made with default attributes.
[[nodiscard]] VF_EXPORT std::optional<std::string> perUserPrivateFolder();

// The confstr name that asks for the per-user private folder.
inline constexpr int kConfstrPerUserFolder = 65536;
// confstr's contract for that one name: the size needed including the
// terminating zero (the text is cut to fit len), or 0 when there is no
// answer (an untrusted folder included, and every other name, which also
// sets errno to EINVAL). A caller whose buffer was too small must treat the
// cut text as no answer.
[[nodiscard]] VF_EXPORT std::size_t userConfstr(int name, char* buffer, std::size_t len);

// The current user's temporary folder: $TMPDIR when it is a trusted private
// folder and an absolute path (given back as set), else
// "<root>/var/tmp/ambrel-<uid>/T" (made 0700, checked as above). Never a
// shared folder such as /tmp itself. nullopt when none can be had.
[[nodiscard]] VF_EXPORT std::optional<std::string> temporaryFolder();

}  // namespace vfhost
