// SPDX-License-Identifier: MIT
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "support/first_login.h"

namespace ambrel {

// One bundle of the plug-in folder, loaded or refused with a reason.
struct LoadedBundle {
  std::string path;        // the bundle folder
  std::string name;        // its folder name, e.g. "Qazu.zinnet"
  std::shared_ptr<VFFirstLoginConfiguration> plugin;
  std::string error;  // why it could not be loaded; empty on success
  bool loaded() const { return plugin != nullptr; }
};

// The folder under the system root that holds the first-login plug-ins.
std::string pluginFolder();

// Every "*.zinnet" folder in the plug-in folder, in name order, each loaded
// (metadata read, module opened with RTLD_NOW | RTLD_LOCAL, entry checked,
// principal object created) or refused with its reason.
std::vector<LoadedBundle> loadBundles(const std::string& folder);

// Loads one bundle folder.
LoadedBundle loadBundle(const std::string& bundlePath);

}  // namespace ambrel
