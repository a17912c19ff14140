// SPDX-License-Identifier: MIT
#include "host/system/processors.h"

#include <sched.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <memory>
#include <optional>

#include "host/files/fs.h"

namespace vfhost {

namespace {

// Removal threads beyond which the benchmark (bench/removal.py) saw no gain:
// on tmpfs the kernel's per-folder locks, on disks the device, set the pace.
constexpr unsigned kRemovalThreadCap = 16;

// The kernel answers EINVAL when the set is smaller than its own mask, so the size grows through
// 1024, 4096, 16384 and 65536. Any other error, or no memory, gives 1.
unsigned affinityProcessors() {
  // Sets sized for more processors than the default cpu_set_t holds, as
  // large machines need.
  for (int count = 1024; count <= (1 << 16); count *= 4) {
    cpu_set_t* set = CPU_ALLOC(count);
    if (set == nullptr) return 1;
    const std::size_t size = CPU_ALLOC_SIZE(count);
    CPU_ZERO_S(size, set);
    if (sched_getaffinity(0, size, set) == 0) {
      const int n = CPU_COUNT_S(size, set);
      CPU_FREE(set);
      return n > 0 ? static_cast<unsigned>(n) : 1;
    }
    CPU_FREE(set);
    if (errno != EINVAL) break;
  }
  return 1;
}

// True only when the whole text is one number that fits: "max", "-5", "5x" and an empty text fail.
bool parseNumber(std::string_view text, std::uint64_t& value) {
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value);
  return ec == std::errc() && ptr == end;
}

}  // namespace

unsigned cpuMaxProcessors(std::string_view cpuMax) {
  while (!cpuMax.empty() && (cpuMax.back() == '\n' || cpuMax.back() == ' ')) cpuMax.remove_suffix(1);
  const std::size_t space = cpuMax.find(' ');
  if (space == std::string_view::npos) return 0;
  std::uint64_t quota = 0, period = 0;
  if (!parseNumber(cpuMax.substr(0, space), quota) || !parseNumber(cpuMax.substr(space + 1), period) ||
      quota == 0 || period == 0) {
    return 0;
  }
  // Rounds up: 150000 of 100000 gives 249999 / 100000 = 2. The cap below keeps the result within
  // unsigned.
  const std::uint64_t whole = (quota + period - 1) / period;
  return static_cast<unsigned>(std::min<std::uint64_t>(whole, 1u << 20));
}

unsigned cgroupProcessorLimit(const std::string& root, std::string_view procSelfCgroup) {
  // The unified hierarchy's line: "0::/path".
  std::string_view path;
  for (std::string_view rest = procSelfCgroup; !rest.empty();) {
    const std::size_t end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    if (line.starts_with("0::")) path = line.substr(3);
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  if (path.empty() || path.front() != '/') return 0;
  unsigned limit = 0;
  // Walks from the process's cgroup up to the root: for "/a/b" it reads cpu.max in root/a/b,
  // root/a and root itself. Trailing slashes are dropped first, so the path "/" means just the
  // root.
  std::string folder = root + std::string(path);
  for (;;) {
    while (folder.size() > root.size() && folder.back() == '/') folder.pop_back();
    if (std::optional<std::string> text = readTextFile(folder + "/cpu.max")) {
      const unsigned n = cpuMaxProcessors(*text);
      // 0 stands for "no limit" on both sides, so it must not enter the minimum. A folder without
      // the file is passed over.
      if (n != 0 && (limit == 0 || n < limit)) limit = n;
    }
    if (folder.size() <= root.size()) break;
    // Cuts the last component, but never into the root's own path, which ends the loop.
    folder.resize(std::max(folder.rfind('/'), root.size()));
  }
  return limit;
}

unsigned usableProcessors() {
  unsigned n = affinityProcessors();
  if (std::optional<std::string> self = readTextFile("/proc/self/cgroup")) {
    const unsigned quota = cgroupProcessorLimit("/sys/fs/cgroup", *self);
    // A quota can only lower the count: 8 processors with a quota of 3 give 3, with a quota of 12
    // still 8.
    if (quota != 0) n = std::min(n, quota);
  }
  return std::max(n, 1u);
}

unsigned removalThreads() { return std::min(usableProcessors(), kRemovalThreadCap); }

}  // namespace vfhost
