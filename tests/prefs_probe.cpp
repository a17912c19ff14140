// SPDX-License-Identifier: MIT
// Prints what a process of the setup program sees of the shared per-user
// state record, for the tests that set it through ambrel-defaults:
//   prefs_probe ROOT  ->  "skipSkyvelSetup=0 skipMurmoSetup=1 lastCacheCleanupProductVersion=12.4
//                          didSeeCloudSetup=0" (on one line)
#include <cstdio>

#include "host/system/places.h"
#include "state/per_user_state.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: prefs_probe ROOT\n");
    return 2;
  }
  vfhost::setSystemRoot(argv[1]);
  auto record = VFPerUserState::currentPerUserState();
  std::printf("skipSkyvelSetup=%d skipMurmoSetup=%d lastCacheCleanupProductVersion=%s "
              "didSeeCloudSetup=%d\n",
              record->skipSkyvelSetup(), record->skipMurmoSetup(),
              record->lastCacheCleanupProductVersion().value_or("(null)").c_str(),
              record->didSeeCloudSetup());
  return 0;
}
