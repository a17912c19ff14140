// Runs the cache cleanup directly, in either mode, outside the first-login
// host.
#include <atomic>
#include <cstdint>
#include <clocale>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <memory>
#include <string>

#include "host/places.h"
#include "host/syslog_line.h"
#include "plugin/cache_preview.h"
#include "plugin/cache_walk.h"
#include "plugin/qazu_plugin.h"

namespace {

void usage(FILE* to) {
  std::fprintf(to,
               "usage: qazu-cleanup [--root DIR] [--deferred] [--dry-run] [--verbose]\n"
               "  --root DIR   resolve the system's fixed paths under DIR (default /)\n"
               "  --deferred   move the caches aside and remove them in a slow background pass\n"
               "  --dry-run    print what a full run would remove and the space it frees;\n"
               "               remove nothing\n"
               "  --verbose    also print the cleanup's log lines\n");
}

std::string humanSize(std::uint64_t bytes) {
  static const char* const units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
  double value = static_cast<double>(bytes);
  std::size_t unit = 0;
  while (value >= 1024.0 && unit + 1 < std::size(units)) {
    value /= 1024.0;
    ++unit;
  }
  char text[32];
  std::snprintf(text, sizeof text, unit == 0 ? "%.0f %s" : "%.1f %s", value, units[unit]);
  return text;
}

// Lists what the installed list names in the user's home folder; the
// version gate is not asked, so this shows what the next full run meets.
int dryRun() {
  qazu::Preview preview =
      qazu::previewCacheLocations(qazu::readCacheLocationList(), vfhost::homeFolder());
  for (const qazu::PreviewEntry& entry : preview.entries) {
    std::printf("%10s  %s\n", humanSize(entry.bytes).c_str(), entry.path.c_str());
  }
  if (preview.entries.empty()) {
    std::printf("nothing to remove\n");
  } else {
    std::printf("%s in %llu items would be freed; nothing was removed\n",
                humanSize(preview.bytes).c_str(), static_cast<unsigned long long>(preview.items));
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string root = "/";
  bool deferred = false, dry = false, verbose = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--root") == 0 && i + 1 < argc) {
      root = argv[++i];
    } else if (std::strcmp(argv[i], "--deferred") == 0) {
      deferred = true;
    } else if (std::strcmp(argv[i], "--dry-run") == 0 || std::strcmp(argv[i], "-n") == 0) {
      dry = true;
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
  if (dry) return dryRun();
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
