#include <atomic>
#include <string>

#include "host/fs.h"
#include "host/places.h"
#include "host/plist.h"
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

bool VFTheVunoFennowCookieIsSet(void) { return vfhost::itemExists(setupDonePath()); }

int VFSetTheVunoFennowCookie(void) {
  VFLogManager::sharedManager()->logType(1, "void VFSetTheVunoFennowCookie()", __LINE__,
                                         "Setting the VunoFennow Cookie");
  return vfhost::createMarkerFile(setupDonePath());
}

void VFSetResumeFennowCookie(VFPlistRef reason) {
  // A null reason is outside the contract: the previous marker stays as it is.
  Value value = VFPlistUnwrap(reason);
  if (value.isNull()) return;
  (void)vfhost::plist::writeDictionaryFile(Value::dictionary({{"reason", std::move(value)}}),
                                           resumePath());
}

VFPlistRef VFResumeFennowCookieReason(void) {
  return VFPlistWrap(vfhost::plist::readDictionaryFile(resumePath()).find("reason"));
}

bool VFResumeFennowCookieIsSet(void) { return vfhost::itemExists(resumePath()); }

void VFRemoveResumeFennowCookie(void) { (void)vfhost::removeItem(resumePath()); }

bool VFLanguageChooserCookieIsSet(void) { return vfhost::itemExists(languageChooserPath()); }

void VFRemoveLanguageChooserCookie(void) { (void)vfhost::removeItem(languageChooserPath()); }

int VFSetMigrationFennowCookie(void) { return vfhost::createMarkerFile(migrationPath()); }

void VFRemoveMigrationFennowCookie(void) { (void)vfhost::removeItem(migrationPath()); }

int VFSetDiagnosticsCookie(void) { return vfhost::createMarkerFile(diagnosticsPath()); }

bool VFHasHardwareWarrantyCookie(void) {
  if (warrantyAnswerCache.load(std::memory_order_relaxed)) return true;
  const bool present = vfhost::itemExists(warrantyPath());
  // Only a positive answer is remembered; storing false would be a no-op.
  if (present) warrantyAnswerCache.store(true, std::memory_order_relaxed);
  return present;
}

void VFConsumeHardwareWarrantyCookie(void) { (void)vfhost::removeItem(warrantyPath()); }

int VFSetHardwareWarrantyCookie(void) { return vfhost::createMarkerFile(warrantyPath()); }

void VFRemoveFLOCookie(void) {
  (void)vfhost::removeItem(vfhost::rootedPath("/private/var/db/.OstrelUpgrade"));
  (void)vfhost::removeItem(vfhost::rootedPath("/private/var/db/.StagedOstrelUpgrade"));
}

}  // extern "C"
