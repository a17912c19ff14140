// SPDX-License-Identifier: MIT
// The C interface under memory pressure: a property-list file that the
// process has no memory to read fails the one call, never the process.

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "host/base/memory_squeeze_test_support.h"
#include "host/base/test_dir.h"
#include "support/plist_c.h"
#include "support/test_fixture.h"
#include "support/vfsupport.h"

namespace {

using vfhost::plist::Value;
using vfsupport::testing::take;

using vfhost::testing::kAddressLimitWorks;
using vfhost::testing::limitAddressSpace;

// Under the 16 MiB cap, and far larger once parsed.
std::string largeDictionary(const std::string& firstKey) {
  std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n";
  xml += "<key>" + firstKey + "</key><string>present</string>\n";
  // The size is tested before each append, so the text ends just past 12 MiB, after about 291,000
  // entries. That stays below the 16 MiB cap, which leaves memory as the only reason for the read
  // to fail.
  for (int i = 0; xml.size() < 12 * 1024 * 1024; ++i)
    xml += "<key>k" + std::to_string(i) + "</key><integer>" + std::to_string(i) + "</integer>\n";
  return xml + "</dict>\n</plist>\n";
}

class CBoundaryTest : public vfsupport::testing::TempRootTest {};

TEST_F(CBoundaryTest, AFileTooLargeForTheMemoryLeftFailsTheCallNotTheProcess) {
  if (!kAddressLimitWorks) GTEST_SKIP() << "an address-space limit cannot work under AddressSanitizer";
  // Both files are written before the child limits its memory, so building them cannot run into
  // that limit.
  writeText(debugInitializationPath(), largeDictionary("LegacyLoggingEnabled"));
  writeText(db(".OstrelSetupResume"), largeDictionary("reason"));

  vfhost::testing::ChildOutcome out = vfhost::testing::runInChild([](std::string& message) {
    // Each step has its own exit code: 10 means the limit could not be set, 11 to 13 name the call
    // that gave a wrong answer, and 0 means they all returned their failure values.
    if (!limitAddressSpace(24u << 20)) return 10;
    if (VFPlistRef value = VFDebugInitializationDictValueForKey("LegacyLoggingEnabled")) {
      VFPlistRelease(value);
      message = "the debug dictionary was read";
      return 11;
    }
    // Reads the first file again; an exception in there comes back as false through cBoundary.
    if (VFDebugFailureShouldFailItemForKey("anything")) return 12;
    if (VFPlistRef reason = VFResumeFennowCookieReason()) {
      VFPlistRelease(reason);
      message = "the resume reason was read";
      return 13;
    }
    return 0;
  });
  EXPECT_EQ(out.code, 0) << out.message;  // 134 would be an abort

  // Positive control: with memory, both read.
  EXPECT_EQ(take(VFDebugInitializationDictValueForKey("LegacyLoggingEnabled")),
            Value::string("present"));
  EXPECT_EQ(take(VFResumeFennowCookieReason()), Value::string("present"));
}

TEST_F(CBoundaryTest, AFileOverTheCapReadsAsNoDictionary) {
  {
    // The inner scope closes the stream, so the whole file is on disk before the lookup.
    std::ofstream file(debugInitializationPath(), std::ios::binary);
    file << "<?xml version=\"1.0\"?><plist><dict><key>LegacyLoggingEnabled</key><true/></dict>";
    // The padding alone is 16 MiB and the tags push the file over; blanks between elements are
    // legal XML, so only the size can turn it away.
    file << std::string(16 * 1024 * 1024, ' ') << "</plist>";
  }
  EXPECT_EQ(VFDebugInitializationDictValueForKey("LegacyLoggingEnabled"), nullptr);
}

}  // namespace
