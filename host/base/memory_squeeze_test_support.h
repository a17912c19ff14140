// SPDX-License-Identifier: MIT
#pragma once

// Test helpers: running out of memory for real, from inside a child
// process: the address-space limit lowered to what the process holds plus
// a headroom, and with hog the heap's free room taken too, so that the very
// next allocation fails. Failure rule: a limit that cannot be lowered
// leaves squeezed() false, for the test to say so. Call apply() from the
// thread whose next allocations should fail.

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <cstring>

namespace vfhost::testing {

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer reserves terabytes up front and ends the process when a
// mapping of its own fails: no address-space limit can be tried under it.
inline constexpr bool kAddressLimitWorks = false;
#else
inline constexpr bool kAddressLimitWorks = true;
#endif

// The process's address space in bytes, read without allocating.
inline std::size_t addressSpace() {
  const int fd = ::open("/proc/self/status", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  char text[4096];
  const ssize_t n = ::read(fd, text, sizeof text - 1);
  ::close(fd);
  if (n <= 0) return 0;
  text[n] = '\0';
  const char* line = std::strstr(text, "VmSize:");
  return line == nullptr ? 0 : std::strtoull(line + 7, nullptr, 10) * 1024;
}

// Lowers the address-space limit, soft and hard, to what the process holds
// now plus room: for a child process, which cannot raise it again. False
// when the limit cannot be lowered (or the size read).
inline bool limitAddressSpace(std::size_t room) {
  const std::size_t held = addressSpace();
  if (held == 0) return false;
  const auto limit = static_cast<rlim_t>(held + room);
  struct rlimit rl {limit, limit};
  return ::setrlimit(RLIMIT_AS, &rl) == 0;
}

struct Squeeze {
  std::size_t headroom = 0;
  bool hog = false;
  void* hogged = nullptr;  // a chain of blocks, each starting with the next
  std::atomic<bool> squeezed{false};

  // Lowers the limit (and with hog takes the heap's room); allocates nothing.
  void apply() {
    struct rlimit rl;
    ::getrlimit(RLIMIT_AS, &rl);
    rl.rlim_cur = addressSpace() + headroom;
    if (::setrlimit(RLIMIT_AS, &rl) == 0) squeezed.store(true);
    if (hog) takeEverything();
  }
  void takeEverything() {
    for (std::size_t size = 1u << 20; size >= sizeof(void*); size /= 2) {
      while (void* block = std::malloc(size)) {
        *static_cast<void**>(block) = hogged;
        hogged = block;
      }
    }
  }
  // Gives the heap's room back; the caller restores the limit it saved.
  void giveBack() {
    while (hogged != nullptr) {
      void* next = *static_cast<void**>(hogged);
      std::free(hogged);
      hogged = next;
    }
  }
};

}  // namespace vfhost::testing
