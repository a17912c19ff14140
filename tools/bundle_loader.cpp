// SPDX-License-Identifier: MIT
#include "tools/bundle_loader.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <exception>

#include "host/files/fs.h"
#include "host/system/places.h"
#include "host/prefs/plist.h"
#include "host/base/unique_fd.h"
#include "support/bundle_paths.h"

namespace ambrel {

namespace {

// Turns a folder of plug-in bundles into a list of results, one per bundle, each holding either a
// live plug-in object or the reason it was refused. loadBundles picks and sorts the folder names
// and gives each path to loadBundle, which reads the metadata, opens the module, asks its entry
// for a description and creates the plug-in from that. The order matters: opening a module already
// runs its initialisers, so the name and ABI version in the metadata are checked first. Each
// refusal fills error and returns with plugin null, so one bad bundle does not keep the others
// from loading.
constexpr const char* kBundleSuffix = ".zinnet";

// The text must be longer than the suffix, so a folder named just ".zinnet" does not count. For
// "Qazu.zinnet" (11 characters, suffix 7) the comparison starts at index 4.
bool endsWith(const std::string& text, std::string_view suffix) {
  return text.size() > suffix.size() &&
         text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// A module name from the metadata must stay inside its bundle.
bool isPlainFileName(const std::string& name) {
  // "." and ".." hold no slash, so they need tests of their own.
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

// The metadata file, read through one descriptor; each way it can fail has
// its own message.
constexpr std::size_t kMaxInfoSize = 1 << 20;

vfhost::plist::Value readInfo(const std::string& path, std::string& error) {
  // O_NONBLOCK keeps the open from hanging when the path is a FIFO without a writer; the fstat
  // below then refuses it.
  const vfhost::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) {
    error = errno == ENOENT ? "no Info.plist" : std::string("Info.plist: ") + std::strerror(errno);
    return {};
  }
  struct stat st {};
  // Asks the open descriptor, not the path, so the file that is checked is the file that is read.
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    error = "Info.plist is not a regular file";
    return {};
  }
  std::string bytes;
  char buffer[8192];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error = std::string("Info.plist: ") + std::strerror(errno);
      return {};
    }
    if (n == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(n));
    // Checked after each append, so memory stays within the limit plus one buffer. A file of
    // exactly 1048576 bytes still passes.
    if (bytes.size() > kMaxInfoSize) {
      error = "Info.plist is larger than 1 MiB";
      return {};
    }
  }
  vfhost::plist::Value info = vfhost::plist::fromXML(bytes);
  if (!info) {
    error = "Info.plist is not a valid property list";
  } else if (!info.asDictionary()) {
    error = "Info.plist holds no dictionary";
    // Emptied so that the caller's single test for a null value covers this refusal too.
    info = {};
  }
  return info;
}

}  // namespace

std::string pluginFolder() { return vfhost::rootedPath(kVFPluginFolderPath); }

LoadedBundle loadBundle(const std::string& bundlePath) {
  LoadedBundle bundle;
  char resolved[PATH_MAX];
  // dladdr reports the path as it was opened: make it absolute first, so the
  // module can find its own resources.
  bundle.path = realpath(bundlePath.c_str(), resolved) ? resolved : bundlePath;
  bundle.name = vfhost::lastPathComponent(bundlePath);

  vfhost::plist::Value info = readInfo(vfhost::joinPath(bundle.path, "Info.plist"), bundle.error);
  if (!info) return bundle;
  const std::string* moduleName = info.find("Module").asString();
  if (!moduleName || !isPlainFileName(*moduleName)) {
    bundle.error = "Info.plist names no module";
    return bundle;
  }
  const vfhost::plist::Value declared = info.find("ABIVersion");
  std::optional<std::int64_t> abi = declared.asInteger();
  if (abi != static_cast<std::int64_t>(kVFFirstLoginABIVersion)) {
    // A number past INT64_MAX is shown as it is, not as no version at all.
    const std::optional<std::uint64_t> big = declared.asUnsignedInteger();
    bundle.error = "Info.plist declares ABI version " +
                   (abi   ? std::to_string(*abi)
                    : big ? std::to_string(*big)
                          : std::string("none")) +
                   ", this host speaks " + std::to_string(kVFFirstLoginABIVersion);
    return bundle;
  }

  std::string modulePath = vfhost::joinPath(bundle.path, *moduleName);
  (void)dlerror();  // clears an earlier error, so that the next one is dlopen's
  void* handle = dlopen(modulePath.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char* why = dlerror();
    bundle.error = why ? why : "cannot load module";
    return bundle;
  }
  // Never closed: a plug-in's queued work and timers may still run code of
  // the module after the plug-in object is gone.

  auto entry = reinterpret_cast<VFFirstLoginEntryFunction>(
      dlsym(handle, kVFFirstLoginEntrySymbol));
  if (!entry) {
    bundle.error = std::string("module has no entry ") + kVFFirstLoginEntrySymbol;
    return bundle;
  }
  // A module is foreign code: whatever it throws stays here.
  const VFFirstLoginPluginEntryV1* described = nullptr;
  try {
    described = entry();
  } catch (...) {
    bundle.error = "module entry failed";
    return bundle;
  }
  if (!described || described->abiVersion != kVFFirstLoginABIVersion || !described->create) {
    bundle.error = "module was built for ABI version " +
                   (described ? std::to_string(described->abiVersion) : std::string("none")) +
                   ", this host speaks " + std::to_string(kVFFirstLoginABIVersion);
    return bundle;
  }
  try {
    bundle.plugin = described->create();
  } catch (const std::exception& e) {
    bundle.error = std::string("module failed to create its plug-in: ") + e.what();
    return bundle;
  } catch (...) {
    bundle.error = "module failed to create its plug-in";
    return bundle;
  }
  if (!bundle.plugin) bundle.error = "module created no plug-in";
  return bundle;
}

std::vector<LoadedBundle> loadBundles(const std::string& folder) {
  std::vector<std::string> names = vfhost::folderEntries(folder);
  names.erase(std::remove_if(names.begin(), names.end(),
                             [](const std::string& n) { return !endsWith(n, kBundleSuffix); }),
              names.end());
  // Byte order, so capitals sort before small letters. It makes the load order independent of how
  // the folder lists its entries.
  std::sort(names.begin(), names.end());
  std::vector<LoadedBundle> bundles;
  for (const std::string& name : names) bundles.push_back(loadBundle(vfhost::joinPath(folder, name)));
  return bundles;
}

}  // namespace ambrel
