// SPDX-License-Identifier: MIT
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/base/export.h"
#include "host/files/file_ops.h"
#include "host/base/path.h"
#include "host/base/unique_fd.h"

// The host's file services on real files, as the support library exports
// them; they stand on the primitives of host/files/file_ops.h, where new code that
// needs the cause of a failure looks first. The path texts they take apart
// are in host/base/path.h (included here for the callers that had them from this
// header).
//
// Failure rule: no operation throws (but std::bad_alloc, as any
// std::string); the file system is left unchanged where it can be. Where
// no caller acts on the cause the answer is false (itemExists, removeItem,
// createFolder); a value or none is nullopt (readTextFile), a listing that
// cannot be had is empty; the move gives the errno in a FileResult
// (host/files/file_ops.h), the marker an empty descriptor with errno set. Every
// function may be called from any thread.
namespace vfhost {

// True when a file or folder is at the path; a symbolic link is followed, so
// one that leads nowhere counts as absent.
[[nodiscard]] VF_EXPORT bool itemExists(const std::string& path);

// As itemExists, and tells whether it is a folder (a link to a folder counts
// as a folder). isFolder is set to false when nothing is there.
[[nodiscard]] VF_EXPORT bool itemExists(const std::string& path, bool& isFolder);

// Entry names one level deep, hidden ones included, without "." and "..", in
// no set order; empty when the folder is missing or unreadable.
[[nodiscard]] VF_EXPORT std::vector<std::string> folderEntries(const std::string& path);

// Removes a file, a symbolic link (not what it leads to), or a folder with
// all it holds (through removeTree). True when nothing is left at the path
// (also when nothing was there). Final "/"s are dropped first, so "link/"
// removes the link, not what it leads to.
[[nodiscard]] VF_EXPORT bool removeItem(const std::string& path);

// Moves an item; fails, leaving the item where it was, when something stands
// at the new path already (a dangling link too). The errno of a failure:
// EEXIST, EXDEV, ENOENT ...; EINVAL also where the file system cannot move
// without replacing.
[[nodiscard]] VF_EXPORT FileResult moveItem(const std::string& from, const std::string& to);

// Creates the folder and any missing parents with default attributes
// (0777 less the umask). True when a folder stands at the path afterwards.
[[nodiscard]] VF_EXPORT bool createFolder(const std::string& path);

// The whole file when it is a regular file (a link to one included) of at
// most 64 MiB and valid UTF-8 (strict: no overlong forms, surrogates or code
// points above U+10FFFF; the bytes are given back unchanged, a byte-order
// mark included); nullopt otherwise. A FIFO at the path gives nullopt at once.
[[nodiscard]] VF_EXPORT std::optional<std::string> readTextFile(const std::string& path);

// Strict UTF-8 as readTextFile checks it: no overlong forms, surrogates or
// code points above U+10FFFF. Exported: the support library above it checks
// its texts with it.
[[nodiscard]] VF_EXPORT bool isValidUtf8(std::string_view text);

// creat(path, 0400) that does not follow a symbolic link at the path itself:
// the new descriptor, or an empty one with errno set (a link there gives
// ELOOP, and whatever it leads to is left alone).
[[nodiscard]] VF_EXPORT UniqueFd createMarkerFile(const std::string& path);

}  // namespace vfhost
