// SPDX-License-Identifier: MIT
// What the removal's space count costs per file, one way of asking at a time.
//
//   bench_byte_count DIR COUNT ROUNDS
//       in the fresh folder DIR (on the file system to measure), makes COUNT
//       empty files with one block of data each and unlinks them on one
//       thread, once per way below, ROUNDS times in a rotated order; prints
//       each way's median nanoseconds per file and its median ratio to the
//       bare unlink of the same round.
//
// The ways: the bare unlink (no count), statx with the mask the removal used
// before (times included), with the smallest mask it needs, without
// AT_STATX_DONT_SYNC, and fstatat.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

constexpr unsigned kSmallMask = STATX_TYPE | STATX_MODE | STATX_INO | STATX_NLINK | STATX_BLOCKS | STATX_MNT_ID;
constexpr unsigned kOldMask = kSmallMask | STATX_UID | STATX_ATIME | STATX_MTIME;

struct Way {
  const char* name;
  int kind;  // 0 bare, 1 statx, 2 fstatat
  unsigned mask;
  int flags;
};

const Way kWays[] = {
    {"unlink only", 0, 0, 0},
    {"statx, old mask, DONT_SYNC", 1, kOldMask, AT_SYMLINK_NOFOLLOW | AT_STATX_DONT_SYNC},
    {"statx, small mask, DONT_SYNC", 1, kSmallMask, AT_SYMLINK_NOFOLLOW | AT_STATX_DONT_SYNC},
    {"statx, small mask, SYNC_AS_STAT", 1, kSmallMask, AT_SYMLINK_NOFOLLOW},
    {"fstatat", 2, 0, AT_SYMLINK_NOFOLLOW},
};
constexpr int kWayCount = sizeof kWays / sizeof kWays[0];

bool make(int dir, long count) {
  const char block[512] = {1};
  for (long i = 0; i < count; ++i) {
    const int fd = ::openat(dir, std::to_string(i).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    if (fd < 0 || ::write(fd, block, sizeof block) != static_cast<ssize_t>(sizeof block)) return false;
    ::close(fd);
  }
  ::sync();
  return true;
}

// Nanoseconds per file; the blocks counted are checked against the files.
double run(int dir, long count, const Way& way) {
  unsigned long long blocks = 0;
  const auto start = std::chrono::steady_clock::now();
  for (long i = 0; i < count; ++i) {
    const std::string name = std::to_string(i);
    if (way.kind == 1) {
      struct statx sx;
      if (::statx(dir, name.c_str(), way.flags, way.mask, &sx) == 0) blocks += sx.stx_blocks;
    } else if (way.kind == 2) {
      struct stat st;
      if (::fstatat(dir, name.c_str(), &st, way.flags) == 0) blocks += static_cast<unsigned long long>(st.st_blocks);
    }
    (void)::unlinkat(dir, name.c_str(), 0);
  }
  const auto ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
  if (way.kind != 0 && blocks == 0) std::fprintf(stderr, "bench_byte_count: no blocks counted\n");
  return ns / static_cast<double>(count);
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: bench_byte_count DIR COUNT ROUNDS\n");
    return 2;
  }
  const std::string dirPath = argv[1];
  const long count = std::atol(argv[2]);
  const int rounds = std::atoi(argv[3]);
  const int dir = ::open(dirPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0 || count <= 0 || rounds <= 0) {
    std::fprintf(stderr, "bench_byte_count: %s: no folder, or no count\n", dirPath.c_str());
    return 1;
  }
  std::vector<std::vector<double>> perFile(kWayCount), ratio(kWayCount);
  for (int r = 0; r < rounds; ++r) {
    double ns[kWayCount];
    for (int k = 0; k < kWayCount; ++k) {
      const int w = (k + r) % kWayCount;
      if (!make(dir, count)) {
        std::fprintf(stderr, "bench_byte_count: cannot make the files\n");
        return 1;
      }
      ns[w] = run(dir, count, kWays[w]);
    }
    for (int w = 0; w < kWayCount; ++w) {
      perFile[w].push_back(ns[w]);
      ratio[w].push_back(ns[w] / ns[0]);
    }
  }
  for (int w = 0; w < kWayCount; ++w) {
    std::printf("%-34s %8.0f ns/file  %.3f x unlink only\n", kWays[w].name, median(perFile[w]), median(ratio[w]));
  }
  return 0;
}
