// SPDX-License-Identifier: MIT
#include <dlfcn.h>
#include <libintl.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "host/files/fs.h"
#include "plugin/qazu_plugin.h"

namespace {

constexpr const char* kTextDomain = "Qazu";
constexpr const char* kDisplayNameKey = "PLUGIN_DISPLAY_NAME";
constexpr const char* kDefaultDisplayName = "free disk space";

// The bundle that holds this code, wherever it was loaded from: the folder of
// the module that contains this function.
std::string bundleOfThisCode() {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&bundleOfThisCode), &info) == 0 || !info.dli_fname)
    return {};
  char resolved[PATH_MAX];
  if (!realpath(info.dli_fname, resolved)) return {};
  return vfhost::deletingLastPathComponent(resolved);
}

}  // namespace

std::string QazuPlugin::pluginDisplayName() const try {
  static std::once_flag bound;
  static bool haveCatalogs = false;
  std::call_once(bound, [] {
    std::string bundle = bundleOfThisCode();
    if (bundle.empty()) return;
    std::string locale = vfhost::joinPath(bundle, "Resources/locale");
    haveCatalogs = bindtextdomain(kTextDomain, locale.c_str()) != nullptr &&
                   bind_textdomain_codeset(kTextDomain, "UTF-8") != nullptr;
  });
  if (!haveCatalogs) return kDefaultDisplayName;
  const char* text = dgettext(kTextDomain, kDisplayNameKey);
  // gettext hands the key itself back when no catalog has an entry for it.
  if (!text || std::strcmp(text, kDisplayNameKey) == 0) return kDefaultDisplayName;
  return text;
} catch (...) {
  // Nothing may cross into the host; an empty name is the only answer left.
  return {};
}
