// The first-login setup host: loads every plug-in bundle and drives each one
// through the first-login protocol.
#include <unistd.h>

#include <clocale>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "host/places.h"
#include "tools/bundle_loader.h"

namespace {

void usage(FILE* to) {
  std::fprintf(to,
               "usage: ambrel-firstlogin [--root DIR] [--list]\n"
               "  --root DIR  resolve the system's fixed paths under DIR (default /)\n"
               "  --list      show the plug-ins found and stop\n");
}

// Progress reports may come from the plug-in's timer thread as well as from
// the calling one; one lock keeps the lines whole.
class ProgressView {
 public:
  ProgressView(std::string name, bool terminal) : name_(std::move(name)), terminal_(terminal) {}

  void report(float fraction) {
    std::lock_guard lock(mutex_);
    // A plug-in may report anything; NaN or a huge value must not reach the
    // conversion to int.
    if (!(fraction >= 0.0f)) fraction = 0.0f;
    if (fraction > 1.0f) fraction = 1.0f;
    const int percent = static_cast<int>(std::lround(fraction * 100.0f));
    if (terminal_) {
      constexpr int kWidth = 30;
      int filled = percent * kWidth / 100;
      std::printf("\r  [%.*s%*s] %3d%%", filled, "##############################",
                  kWidth - filled, "", percent);
      std::fflush(stdout);
    } else if (percent != last_) {
      std::printf("  %s: %d%%\n", name_.c_str(), percent);
      std::fflush(stdout);
    }
    last_ = percent;
  }

  void finish() {
    std::lock_guard lock(mutex_);
    if (terminal_ && last_ >= 0) std::printf("\n");
  }

 private:
  std::mutex mutex_;
  std::string name_;
  bool terminal_;
  int last_ = -1;
};

}  // namespace

int main(int argc, char** argv) {
  std::string root = "/";
  bool list = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--root") == 0 && i + 1 < argc) {
      root = argv[++i];
    } else if (std::strcmp(argv[i], "--list") == 0) {
      list = true;
    } else if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
      usage(stdout);
      return 0;
    } else {
      std::fprintf(stderr, "ambrel-firstlogin: unknown argument '%s'\n", argv[i]);
      usage(stderr);
      return 2;
    }
  }
  std::setlocale(LC_ALL, "");
  // Before any thread starts: every fixed path resolves under the root.
  vfhost::setSystemRoot(root);

  std::string folder = ambrel::pluginFolder();
  std::vector<ambrel::LoadedBundle> bundles = ambrel::loadBundles(folder);
  if (bundles.empty()) std::printf("No plug-ins in %s\n", folder.c_str());

  int broken = 0, failed = 0, completed = 0;
  bool terminal = isatty(STDOUT_FILENO) != 0;
  for (ambrel::LoadedBundle& bundle : bundles) {
    if (!bundle.loaded()) {
      ++broken;
      std::fprintf(stderr, "ambrel-firstlogin: cannot load %s: %s\n", bundle.name.c_str(),
                   bundle.error.c_str());
      continue;
    }
    VFFirstLoginConfiguration& plugin = *bundle.plugin;
    std::string identifier = plugin.pluginIdentifier();
    std::string display = plugin.pluginDisplayName();
    if (list) {
      std::printf("%s\t%s\t(%s)\n", identifier.c_str(), display.c_str(), bundle.name.c_str());
      continue;
    }

    std::printf("%s (%s)\n", display.c_str(), identifier.c_str());
    std::fflush(stdout);
    ProgressView view(identifier, terminal);
    std::mutex mutex;
    bool done = false, success = false;
    plugin.completeSetupWithHandler(
        [&](bool ok, std::shared_ptr<const VFError> error) {
          std::lock_guard lock(mutex);
          done = true;
          success = ok && !error;
        },
        [&view](float fraction, const std::string*) { view.report(fraction); });
    view.finish();
    std::lock_guard lock(mutex);
    if (!done) {
      ++failed;
      std::fprintf(stderr, "ambrel-firstlogin: %s returned without completing\n",
                   identifier.c_str());
    } else if (!success) {
      ++failed;
      std::printf("  %s: failed\n", identifier.c_str());
    } else {
      ++completed;
      std::printf("  %s: done\n", identifier.c_str());
    }
  }

  if (!list)
    std::printf("%d plug-in(s): %d completed, %d failed, %d could not be loaded\n",
                static_cast<int>(bundles.size()), completed, failed, broken);
  return (broken || failed) ? 1 : 0;
}
