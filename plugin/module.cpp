// SPDX-License-Identifier: MIT
// The plug-in module's one entry: the host finds it by name, checks the
// ABI version and creates the principal object through it.
#include <memory>

#include "host/base/export.h"
#include "plugin/qazu_plugin.h"

namespace {

// No exception crosses into the host: a plug-in that cannot be made is null,
// which the host reports as such. It works with the process's shared record,
// which the host's other plug-ins share too.
std::shared_ptr<VFFirstLoginConfiguration> createPlugin() {
  try {
    return std::make_shared<QazuPlugin>(QazuPluginSettings::shared());
  } catch (...) {
    return nullptr;
  }
}

constexpr VFFirstLoginPluginEntryV1 kEntry{kVFFirstLoginABIVersion, &createPlugin};

}  // namespace

extern "C" VF_EXPORT const VFFirstLoginPluginEntryV1* VFFirstLoginPluginEntry() {
  return &kEntry;
}
