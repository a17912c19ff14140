// SPDX-License-Identifier: MIT
// The built module as the host loads it: what it exports, and the bundle
// around it.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "plugin/cache_walk.h"

namespace qazu {
namespace {

namespace fs = std::filesystem;

TEST(Module, ExportsTheTwoFunctionsAndNothingOfTheCleanup) {
  std::string path = std::string(VF_BINARY_DIR) + "/root" + std::string(kBundlePath) + "/Qazu.so";
  void* module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(module, nullptr) << dlerror();
  auto exportedTarpit = reinterpret_cast<int (*)(void*, const char*, void*)>(dlsym(module, "tarpit"));
  auto exportedPath = reinterpret_cast<char* (*)()>(dlsym(module, "_cleanupAtStartupPath"));
  ASSERT_NE(exportedTarpit, nullptr);
  ASSERT_NE(exportedPath, nullptr);
  EXPECT_EQ(dlsym(module, "_ZN4qazu20cleanupAtStartupPathB5cxx11Ev"), nullptr);
  EXPECT_EQ(dlsym(module, "_ZN4qazu26setTarpitSleeperForTestingEPFvjE"), nullptr);
  EXPECT_TRUE(fs::exists(fs::path(path).parent_path() / "Resources/userCacheLocations.txt"));
  dlclose(module);
}

}  // namespace
}  // namespace qazu
