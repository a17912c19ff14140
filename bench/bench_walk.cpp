// The walk benchmark's driver.
//
//   bench_walk build DIR TOP SUB FILES SIZE
//       makes DIR/tNN/sNN/fNNN: TOP folders of SUB folders of FILES files of
//       SIZE bytes each
//   bench_walk walk HOME LIST [THREADS] [--show]
//       walks the list file LIST in the normal mode on the home folder HOME
//       with THREADS removal threads (default: the cleanup's own), and with
//       --show prints each log line

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "host/fs.h"
#include "host/syslog_line.h"
#include "plugin/cache_walk.h"

namespace {

int usage() {
  std::fprintf(stderr,
               "usage: bench_walk build DIR TOP SUB FILES SIZE\n"
               "       bench_walk walk HOME LIST [THREADS] [--show]\n");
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

int walk(const std::string& home, const std::string& list, unsigned threads, bool show) {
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
  qazu::walkCacheLocations(qazu::splitLines(*text), settings);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 6 && args[0] == "build") {
    return build(args[1], std::atol(args[2].c_str()), std::atol(args[3].c_str()),
                 std::atol(args[4].c_str()), std::atol(args[5].c_str()));
  }
  if (args.size() >= 3 && args.size() <= 5 && args[0] == "walk") {
    bool show = args.back() == "--show";
    if (show) args.pop_back();
    unsigned threads = args.size() == 4 ? static_cast<unsigned>(std::atoi(args[3].c_str())) : 0;
    return walk(args[1], args[2], threads, show);
  }
  return usage();
}
