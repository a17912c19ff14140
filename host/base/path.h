// SPDX-License-Identifier: MIT
#pragma once

#include <string>
#include <string_view>

#include "host/base/export.h"

// Path texts, worked on as text only: nothing here looks at the file system,
// so "." and ".." and links stay as they are written. None of them fails or
// throws (but for running out of memory, as any std::string); an empty text
// gives an empty or "/"-only answer as each one says. Any thread.
namespace vfhost {

// Exactly one "/" between folder and name, also when the name begins with
// "/"s or the folder ends with them; an empty name gives the folder with one
// "/" after it.
[[nodiscard]] VF_EXPORT std::string joinPath(std::string_view folder, std::string_view name);

// The last component ("c" for "/a/b/c" and "/a/b/c/"); "/" for "/"; the
// whole text when it has no "/".
[[nodiscard]] VF_EXPORT std::string lastPathComponent(std::string_view path);

// The path without its last component ("/a/b" for "/a/b/c" and "/a/b/c/");
// "/" for "/a" and for "/"; "" for a text without "/".
[[nodiscard]] VF_EXPORT std::string deletingLastPathComponent(std::string_view path);

// The path without its final "/"s, so that "link/" names the link itself and
// not what it leads to; "/" (and "//", ...) gives "/", "" gives "".
[[nodiscard]] VF_EXPORT std::string withoutTrailingSlashes(std::string_view path);

}  // namespace vfhost
