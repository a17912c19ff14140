// SPDX-License-Identifier: MIT
#include "support/debug_overrides.h"

#include <strings.h>

#include "host/files/fs.h"
#include "host/system/places.h"
#include "support/c_boundary.h"
#include "support/plist_c.h"
#include "support/vfsupport.h"

using vfhost::plist::Value;

namespace vfsupport {

namespace {

Value initializationDictionary() {
  return vfhost::plist::readDictionaryFile(
      vfhost::rootedPath("/var/db/.OstrelSetupDebugInitialization"));
}

}  // namespace

Value debugInitializationValue(std::string_view key) {
  return initializationDictionary().find(key);
}

Value debugUserValue(std::string_view key) {
  // No home folder is no dictionary: joined to an empty home the name would
  // land at the real root, outside any system root the program was given.
  const std::optional<std::string> home = vfhost::homeFolder();
  if (!home || home->front() != '/') return Value();
  const std::string path = vfhost::joinPath(*home, ".OstrelSetupDebugUser");
  return vfhost::plist::readDictionaryFile(path).find(key);
}

bool booleanReading(const Value& value) {
  if (auto flag = value.boolReading()) return *flag;
  if (const std::string* text = value.asString()) {
    const char* t = text->c_str();
    return text->size() == std::char_traits<char>::length(t) &&
           (strcasecmp(t, "true") == 0 || strcasecmp(t, "yes") == 0 || std::string_view(t) == "1");
  }
  return false;
}

}  // namespace vfsupport

extern "C" {

VFPlistRef VFDebugInitializationDictValueForKey(const char* key) {
  if (!key) return nullptr;
  return vfsupport::cBoundary(VFPlistRef(nullptr), [&] {
    return VFPlistWrap(vfsupport::debugInitializationValue(key));
  });
}

VFPlistRef VFDebugUserDictValueForKey(const char* key) {
  if (!key) return nullptr;
  return vfsupport::cBoundary(VFPlistRef(nullptr),
                              [&] { return VFPlistWrap(vfsupport::debugUserValue(key)); });
}

bool VFDebugFailureShouldFailItemForKey(const char* key) {
  if (!key) return false;
  // Not a dictionary: find() gives null, which reads false.
  return vfsupport::cBoundary(false, [&] {
    return vfsupport::booleanReading(
        vfsupport::debugInitializationValue("DebugFailures").find(key));
  });
}

}  // extern "C"
