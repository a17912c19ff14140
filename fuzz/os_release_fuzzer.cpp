// SPDX-License-Identifier: MIT
// The os-release reader, on a scratch system root. The first byte picks
// where the text goes: "etc/os-release", or "usr/lib/os-release" with the
// first missing or a dangling link; the rest is the file's text. Besides no
// crash and no leak, for any text:
//
// - a version, when there is one, is not empty, and there is none when the
//   text does not hold "VERSION_ID" or is not strict UTF-8;
// - a well-formed assignment "VERSION_ID=<v>" on a line of its own after the
//   text gives <v>: lines are read one by one and the last one wins;
// - a first line of the text put in single quotes, "VERSION_ID='<line>'",
//   gives that line back unchanged when it holds no quote (and is not empty),
//   whatever other bytes it holds.

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz/fuzz_check.h"
#include "host/system/os_release.h"
#include "host/system/places.h"

namespace {

namespace fs = std::filesystem;

std::string gRoot;
std::string gPrimary;   // <root>/etc/os-release
std::string gFallback;  // <root>/usr/lib/os-release

void writeFile(const std::string& path, std::string_view text) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) vffuzz::fail("cannot write %s", path.c_str());
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n <= 0) vffuzz::fail("cannot write %s", path.c_str());
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  ::close(fd);
}

// Lays the text out as the first byte says and reads the version.
std::optional<std::string> versionOf(std::uint8_t where, std::string_view text) {
  ::unlink(gPrimary.c_str());
  ::unlink(gFallback.c_str());
  switch (where % 3) {
    case 0: writeFile(gPrimary, text); break;
    case 1: writeFile(gFallback, text); break;
    default:
      if (::symlink("nowhere", gPrimary.c_str()) != 0)
        vffuzz::fail("cannot link %s", gPrimary.c_str());
      writeFile(gFallback, text);
  }
  return vfhost::productVersion();
}

void cleanUp() {
  std::error_code error;
  if (!gRoot.empty()) fs::remove_all(gRoot, error);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const char* parent = std::getenv("VF_FUZZ_SCRATCH");
  if (!parent || !*parent) parent = ::access("/dev/shm", W_OK | X_OK) == 0 ? "/dev/shm" : "/tmp";
  std::string pattern = std::string(parent) + "/os-release-fuzz.XXXXXX";
  if (!::mkdtemp(pattern.data()))
    vffuzz::fail("cannot make a scratch root from %s", pattern.c_str());
  gRoot = pattern;
  gPrimary = gRoot + "/etc/os-release";
  gFallback = gRoot + "/usr/lib/os-release";
  fs::create_directories(gRoot + "/etc");
  fs::create_directories(gRoot + "/usr/lib");
  std::atexit(cleanUp);
  vffuzz::beforeAbort = cleanUp;
  // Before any thread starts, as the root must be set.
  vfhost::setSystemRoot(gRoot);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t where = data[0];
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  const bool utf8 = vffuzz::isStrictUtf8(text);

  std::optional<std::string> version = versionOf(where, text);
  VF_FUZZ_CHECK(!version || !version->empty(), "an empty version was given");
  VF_FUZZ_CHECK(!version || utf8, "a version from text that is not UTF-8: \"%s\"",
                version->c_str());
  VF_FUZZ_CHECK(!version || text.find("VERSION_ID") != std::string_view::npos,
                "a version without VERSION_ID in the text: \"%s\"", version->c_str());

  if (utf8) {
    const std::string appended = std::string(text) + "\nVERSION_ID=42.1\n";
    std::optional<std::string> last = versionOf(where, appended);
    VF_FUZZ_CHECK(last == "42.1", "the last assignment does not win: \"%s\"",
                  last ? last->c_str() : "(none)");
  }

  const std::string_view firstLine = text.substr(0, text.find('\n'));
  if (!firstLine.empty() && firstLine.find('\'') == std::string_view::npos &&
      vffuzz::isStrictUtf8(firstLine)) {
    const std::string quoted = "VERSION_ID='" + std::string(firstLine) + "'";
    std::optional<std::string> literal = versionOf(where, quoted);
    VF_FUZZ_CHECK(literal == firstLine, "single quotes do not keep \"%s\": \"%s\"",
                  std::string(firstLine).c_str(), literal ? literal->c_str() : "(none)");
  }
  return 0;
}
