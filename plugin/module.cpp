// The plug-in module's one entry: the host finds it by name, checks the
// ABI version and creates the principal object through it.
#include <memory>

#include "host/export.h"
#include "plugin/qazu_plugin.h"

namespace {

std::shared_ptr<VFFirstLoginConfiguration> createPlugin() {
  return std::make_shared<QazuPlugin>();
}

constexpr VFFirstLoginPluginEntryV1 kEntry{kVFFirstLoginABIVersion, &createPlugin};

}  // namespace

extern "C" VF_EXPORT const VFFirstLoginPluginEntryV1* VFFirstLoginPluginEntry() {
  return &kEntry;
}
