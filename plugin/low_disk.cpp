// SPDX-License-Identifier: MIT
#include "plugin/low_disk.h"

#include <fcntl.h>

#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <string_view>
#include <system_error>

#include "host/files/folder_walk.h"
#include "host/base/format.h"
#include "host/base/path.h"
#include "host/system/places.h"
#include "host/logging/syslog_line.h"
#include "host/base/unique_fd.h"
#include "plugin/cache_list.h"
#include "plugin/cleanup_log.h"
#include "state/per_user_state.h"

namespace qazu {

namespace {

// A refused setting is said once per process: the command that asks whether
// space is low and the run it starts read the same values.
void refuse(const std::string& line) {
  static std::mutex mutex;
  // The set is keyed by the whole line, value included: the same bad value read twice is logged
  // once, but a setting changed to another bad value is logged again.
  static std::set<std::string> said;
  {
    std::lock_guard lock(mutex);
    if (!said.insert(line).second) return;
  }
  vfhost::syslogLine(kCleanupLogPriority, "%s", line.c_str());
}

// One setting against its range: its value, or the default with a line
// saying why.
std::int64_t checked(const char* key, const VFPerUserState::Integer& value, std::int64_t highest,
                     const char* range, std::int64_t fallback) {
  // An unset setting takes the default silently; only a present value out of range is logged. Both
  // ends are allowed: with highest 100, 0 and 100 are kept and 101 is refused.
  if (!value) return fallback;
  if (*value >= 0 && *value <= highest) return *value;
  refuse("Cache cleanup: " + std::string(key) + " " + std::to_string(*value) + " is refused (" + range +
         "); using " + std::to_string(fallback));
  return fallback;
}

// Whole decimal digits only, nothing before or after.
template <class T>
std::optional<T> digits(std::string_view text) {
  // from_chars would take a leading minus for a signed T, so the characters are checked first. A
  // number too large for T passes this test but fails the next one, and is refused, not clamped.
  if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  T value{};
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// percent % of total, rounded down, without overflowing for any size.
std::uint64_t percentOf(std::uint64_t total, std::int64_t percent) {
  const auto p = static_cast<std::uint64_t>(percent);
  // Multiplying the whole total first could overflow, so the hundreds and the remainder are scaled
  // apart. For 250 bytes at 5 %: 2 * 5 = 10, plus 50 * 5 / 100 = 2, gives 12. This relies on a
  // percent of 0 to 100, which lowDiskPolicy ensures.
  return total / 100 * p + total % 100 * p / 100;
}

constexpr std::string_view kEndedAt = "endedAt ";
constexpr std::string_view kAvailableAfter = "availableAfter ";
constexpr std::size_t kMemoMaxSize = 256;

}  // namespace

LowDiskPolicy lowDiskPolicy(const VFPerUserState& state) {
  LowDiskPolicy policy;
  policy.freePercent = checked("LowDiskFreePercent", state.lowDiskFreePercent(), 100, "0 to 100",
                               VFPerUserState::kLowDiskFreePercentDefault);
  // The byte threshold has no default: unset or negative leaves policy.freeBytes empty, and the
  // percentage alone then decides.
  if (const VFPerUserState::Integer bytes = state.lowDiskFreeBytes()) {
    if (*bytes >= 0) {
      policy.freeBytes = static_cast<std::uint64_t>(*bytes);
    } else {
      refuse("Cache cleanup: LowDiskFreeBytes " + std::to_string(*bytes) + " is refused (negative); not used");
    }
  }
  policy.keepMinutes = static_cast<int>(checked("LowDiskKeepMinutes", state.lowDiskKeepMinutes(), INT_MAX,
                                                "0 or more minutes", VFPerUserState::kLowDiskKeepMinutesDefault));
  return policy;
}

SelectionRules lowDiskRules(const LowDiskPolicy& policy) {
  SelectionRules rules;
  rules.keepMinutes = policy.keepMinutes;
  rules.keepInUse = true;
  return rules;
}

bool isLowOnSpace(const vfhost::SpaceOnDisk& space, const LowDiskPolicy& policy) {
  if (space.total == 0) return false;
  // Either threshold is enough, and both comparisons are strict: with 1000 bytes in total and 5 %,
  // the limit is 50, so 49 available is low and 50 is not. A threshold of 0 thus turns its own
  // test off.
  if (policy.freeBytes && space.available < *policy.freeBytes) return true;
  return space.available < percentOf(space.total, policy.freePercent);
}

std::optional<vfhost::SpaceOnDisk> cacheFolderSpace() {
  const std::optional<std::string> home = vfhost::homeFolder();
  if (!home || home->empty()) return std::nullopt;
  // The raw descriptor is handed to starts below, so homeFd must stay open while starts is in use;
  // declared earlier, it is closed later.
  const vfhost::UniqueFd homeFd(::open(home->c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!homeFd) return std::nullopt;
  const char* xdg = std::getenv("XDG_CACHE_HOME");
  LocationStarts starts(homeFd.get(), *home, xdg ? std::optional<std::string>(xdg) : std::nullopt);
  const LocationStart start = starts.of(CacheLocation{LineKind::Folder, ".", LocationBase::CacheFolder});
  // The start is the cache folder itself, or the home folder with ".cache/"
  // still to go.
  if (start.inHome) {
    const vfhost::FolderOpen cache = vfhost::openFolderBeneath(start.fd, start.relative, start.path);
    if (cache.fd) return vfhost::spaceOnDiskOf(cache.fd.get());
  }
  // When start.inHome is set, this line is reached if the cache folder could not be opened,
  // whatever the reason, and the home folder is measured in its place.
  return vfhost::spaceOnDiskOf(start.fd);
}

std::string spaceText(const vfhost::SpaceOnDisk& space, const LowDiskPolicy& policy) {
  std::string text = vfhost::humanSize(space.available) + " of " + vfhost::humanSize(space.total) +
                     " available; low is under " + std::to_string(policy.freePercent) + " % (" +
                     vfhost::humanSize(percentOf(space.total, policy.freePercent)) + ")";
  if (policy.freeBytes) text += " or under " + vfhost::humanSize(*policy.freeBytes);
  return text;
}

std::optional<LowDiskMemo> readLowDiskMemo() {
  const std::optional<std::string> folder = vfhost::userPreferencesFolderPath();
  if (!folder) return std::nullopt;
  const vfhost::UniqueFd dir(::open(folder->c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return std::nullopt;
  // O_NONBLOCK keeps the open from waiting for a writer if a FIFO sits at this name.
  const vfhost::UniqueFd file(::openat(dir.get(), kLowDiskMemoName, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!file) return std::nullopt;
  const vfhost::FileRead read = vfhost::readWholeFile(file.get(), kMemoMaxSize);
  if (!read) return std::nullopt;
  std::string_view text = read.bytes;
  const std::size_t first = text.find('\n');
  if (first == std::string_view::npos || !text.ends_with('\n')) return std::nullopt;
  const std::string_view line1 = text.substr(0, first);
  // The 2 accounts for both newlines: with end time 5 and space 9 the size is 27 and first is 9,
  // so 16 characters are taken from position 10. If the only newline is the last character, the
  // length wraps to a huge value, but substr starts at the end and gives an empty view, which the
  // prefix test refuses.
  const std::string_view line2 = text.substr(first + 1, text.size() - first - 2);
  if (!line1.starts_with(kEndedAt) || !line2.starts_with(kAvailableAfter)) return std::nullopt;
  const auto endedAt = digits<std::int64_t>(line1.substr(kEndedAt.size()));
  const auto available = digits<std::uint64_t>(line2.substr(kAvailableAfter.size()));
  if (!endedAt || !available) return std::nullopt;
  return LowDiskMemo{*endedAt, *available};
}

bool writeLowDiskMemo(const LowDiskMemo& memo) {
  const std::optional<std::string> folder = vfhost::userPreferencesFolderPath();
  const std::string path = vfhost::joinPath(folder.value_or(std::string()), kLowDiskMemoName);
  const std::string text = std::string(kEndedAt) + std::to_string(memo.endedAt) + "\n" +
                           std::string(kAvailableAfter) + std::to_string(memo.availableAfter) + "\n";
  // Without a preferences folder nothing is written; ENOENT gives the log line below its reason,
  // and path serves that message alone.
  const vfhost::FileResult written =
      folder ? vfhost::writeFileAtomically(path, text, 0600) : vfhost::FileResult{ENOENT};
  if (written) return true;
  // The next run within the hour then goes again: more runs, never fewer.
  vfhost::syslogLine(kCleanupLogPriority, "Cache cleanup: the low-disk run's time could not be kept in %s: %s",
                     path.c_str(), std::strerror(written.error));
  return false;
}

std::optional<std::string> hourlyRuleHolds(const std::optional<LowDiskMemo>& memo, std::int64_t now,
                                           std::uint64_t availableNow) {
  constexpr std::int64_t kHour = 3600;
  // An end time in the future, as after the clock is set back, would otherwise hold runs off until
  // the clock caught up. Testing it first also keeps the difference from being negative. With
  // endedAt 1000, a run is held at 4599 and may go at 4600.
  if (!memo || memo->endedAt > now || now - memo->endedAt >= kHour) return std::nullopt;
  // The half is rounded down and the comparison strict: after a run that left 10 bytes, 5
  // available still holds the next run back and 4 lets it go.
  if (availableNow < memo->availableAfter / 2) return std::nullopt;
  const std::int64_t minutes = (now - memo->endedAt) / 60;
  return "a low-disk cleanup ran " + std::to_string(minutes) + (minutes == 1 ? " minute" : " minutes") +
         " ago, and available space (" + vfhost::humanSize(availableNow) + ") has not fallen below half of the " +
         vfhost::humanSize(memo->availableAfter) + " it left";
}

}  // namespace qazu
