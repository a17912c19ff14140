// SPDX-License-Identifier: MIT
// The walk benchmark's driver.
//
//   bench_walk build DIR TOP SUB FILES SIZE
//       makes DIR/tNN/sNN/fNNN: TOP folders of SUB folders of FILES files of
//       SIZE bytes each
//   bench_walk shape NAME DIR [SCALE]
//       makes the listed folder DIR holding one of the shapes real caches
//       have (tree, direct, flat, huge, deep, browser), its counts divided by
//       SCALE (default 1); prints the number of items below DIR
//   bench_walk sink PROGRAM [ARG...]
//       runs PROGRAM with its log lines going to the receiver below, and
//       exits with its status.
//   bench_walk walk HOME LIST [THREADS] [--show] [--syslog-sink] [--keep-rules]
//       walks the list file LIST in the normal mode on the home folder HOME
//       with THREADS removal threads (default: the cleanup's own), and with
//       --show prints each log line; with --syslog-sink the lines go to a
//       receiver process draining /dev/log in a private mount namespace, as
//       on a real system; --keep-rules asks the low-disk run's age rule (0
//       minutes: every item judged, none of a tree built before kept) and
//       in-use rule (one scan of /proc)
//   bench_walk move HOME LIST HOLDING
//       walks LIST in the deferred mode: its folder lines' entries are moved
//       into the holding folder HOLDING (made when missing); the background
//       removal is not run
//   bench_walk preview HOME LIST
//       the dry run of LIST: lists and measures, removes nothing
//   bench_walk order DIR readdir|inode|listing [WINDOW]
//       unlinks the files of DIR on one thread in the order of the listing
//       or of their inode numbers, to find where inode order pays; listing:
//       as FolderListing gives them (inode order in windows of WINDOW names,
//       default its own)
//   bench_walk names DIR COUNT [LENGTH]
//       makes COUNT empty files right in DIR, their names padded to LENGTH
//       bytes (default: as short as they come)
//   bench_walk listing DIR [--inode-order]
//       lists DIR as the walk does (FolderListing), removing nothing, and
//       prints the entries, the most names held at once and the process's
//       peak resident size; --inode-order sorts in windows where the file
//       system would not (tmpfs), to measure that path's memory
//   bench_walk remove DIR [THREADS] [--no-bytes] [--no-growth]
//       removes the entries of DIR with the removal pool alone, counting the
//       space freed unless --no-bytes, and prints the threads it started and
//       the share of their batches' wall time they ran or waited for a
//       processor (the pool's growth signal); --no-growth keeps the pool to
//       THREADS; it prints the peak resident size too

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <memory>
#include <random>
#include <utility>

#include "host/files/before_threads.h"
#include "host/files/folder_listing.h"
#include "host/files/fs.h"
#include "host/base/unique_fd.h"
#include "host/files/parallel_removal.h"
#include "host/logging/syslog_line.h"
#include "plugin/cache_preview.h"
#include "plugin/cache_walk.h"
#include "plugin/deferred_removal.h"

