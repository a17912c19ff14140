#include "tools/bundle_loader.h"

#include <dlfcn.h>

#include <algorithm>
#include <climits>
#include <cstdlib>

#include "host/fs.h"
#include "host/places.h"
#include "host/plist.h"
#include "support/bundle_paths.h"

namespace ambrel {

namespace {

constexpr const char* kBundleSuffix = ".zinnet";

bool endsWith(const std::string& text, std::string_view suffix) {
  return text.size() > suffix.size() &&
         text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// A module name from the metadata must stay inside its bundle.
bool isPlainFileName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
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

  vfhost::plist::Value info = vfhost::plist::readDictionaryFile(
      vfhost::joinPath(bundle.path, "Info.plist"));
  if (!info) {
    bundle.error = "no readable Info.plist";
    return bundle;
  }
  const std::string* moduleName = info.find("Module").asString();
  if (!moduleName || !isPlainFileName(*moduleName)) {
    bundle.error = "Info.plist names no module";
    return bundle;
  }
  std::optional<std::int64_t> abi = info.find("ABIVersion").asInteger();
  if (abi != static_cast<std::int64_t>(kVFFirstLoginABIVersion)) {
    bundle.error = "Info.plist declares ABI version " +
                   (abi ? std::to_string(*abi) : std::string("none")) + ", this host speaks " +
                   std::to_string(kVFFirstLoginABIVersion);
    return bundle;
  }

  std::string modulePath = vfhost::joinPath(bundle.path, *moduleName);
  dlerror();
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
  const VFFirstLoginPluginEntryV1* described = entry();
  if (!described || described->abiVersion != kVFFirstLoginABIVersion || !described->create) {
    bundle.error = "module was built for ABI version " +
                   (described ? std::to_string(described->abiVersion) : std::string("none")) +
                   ", this host speaks " + std::to_string(kVFFirstLoginABIVersion);
    return bundle;
  }
  bundle.plugin = described->create();
  if (!bundle.plugin) bundle.error = "module created no plug-in";
  return bundle;
}

std::vector<LoadedBundle> loadBundles(const std::string& folder) {
  std::vector<std::string> names = vfhost::folderEntries(folder);
  names.erase(std::remove_if(names.begin(), names.end(),
                             [](const std::string& n) { return !endsWith(n, kBundleSuffix); }),
              names.end());
  std::sort(names.begin(), names.end());
  std::vector<LoadedBundle> bundles;
  for (const std::string& name : names) bundles.push_back(loadBundle(vfhost::joinPath(folder, name)));
  return bundles;
}

}  // namespace ambrel
