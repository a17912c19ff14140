// SPDX-License-Identifier: MIT
#pragma once

// The low-disk trigger's policy: when the cache folder's file system counts
// as low on space (the thresholds, read from the state record and checked
// here), and the hourly rule, whose memory (the time and the space left by
// the last such run) is a small file beside the run lock. Failure rule:
// nothing throws but allocation; a refused setting is one log line and its
// default, a memory file that cannot be read or parsed is no memory (the run
// goes), one that cannot be written is one log line.

#include <cstdint>
#include <optional>
#include <string>

#include "host/files/file_ops.h"
#include "plugin/cache_list.h"

class VFPerUserState;

namespace qazu {

// The memory file's name, in the folder of the run lock (the user's
// preferences folder).
inline constexpr const char* kLowDiskMemoName = "com.ostrel.zinnet.Qazu.lowdisk";

// The thresholds and the keep age in effect.
struct LowDiskPolicy {
  std::int64_t freePercent = 5;           // low: available under this percent of the file system
  std::optional<std::uint64_t> freeBytes;  // or under this many bytes, when set
  int keepMinutes = 60;                   // an item used this recently stays
};

// The record's low-disk settings (lowDiskFreePercent, lowDiskFreeBytes,
// lowDiskKeepMinutes) with their defaults: a negative value, a percent over
// 100 or minutes past INT_MAX is logged, once per process for each value
// ("Cache cleanup: LowDiskFreePercent 120 is refused (0 to 100); using 5"),
// and replaced by the default, so that a bad value never widens what a run
// removes. Any thread.
[[nodiscard]] LowDiskPolicy lowDiskPolicy(const VFPerUserState& state);

// What a low-disk run keeps: the age rule at policy.keepMinutes and the
// in-use rule, unprepared. Any thread.
[[nodiscard]] SelectionRules lowDiskRules(const LowDiskPolicy& policy);

// True when space is low under policy: available below freePercent of total,
// or below freeBytes. A file system of no size is never low. Any thread.
[[nodiscard]] bool isLowOnSpace(const vfhost::SpaceOnDisk& space, const LowDiskPolicy& policy);

// The space of the file system that holds the user's cache folder: the
// folder "%C/" lines name ($XDG_CACHE_HOME under its rule, else
// "~/.cache"), or the home folder while that does not exist; nullopt with
// no home folder or when fstatvfs fails. Opened through descriptors from the
// home folder, as the walk does. Any thread.
[[nodiscard]] std::optional<vfhost::SpaceOnDisk> cacheFolderSpace();

// "1.2 GiB of 20 GiB available; low is under 5 % (1 GiB)" (with " or under
// 2 GiB" when freeBytes is set), for the skip's reason. Any thread.
[[nodiscard]] std::string spaceText(const vfhost::SpaceOnDisk& space, const LowDiskPolicy& policy);

// What the last low-disk run left: when it ended (seconds since the epoch)
// and the bytes available then.
struct LowDiskMemo {
  std::int64_t endedAt = 0;
  std::uint64_t availableAfter = 0;
};

// The memory file in the user's preferences folder, read without following
// a link at its name; nullopt when it is missing, unreadable, over 256
// bytes, or not exactly the two lines writeLowDiskMemo writes. Any thread.
[[nodiscard]] std::optional<LowDiskMemo> readLowDiskMemo();

// Replaces the memory file atomically (mode 0600); false, with one log
// line, when it could not be written. Any thread; the run lock's holder.
bool writeLowDiskMemo(const LowDiskMemo& memo);

// The hourly rule: nullopt when a run may go now (no memory, the last run
// ended an hour ago or more, or in the future, or the space available now
// is below half of what it left), else the reason it may not. Any thread.
[[nodiscard]] std::optional<std::string> hourlyRuleHolds(const std::optional<LowDiskMemo>& memo,
                                                         std::int64_t now, std::uint64_t availableNow);

}  // namespace qazu