namespace {

int usage() {
  std::fprintf(stderr,
               "usage: bench_walk build DIR TOP SUB FILES SIZE\n"
               "       bench_walk shape NAME DIR [SCALE]\n"
               "       bench_walk sink PROGRAM [ARG...]\n"
               "       bench_walk walk HOME LIST [THREADS] [--show] [--syslog-sink] [--keep-rules]\n"
               "       bench_walk move HOME LIST HOLDING\n"
               "       bench_walk preview HOME LIST\n"
               "       bench_walk names DIR COUNT [LENGTH]\n"
               "       bench_walk listing DIR [--inode-order]\n"
               "       bench_walk order DIR readdir|inode|listing [WINDOW]\n"
               "       bench_walk remove DIR [THREADS] [--no-bytes] [--no-growth]\n");
  return 2;
}

bool makeFolder(const std::string& path) {
  if (::mkdir(path.c_str(), 0755) == 0 || errno == EEXIST) return true;
  std::fprintf(stderr, "bench_walk: mkdir %s: %s\n", path.c_str(), std::strerror(errno));
  return false;
}

int build(const std::string& dir, long top, long sub, long files, long size) {
  std::vector<char> data(static_cast<std::size_t>(size), 'x');
  if (!makeFolder(dir)) return 1;
  for (long t = 0; t < top; ++t) {
    std::string topFolder = dir + "/t" + std::to_string(t);
    if (!makeFolder(topFolder)) return 1;
    for (long s = 0; s < sub; ++s) {
      std::string subFolder = topFolder + "/s" + std::to_string(s);
      if (!makeFolder(subFolder)) return 1;
      int folder = ::open(subFolder.c_str(), O_DIRECTORY | O_RDONLY);
      if (folder < 0) return 1;
      for (long f = 0; f < files; ++f) {
        std::string name = "f" + std::to_string(f);
        int fd = ::openat(folder, name.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
        if (fd < 0 || (size > 0 && ::write(fd, data.data(), data.size()) != size)) {
          std::fprintf(stderr, "bench_walk: %s/%s: %s\n", subFolder.c_str(), name.c_str(),
                       std::strerror(errno));
          return 1;
        }
        ::close(fd);
      }
      ::close(folder);
    }
  }
  return 0;
}

// count files in folder, each of a size drawn from [low, high] bytes.
bool fill(const std::string& folder, long count, long low, long high, std::mt19937& random) {
  if (!makeFolder(folder)) return false;
  static const std::vector<char> data(1 << 20, 'x');
  std::uniform_int_distribution<long> size(low, high);
  int dir = ::open(folder.c_str(), O_DIRECTORY | O_RDONLY);
  if (dir < 0) return false;
  for (long f = 0; f < count; ++f) {
    const long n = low == high ? low : size(random);
    std::string name = "f" + std::to_string(f);
    int fd = ::openat(dir, name.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
    if (fd < 0 || (n > 0 && ::write(fd, data.data(), static_cast<std::size_t>(n)) != n)) {
      std::fprintf(stderr, "bench_walk: %s/%s: %s\n", folder.c_str(), name.c_str(), std::strerror(errno));
      ::close(dir);
      return false;
    }
    ::close(fd);
  }
  ::close(dir);
  return true;
}

int shape(const std::string& name, const std::string& dir, long scale) {
  std::mt19937 random(42);
  auto n = [scale](long count) { return std::max(1L, count / scale); };
  long items = 0;
  if (!makeFolder(dir)) return 1;
  if (name == "tree") {
    // 100,000 files in 1,000 folders: 100 entries of 10 folders of 100.
    const long top = n(100);
    if (build(dir, top, 10, 100, 1) != 0) return 1;
    items = top * (1 + 10 + 1000);
  } else if (name == "direct") {
    // 200,000 entries directly in the listed folder.
    const long files = n(200000);
    int d = ::open(dir.c_str(), O_DIRECTORY | O_RDONLY);
    for (long f = 0; f < files; ++f) {
      ::close(::openat(d, ("f" + std::to_string(f)).c_str(), O_CREAT | O_WRONLY, 0644));
    }
    ::close(d);
    items = files;
  } else if (name == "flat") {
    const long files = n(200000);
    if (!fill(dir + "/e", files, 1, 1, random)) return 1;
    items = files + 1;
  } else if (name == "huge") {
    // One entry: 100 folders of 1,000 files.
    const long sub = n(100);
    if (!makeFolder(dir + "/top")) return 1;
    for (long s = 0; s < sub; ++s) {
      if (!fill(dir + "/top/s" + std::to_string(s), 1000, 1, 1, random)) return 1;
    }
    items = 1 + sub * 1001;
  } else if (name == "deep") {
    const long depth = n(2000);
    std::string message;
    int fd = ::open(dir.c_str(), O_DIRECTORY | O_RDONLY);
    if (::mkdirat(fd, "chain", 0755) != 0) return 1;
    int at = ::openat(fd, "chain", O_DIRECTORY | O_RDONLY);
    ::close(fd);
    for (long i = 0; i < depth && at >= 0; ++i) {
      ::close(::openat(at, "f", O_CREAT | O_WRONLY, 0644));
      if (::mkdirat(at, "d", 0755) != 0) return 1;
      int next = ::openat(at, "d", O_DIRECTORY | O_RDONLY);
      ::close(at);
      at = next;
    }
    if (at < 0) return 1;
    ::close(at);
    items = 1 + depth * 2;
  } else if (name == "browser") {
    // Two flat disk caches of 1-64 KiB entries and a thumbnail cache.
    const long a = n(40000), b = n(20000), t = n(10000);
    if (!makeFolder(dir + "/cache2") || !fill(dir + "/cache2/entries", a, 1024, 65536, random) ||
        !makeFolder(dir + "/Cache") || !fill(dir + "/Cache/Cache_Data", b, 1024, 65536, random) ||
        !makeFolder(dir + "/thumbnails") || !fill(dir + "/thumbnails/normal", t, 2048, 32768, random)) {
      return 1;
    }
    items = a + b + t + 6;
  } else {
    std::fprintf(stderr, "bench_walk: unknown shape %s\n", name.c_str());
    return 2;
  }
  std::printf("%ld\n", items);
  return 0;
}

// A receiver for the log lines: /dev/log in a private mount namespace, read
// by a process of its own, as a system's log daemon would.
pid_t startSyslogSink() {
  if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      ::mount("tmpfs", "/dev", "tmpfs", 0, "mode=0755") != 0) {
    std::fprintf(stderr, "bench_walk: no private /dev: %s\n", std::strerror(errno));
    return -1;
  }
  int sock = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, "/dev/log");
  int size = 8 << 20;
  if (sock < 0 || ::bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    std::fprintf(stderr, "bench_walk: bind /dev/log: %s\n", std::strerror(errno));
    return -1;
  }
  ::setsockopt(sock, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    char buffer[4096];
    long lines = 0;
    for (;;) {
      ssize_t n = ::recv(sock, buffer, sizeof buffer, 0);
      if (n < 0 && errno != EINTR) break;
      if (n > 0 && n == 1 && buffer[0] == '\0') break;  // the end marker
      if (n > 0) ++lines;
    }
    std::fprintf(stderr, "bench_walk: the log received %ld lines\n", lines);
    ::_exit(0);
  }
  ::close(sock);
  ::closelog();
  return pid;
}

void stopSyslogSink(pid_t sink) {
  if (sink <= 0) return;
  int sock = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, "/dev/log");
  const char end = '\0';
  (void)::sendto(sock, &end, 1, 0, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::close(sock);
  ::waitpid(sink, nullptr, 0);
}

// The process's peak resident size in KiB (VmHWM), 0 when unknown.
long peakResidentKiB() {
  FILE* status = std::fopen("/proc/self/status", "r");
  if (status == nullptr) return 0;
  char line[256];
  long kib = 0;
  while (std::fgets(line, sizeof line, status) != nullptr) {
    if (std::strncmp(line, "VmHWM:", 6) == 0) kib = std::atol(line + 6);
  }
  std::fclose(status);
  return kib;
}

int makeNames(const std::string& dir, long count, std::size_t length) {
  if (!makeFolder(dir)) return 1;
  int d = ::open(dir.c_str(), O_DIRECTORY | O_RDONLY);
  if (d < 0) return 1;
  for (long f = 0; f < count; ++f) {
    std::string name = std::to_string(f);
    if (name.size() < length) name.insert(0, length - name.size(), 'n');
    int fd = ::openat(d, name.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    if (fd < 0) {
      std::fprintf(stderr, "bench_walk: %s/%s: %s\n", dir.c_str(), name.c_str(), std::strerror(errno));
      ::close(d);
      return 1;
    }
    ::close(fd);
  }
  ::close(d);
  return 0;
}

int listOnly(const std::string& dir, bool inodeOrder) {
  const vfhost::UniqueFd fd(::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return 1;
  vfhost::ListingOptions options;
  if (inodeOrder) options.inodeOrderHelps = 1;
  vfhost::FolderListing listing(fd.get(), options);
  vfhost::ListedEntry e;
  std::size_t entries = 0;
  while (listing.next(e)) ++entries;
  std::printf("entries %zu held %zu peak %ld KiB\n", entries, listing.heldPeakForTesting(), peakResidentKiB());
  return listing.error() == 0 ? 0 : 1;
}

int removeEntries(const std::string& dir, unsigned threads, bool countBytes, bool grows) {
  auto folder = std::make_shared<vfhost::UniqueFd>(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder->valid()) return 1;
  vfhost::RemoveOptions options;
  options.countBytes = countBytes;
  if (threads == 0) threads = qazu::defaultRemovalThreads();
  vfhost::ParallelRemoval removal(
      threads, options,
      vfhost::ParallelRemoval::GrowthForTesting{vfhost::ParallelRemoval::growthCap(threads), nullptr, !grows});
  for (std::string& name : vfhost::folderEntries(dir)) {
    std::string path = vfhost::joinPath(dir, name);
    removal.submit(folder, std::move(name), std::move(path));
  }
  vfhost::RemoveResult r = removal.drain();
  std::fprintf(stderr, "bench_walk: removed %llu, failed %llu, %llu bytes\n",
               static_cast<unsigned long long>(r.removed), static_cast<unsigned long long>(r.failed),
               static_cast<unsigned long long>(r.bytesFreed));
  const auto times = removal.batchTimesForTesting();
  std::fprintf(stderr, "bench_walk: %zu threads; busy %.3f of their batches' time\n",
               removal.threadsStartedForTesting(),
               times.wallNs > 0 ? static_cast<double>(times.busyNs) / static_cast<double>(times.wallNs) : 0.0);
  std::fprintf(stderr, "bench_walk: peak %ld KiB\n", peakResidentKiB());
  return r.failed == 0 ? 0 : 1;
}

// The listing as the walk takes it (inode order in windows of window
// names), each entry unlinked as it is given.
int unlinkAsListed(int fd, std::size_t window) {
  vfhost::ListingOptions options;
  if (window > 0) options.windowNames = window;
  vfhost::FolderListing listing(fd, options);
  vfhost::ListedEntry e;
  while (listing.next(e)) ::unlinkat(fd, std::string(e.name).c_str(), 0);
  return listing.error() == 0 ? 0 : 1;
}

int unlinkInOrder(const std::string& dir, const std::string& how, std::size_t window) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return 1;
  if (how == "listing") {
    const int code = unlinkAsListed(fd, window);
    ::close(fd);
    return code != 0 || ::rmdir(dir.c_str()) != 0 ? 1 : 0;
  }
  const bool byInode = how == "inode";
  std::vector<std::pair<ino64_t, std::string>> names;
  std::vector<char> buffer(32768);
  for (ssize_t n; (n = ::getdents64(fd, buffer.data(), buffer.size())) > 0;) {
    for (ssize_t off = 0; off < n;) {
      const auto* d = reinterpret_cast<const struct dirent64*>(buffer.data() + off);
      off += d->d_reclen;
      if (std::strcmp(d->d_name, ".") != 0 && std::strcmp(d->d_name, "..") != 0) {
        names.emplace_back(d->d_ino, d->d_name);
      }
    }
  }
  if (byInode) std::sort(names.begin(), names.end());
  for (const auto& entry : names) ::unlinkat(fd, entry.second.c_str(), 0);
  ::close(fd);
  return ::rmdir(dir.c_str()) == 0 ? 0 : 1;
}

std::optional<std::vector<std::string>> listLines(const std::string& list) {
  std::optional<std::string> text = vfhost::readTextFile(list);
  if (!text) {
    std::fprintf(stderr, "bench_walk: cannot read %s\n", list.c_str());
    return std::nullopt;
  }
  return qazu::splitLines(*text);
}

int moveAside(const std::string& home, const std::string& list, const std::string& holding) {
  std::optional<std::vector<std::string>> lines = listLines(list);
  if (!lines) return 1;
  qazu::WalkSettings settings;
  settings.home = home;
  settings.deferred = true;
  settings.holding = qazu::openHoldingFolder(holding, true);
  if (!settings.holding.usable()) {
    std::fprintf(stderr, "bench_walk: no holding folder: %s\n", settings.holding.why.c_str());
    return 1;
  }
  const qazu::WalkResult result = qazu::walkCacheLocations(*lines, settings);
  std::uint64_t moved = 0;
  for (const qazu::LocationOutcome& row : result.locations) moved += row.movedAside;
  std::fprintf(stderr, "bench_walk: moved %llu, %zu left in place\n", static_cast<unsigned long long>(moved),
               result.inPlace.size());
  return result.inPlace.empty() ? 0 : 1;
}

int preview(const std::string& home, const std::string& list) {
  std::optional<std::vector<std::string>> lines = listLines(list);
  if (!lines) return 1;
  const qazu::Preview p = qazu::previewCacheLocations(*lines, home);
  std::fprintf(stderr, "bench_walk: %zu rows, %llu bytes\n", p.entries.size(),
               static_cast<unsigned long long>(p.bytes));
  return 0;
}

int walk(const std::string& home, const std::string& list, unsigned threads, bool show,
         const qazu::SelectionRules& rules) {
  std::optional<std::string> text = vfhost::readTextFile(list);
  if (!text) {
    std::fprintf(stderr, "bench_walk: cannot read %s\n", list.c_str());
    return 1;
  }
  if (show) {
    vfhost::setSyslogObserver([](int, const std::string& line) { std::printf("%s\n", line.c_str()); });
  }
  qazu::WalkSettings settings;
  settings.home = home;
  if (threads > 0) settings.removalThreads = threads;
  settings.rules = rules;
  qazu::walkCacheLocations(qazu::splitLines(*text), settings);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  vfhost::prepareBeforeThreads();  // first: cheap only while this is the only thread
  vfhost::allowBatchedSyslog(true);  // as the commands do: this program never calls openlog
  std::vector<std::string> args(argv + 1, argv + argc);
  auto flag = [&args](const char* name) {
    auto it = std::find(args.begin(), args.end(), name);
    if (it == args.end()) return false;
    args.erase(it);
    return true;
  };
  if (args.size() == 6 && args[0] == "build") {
    return build(args[1], std::atol(args[2].c_str()), std::atol(args[3].c_str()),
                 std::atol(args[4].c_str()), std::atol(args[5].c_str()));
  }
  if ((args.size() == 3 || args.size() == 4) && args[0] == "shape") {
    return shape(args[1], args[2], args.size() == 4 ? std::max(1L, std::atol(args[3].c_str())) : 1);
  }
  if ((args.size() == 3 || args.size() == 4) && args[0] == "order") {
    return unlinkInOrder(args[1], args[2], args.size() == 4 ? std::strtoul(args[3].c_str(), nullptr, 10) : 0);
  }
  if ((args.size() == 3 || args.size() == 4) && args[0] == "names") {
    return makeNames(args[1], std::atol(args[2].c_str()),
                     args.size() == 4 ? std::strtoul(args[3].c_str(), nullptr, 10) : 0);
  }
  if (!args.empty() && args[0] == "listing") {
    const bool inodeOrder = flag("--inode-order");
    if (args.size() != 2) return usage();
    return listOnly(args[1], inodeOrder);
  }
  if (args.size() == 4 && args[0] == "move") return moveAside(args[1], args[2], args[3]);
  if (args.size() == 3 && args[0] == "preview") return preview(args[1], args[2]);
  if (!args.empty() && args[0] == "remove") {
    const bool noBytes = flag("--no-bytes");
    const bool noGrowth = flag("--no-growth");
    if (args.size() < 2 || args.size() > 3) return usage();
    unsigned threads = args.size() == 3 ? static_cast<unsigned>(std::atoi(args[2].c_str())) : 0;
    return removeEntries(args[1], threads, !noBytes, !noGrowth);
  }
  if (args.size() >= 2 && args[0] == "sink") {
    // Another program whole, its log lines going to the receiver: the
    // commands as a user runs them, on the walk's terms.
    const pid_t receiver = startSyslogSink();
    if (receiver < 0) return 1;
    const pid_t child = ::fork();
    if (child == 0) {
      std::vector<char*> argvOut;
      for (std::size_t i = 1; i < args.size(); ++i) argvOut.push_back(args[i].data());
      argvOut.push_back(nullptr);
      ::execvp(argvOut[0], argvOut.data());
      ::_exit(127);
    }
    int status = 0;
    if (child < 0 || ::waitpid(child, &status, 0) != child) status = 1 << 8;
    stopSyslogSink(receiver);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
  }
  if (!args.empty() && args[0] == "walk") {
    const bool show = flag("--show");
    const bool sink = flag("--syslog-sink");
    // Both rules at their whole cost, keeping nothing of a tree built
    // before the walk: every item is judged, its time before the cut-off.
    qazu::SelectionRules rules;
    if (flag("--keep-rules")) {
      rules.keepMinutes = 0;
      rules.keepInUse = true;
    }
    if (args.size() < 3 || args.size() > 4) return usage();
    unsigned threads = args.size() == 4 ? static_cast<unsigned>(std::atoi(args[3].c_str())) : 0;
    pid_t receiver = sink ? startSyslogSink() : 0;
    if (receiver < 0) return 1;
    int code = walk(args[1], args[2], threads, show, rules);
    stopSyslogSink(receiver);
    return code;
  }
  return usage();
}
