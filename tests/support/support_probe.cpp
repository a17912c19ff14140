// SPDX-License-Identifier: MIT
// A fresh process for the support library's process tests.
//   vf_support_probe warranty ROOT  exits 10 when the warranty test answers
//                                   true, 20 when false
//   vf_support_probe log ROOT       logs the probe messages through the
//                                   shared log manager; 3 when legacy
//                                   logging is off
#include <cstring>

#include "host/system/places.h"
#include "support/log_manager.h"
#include "support/vfsupport.h"
#include "tests/support/probe_messages.h"

namespace probe = vfsupport::probe;

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  vfhost::setSystemRoot(argv[2]);
  if (std::strcmp(argv[1], "warranty") == 0) {
    return VFHasHardwareWarrantyCookie() ? probe::kWarrantyYes : probe::kWarrantyNo;
  }
  if (std::strcmp(argv[1], "log") == 0) {
    auto manager = VFLogManager::sharedManager();
    if (!manager->legacyLoggingEnabled()) return 3;
    manager->logType(0, "int main(int, char**)", __LINE__, probe::kType0);
    manager->logType(1, "int main(int, char**)", __LINE__, probe::kType1);
    manager->logType(2, "int main(int, char**)", __LINE__, probe::kType2);
    manager->logTypeWithFormat(1, "int main(int, char**)", __LINE__, probe::kFormat, 5);
    // A bad name and one of the handle's own fields are left out.
    manager->logTypeWithFields(2, "int main(int, char**)", __LINE__, probe::kFields,
                               {{probe::kFieldName, probe::kFieldValue},
                                {"bad name", "x"},
                                {"MESSAGE", "spoofed"}});
    return 0;
  }
  return 2;
}
