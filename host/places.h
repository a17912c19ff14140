// SPDX-License-Identifier: MIT
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "host/export.h"

// The fixed places of the system: the system root, the home folder, the
// per-user private and temporary folders. Failure rule: nothing throws (but
// std::bad_alloc); a place that cannot be had, or fails its trust check, is
// nullopt (false for the trust check itself, 0 for userConfstr, as confstr
// has it). Any thread.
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

// "${XDG_CONFIG_HOME:-$HOME/.config}/ambrel/preferences", the folder of the
// user's preferences files (and of the run lock beside them); nullopt when
// it would rest on a home folder that is missing or not absolute. Any
// thread.
[[nodiscard]] VF_EXPORT std::optional<std::string> userPreferencesFolderPath();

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
