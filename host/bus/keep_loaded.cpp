// SPDX-License-Identifier: MIT
#include "host/bus/keep_loaded.h"

#include <dlfcn.h>

#include <mutex>

namespace vfhost {

void keepLoaded() {
  static std::once_flag once;
  std::call_once(once, [] {
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&keepLoaded), &info) == 0 || info.dli_fname == nullptr ||
        info.dli_fname[0] == '\0') {
      return;
    }
    // RTLD_NOLOAD never loads anything new; the extra reference is kept on
    // purpose, and RTLD_NODELETE makes the module outlive any dlclose.
    (void)dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
  });
}

}  // namespace vfhost
