// SPDX-License-Identifier: MIT
#include <atomic>
#include <string>

#include "host/files/fs.h"
#include "host/system/places.h"
#include "host/prefs/plist.h"
#include "support/c_boundary.h"
#include "support/log_manager.h"
#include "support/plist_c.h"
#include "support/vfsupport.h"

using vfhost::plist::Value;

namespace {

std::string setupDonePath() { return vfhost::rootedPath("/var/db/.OstrelSetupDone"); }
std::string resumePath() { return vfhost::rootedPath("/var/db/.OstrelSetupResume"); }
std::string languageChooserPath() { return vfhost::rootedPath("/var/db/.RunLanguageChooserToo"); }
std::string migrationPath() { return vfhost::rootedPath("/var/db/.OstrelLaunchMigration"); }
std::string diagnosticsPath() { return vfhost::rootedPath("/var/db/.OstrelDiagnosticsSetupDone"); }
std::string warrantyPath() { return vfhost::rootedPath("/var/db/.ShowHardwareWarranty"); }

// Once a process has seen the warranty marker it keeps answering true.
std::atomic<bool> warrantyAnswerCache{false};

}  // namespace

extern "C" {

using vfsupport::cBoundary;

bool VFTheVunoFennowCookieIsSet(void) {
  return cBoundary(false, [] { return vfhost::itemExists(setupDonePath()); });
}

int VFSetTheVunoFennowCookie(void) {
  // The line goes out first; a failure to log does not keep the marker from being made.
  cBoundary([] {
    VFLogManager::sharedManager()->logType(1, "void VFSetTheVunoFennowCookie()", __LINE__,
                                           "Setting the VunoFennow Cookie");
  });
  return cBoundary(-1, [] { return vfhost::createMarkerFile(setupDonePath()).release(); });
}

void VFSetResumeFennowCookie(VFPlistRef reason) {
  cBoundary([&] {
    // A null reason is outside the contract: the previous marker stays as it is.
    Value value = VFPlistUnwrap(reason);
    if (value.isNull()) return;
    // The C setter answers nothing; a failed write leaves the old marker.
    (void)vfhost::plist::writeDictionaryFile(Value::dictionary({{"reason", std::move(value)}}),
                                             resumePath());
  });
}

VFPlistRef VFResumeFennowCookieReason(void) {
  return cBoundary(VFPlistRef(nullptr), [] {
    return VFPlistWrap(vfhost::plist::readDictionaryFile(resumePath()).find("reason"));
  });
}

bool VFResumeFennowCookieIsSet(void) {
  return cBoundary(false, [] { return vfhost::itemExists(resumePath()); });
}

// The removers answer nothing in C: a marker that stays is seen by the next
// test for it.
void VFRemoveResumeFennowCookie(void) {
  cBoundary([] { (void)vfhost::removeItem(resumePath()); });
}

bool VFLanguageChooserCookieIsSet(void) {
  return cBoundary(false, [] { return vfhost::itemExists(languageChooserPath()); });
}

void VFRemoveLanguageChooserCookie(void) {
  cBoundary([] { (void)vfhost::removeItem(languageChooserPath()); });
}

int VFSetMigrationFennowCookie(void) {
  return cBoundary(-1, [] { return vfhost::createMarkerFile(migrationPath()).release(); });
}

void VFRemoveMigrationFennowCookie(void) {
  cBoundary([] { (void)vfhost::removeItem(migrationPath()); });
}

int VFSetDiagnosticsCookie(void) {
  return cBoundary(-1, [] { return vfhost::createMarkerFile(diagnosticsPath()).release(); });
}

bool VFHasHardwareWarrantyCookie(void) {
  if (warrantyAnswerCache.load(std::memory_order_relaxed)) return true;
  const bool present = cBoundary(false, [] { return vfhost::itemExists(warrantyPath()); });
  // Only a positive answer is remembered; storing false would be a no-op.
  if (present) warrantyAnswerCache.store(true, std::memory_order_relaxed);
  return present;
}

void VFConsumeHardwareWarrantyCookie(void) {
  cBoundary([] { (void)vfhost::removeItem(warrantyPath()); });
}

int VFSetHardwareWarrantyCookie(void) {
  return cBoundary(-1, [] { return vfhost::createMarkerFile(warrantyPath()).release(); });
}

void VFRemoveFLOCookie(void) {
  // Each removal on its own: the second is made whatever became of the first.
  cBoundary([] { (void)vfhost::removeItem(vfhost::rootedPath("/private/var/db/.OstrelUpgrade")); });
  cBoundary(
      [] { (void)vfhost::removeItem(vfhost::rootedPath("/private/var/db/.StagedOstrelUpgrade")); });
}

}  // extern "C"
