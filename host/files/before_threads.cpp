// SPDX-License-Identifier: MIT
#include "host/files/before_threads.h"

#include <fcntl.h>

#include <algorithm>
#include <atomic>

#include "host/files/remove_walker.h"
#include "host/base/unique_fd.h"

namespace vfhost {

namespace {

std::atomic<std::size_t> reserved{0};

}  // namespace

void reserveDescriptorTable() {
  const std::size_t limit = detail::openFileLimit();
  if (limit < 2) return;
  // At most what the pool may take (half the limit) and a margin; a table
  // never shrinks, so once is enough for the limit it was grown for.
  const std::size_t highest = std::min(limit - 1, limit / 2 + 64);
  if (reserved.load(std::memory_order_acquire) >= highest) return;
  const UniqueFd fd(::open("/", O_PATH | O_CLOEXEC));
  if (!fd) return;
  const UniqueFd high(::fcntl(fd.get(), F_DUPFD_CLOEXEC, static_cast<int>(highest)));
  // A descriptor at or above highest means the table holds highest; one
  // below it (every number up there taken) means it was large already.
  if (high) {
    std::size_t seen = reserved.load(std::memory_order_relaxed);
    while (seen < highest && !reserved.compare_exchange_weak(seen, highest, std::memory_order_release)) {
    }
  }
}

void prepareBeforeThreads() { reserveDescriptorTable(); }

std::size_t reservedDescriptorTable() { return reserved.load(std::memory_order_acquire); }

}  // namespace vfhost
