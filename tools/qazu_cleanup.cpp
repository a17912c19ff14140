// Runs the cache cleanup directly, in either mode, outside the first-login
// host.
#include <atomic>
#include <clocale>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "host/places.h"
#include "host/syslog_line.h"
#include "plugin/qazu_plugin.h"

namespace {

void usage(FILE* to) {
  std::fprintf(to,
               "usage: qazu-cleanup [--root DIR] [--deferred] [--verbose]\n"
               "  --root DIR   resolve the system's fixed paths under DIR (default /)\n"
               "  --deferred   move the caches aside and remove them in a slow background pass\n"
               "  --verbose    also print the cleanup's log lines\n");
}

}  // namespace

int main(int argc, char** argv) {
  std::string root = "/";
  bool deferred = false, verbose = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--root") == 0 && i + 1 < argc) {
      root = argv[++i];
    } else if (std::strcmp(argv[i], "--deferred") == 0) {
      deferred = true;
    } else if (std::strcmp(argv[i], "--verbose") == 0 || std::strcmp(argv[i], "-v") == 0) {
      verbose = true;
    } else if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
      usage(stdout);
      return 0;
    } else {
      std::fprintf(stderr, "qazu-cleanup: unknown argument '%s'\n", argv[i]);
      usage(stderr);
      return 2;
    }
  }
  std::setlocale(LC_ALL, "");
  vfhost::setSystemRoot(root);
  if (verbose) {
    vfhost::setSyslogObserver([](int priority, const std::string& line) {
      std::fprintf(stderr, "<%d> %s\n", priority, line.c_str());
    });
  }

  auto plugin = std::make_shared<QazuPlugin>();
  bool completed = false, success = false;
  std::atomic<float> last{-1.0f};
  plugin->runCacheCleanupLowPriority(
      deferred,
      [&](bool ok, std::shared_ptr<const VFError> error) {
        completed = true;
        success = ok && !error;
      },
      [&last](float fraction, const std::string*) {
        // Reports come from the timer thread too; only changes are shown.
        if (last.exchange(fraction) != fraction) std::printf("progress %.0f%%\n", fraction * 100.0f);
        std::fflush(stdout);
      });
  std::printf("%s\n", completed && success ? "completed" : "failed");
  return completed && success ? 0 : 1;
}
