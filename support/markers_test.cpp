// SPDX-License-Identifier: MIT
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "support/log_manager.h"
#include "support/log_test_support.h"
#include "support/plist_c.h"
#include "support/test_fixture.h"
#include "support/vfsupport.h"

using vfhost::plist::Value;
using vfsupport::testing::Recorded;
using vfsupport::testing::RecordingHandle;
using vfsupport::testing::SyslogCapture;
using vfsupport::testing::take;

namespace {

// Exercises the C functions that set, test and remove marker files, against a temporary root
// instead of the real system folders. Parameter tables run the shared behaviour over several
// markers, and single tests cover logging order, the resume reason, the upgrade markers and the
// remembered warranty answer. The fixture redirects the process-wide log manager to a recorder and
// puts its state back afterwards. Setters return an open descriptor, which each test has to close.
bool exists(const std::string& path) {
  struct stat st;
  // lstat() does not follow links, so a link whose target is missing still counts as present.
  return lstat(path.c_str(), &st) == 0;
}

mode_t currentUmask() {
  // The mask can only be read by setting it, so it is cleared and put back at once. It belongs to
  // the whole process, and files made between the two calls would get wider permissions.
  const mode_t mask = umask(0);
  umask(mask);
  return mask;
}

class MarkersTest : public vfsupport::testing::TempRootTest {
 protected:
  void SetUp() override {
    TempRootTest::SetUp();
    // The manager is shared by the whole process, so its handle and flag are saved before they are
    // changed. Without the restore in TearDown(), later tests would log into this test's recorder.
    manager_ = VFLogManager::sharedManager();
    savedHandle_ = manager_->connObj();
    savedLegacy_ = manager_->legacyLoggingEnabled();
    manager_->setConnObj(journal_);
    manager_->setLegacyLoggingEnabled(true);
  }
  void TearDown() override {
    manager_->setConnObj(savedHandle_);
    manager_->setLegacyLoggingEnabled(savedLegacy_);
    TempRootTest::TearDown();
  }

  std::shared_ptr<VFLogManager> manager_;
  std::shared_ptr<VFLogHandle> savedHandle_;
  bool savedLegacy_ = false;
  std::shared_ptr<RecordingHandle> journal_ = std::make_shared<RecordingHandle>();
};

// A null function pointer means that the row has no such operation, and the cycle test skips that
// step.
struct MarkerCase {
  const char* name;
  friend void PrintTo(const MarkerCase& row, std::ostream* out) { *out << row.name; }
  const char* file;  // under <root>/var/db
  // Returns an open descriptor that the caller must close, or -1 on failure.
  int (*set)();
  bool (*test)();
  void (*remove)();
};

class MarkerCycleTest : public MarkersTest, public ::testing::WithParamInterface<MarkerCase> {};

TEST_P(MarkerCycleTest, SetTestRemove) {
  const MarkerCase& row = GetParam();
  const std::string path = db(row.file);
  if (row.test) {
    EXPECT_FALSE(row.test());
  }
  if (row.remove) row.remove();  // nothing there: no effect, no report

  if (row.set) {
    const int fd = row.set();
    ASSERT_GE(fd, 0);
    struct stat st;
    ASSERT_EQ(fstat(fd, &st), 0);  // the descriptor is the caller's, and open
    // The file is readable by its owner at most, less what the umask takes away. With a umask of
    // 022 the result is 0400, since 022 and 0400 share no bit. The 07777 mask brings the set-id
    // and sticky bits into the comparison as well.
    EXPECT_EQ(st.st_mode & 07777, 0400 & ~currentUmask());
    EXPECT_EQ(st.st_size, 0);
    struct stat byPath;
    ASSERT_EQ(stat(path.c_str(), &byPath), 0);
    // Equal inode numbers show that the descriptor belongs to the file at the marker's path and
    // not to some other file.
    EXPECT_EQ(byPath.st_ino, st.st_ino);
    close(fd);
  } else {
    // Without a setter the marker is made by hand. Its content does not matter, as only its
    // existence is tested.
    writeText(path, "anything");
  }
  if (row.test) {
    EXPECT_TRUE(row.test());
  }
  if (row.remove) {
    row.remove();
    EXPECT_FALSE(exists(path));
    if (row.test) {
      EXPECT_FALSE(row.test());
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Markers, MarkerCycleTest,
    ::testing::Values(
        MarkerCase{"SetupDone", ".OstrelSetupDone", VFSetTheVunoFennowCookie,
                   VFTheVunoFennowCookieIsSet, nullptr},
        MarkerCase{"LanguageChooser", ".RunLanguageChooserToo", nullptr,
                   VFLanguageChooserCookieIsSet, VFRemoveLanguageChooserCookie},
        MarkerCase{"Migration", ".OstrelLaunchMigration", VFSetMigrationFennowCookie, nullptr,
                   VFRemoveMigrationFennowCookie},
        MarkerCase{"Diagnostics", ".OstrelDiagnosticsSetupDone", VFSetDiagnosticsCookie, nullptr,
                   nullptr},
        // The warranty test remembers its answer: see WarrantyAnswerIsRemembered.
        MarkerCase{"HardwareWarranty", ".ShowHardwareWarranty", VFSetHardwareWarrantyCookie,
                   nullptr, VFConsumeHardwareWarrantyCookie}),
    vfsupport::testing::RowName());

struct SetterCase {
  const char* name;
  friend void PrintTo(const SetterCase& row, std::ostream* out) { *out << row.name; }
  const char* file;
  int (*set)();
};

class MarkerSetterTest : public MarkersTest, public ::testing::WithParamInterface<SetterCase> {};

TEST_P(MarkerSetterTest, SettingAgainEmptiesTheMarkerOrFails) {
  const std::string path = db(GetParam().file);
  writeText(path, "stale content");
  // Taking away write permission makes an ordinary user's attempt to open the marker for writing
  // fail.
  ASSERT_EQ(chmod(path.c_str(), 0400), 0);
  const int fd = GetParam().set();
  if (geteuid() == 0) {
    // Permission bits do not stop a superuser from opening it for writing.
    ASSERT_GE(fd, 0);
    close(fd);
    EXPECT_EQ(readText(path), "");
  } else {
    // The failed setter must leave the old content, so nothing may be removed or emptied before
    // the open succeeds.
    EXPECT_EQ(fd, -1);
    EXPECT_EQ(readText(path), "stale content");
  }
}

TEST_P(MarkerSetterTest, FailsWhenTheFolderIsMissingOrAFile) {
  const std::string folder = root_ + "/var/db";
  std::filesystem::remove_all(folder);
  EXPECT_EQ(GetParam().set(), -1);
  // A plain file now takes the folder's place, so the path below it cannot be resolved. The setter
  // must neither replace nor change that file.
  writeText(folder, "not a folder");
  EXPECT_EQ(GetParam().set(), -1);
  EXPECT_EQ(readText(folder), "not a folder");
}

// A link planted at the marker's path, to a file that exists and to a path
// where none does: the setter fails and neither is touched or made.
TEST_P(MarkerSetterTest, ALinkAtTheMarkerPathFailsAndLeavesItsTargetAlone) {
  const std::string path = db(GetParam().file);
  const std::string victim = base_ + "/victim";
  const std::string nowhere = base_ + "/nowhere";
  writeText(victim, "precious");
  for (const std::string& target : {victim, nowhere}) {
    SCOPED_TRACE(target);
    // Clears the link left by the previous round; remove() acts on the link itself and not on its
    // target. On the first round there is nothing to remove, which is no error.
    std::filesystem::remove(path);
    ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0);
    // Cleared first so that an ELOOP left from earlier cannot satisfy the check below.
    errno = 0;
    EXPECT_EQ(GetParam().set(), -1);
    // The reason has to survive in errno until the setter returns. ELOOP is what open() reports
    // when it is told not to follow links and finds one.
    EXPECT_EQ(errno, ELOOP);
    EXPECT_TRUE(std::filesystem::is_symlink(path));
  }
  EXPECT_EQ(readText(victim), "precious");
  EXPECT_FALSE(exists(nowhere));

  // Positive control: creat() itself follows the link and empties the target.
  std::filesystem::remove(path);
  ASSERT_EQ(symlink(victim.c_str(), path.c_str()), 0);
  const int fd = creat(path.c_str(), 0400);
  ASSERT_GE(fd, 0);
  close(fd);
  EXPECT_EQ(readText(victim), "");
}

INSTANTIATE_TEST_SUITE_P(
    Setters, MarkerSetterTest,
    ::testing::Values(SetterCase{"SetupDone", ".OstrelSetupDone", VFSetTheVunoFennowCookie},
                      SetterCase{"Migration", ".OstrelLaunchMigration", VFSetMigrationFennowCookie},
                      SetterCase{"Diagnostics", ".OstrelDiagnosticsSetupDone", VFSetDiagnosticsCookie},
                      SetterCase{"HardwareWarranty", ".ShowHardwareWarranty",
                                 VFSetHardwareWarrantyCookie}),
    vfsupport::testing::RowName());

// Sees whether the marker was there when the log line was written.
class MarkerWitness final : public VFLogHandle {
 public:
  explicit MarkerWitness(std::string path) : path_(std::move(path)) {}
  bool isEnabled(int) const override { return true; }
  // Only write() is overridden: the base class's writeEntry() passes the message on to it, without
  // origin or fields.
  void write(int level, const std::string& message) override {
    seen.push_back({level, message});
    // The file system is looked at during the log call itself, which is what lets a test tell the
    // order of logging and creation. Entry i here belongs to entry i of seen.
    markerPresent.push_back(exists(path_));
  }
  std::vector<Recorded> seen;
  std::vector<bool> markerPresent;

 private:
  std::string path_;
};

TEST_F(MarkersTest, SetupDoneLogsFirstThenCreates) {
  auto witness = std::make_shared<MarkerWitness>(db(".OstrelSetupDone"));
  // Replaces the fixture's recorder for this test only; TearDown() puts back the handle saved
  // before either of them.
  manager_->setConnObj(witness);
  SyslogCapture syslog;
  const int fd = VFSetTheVunoFennowCookie();
  ASSERT_GE(fd, 0);
  close(fd);
  EXPECT_EQ(witness->seen, (std::vector<Recorded>{{kVFLogLevelDefault, "Setting the VunoFennow Cookie"}}));
  // The one false entry means that the marker did not exist yet when its line was written.
  EXPECT_EQ(witness->markerPresent, std::vector<bool>{false});
  EXPECT_EQ(syslog.lines(), (std::vector<Recorded>{{115, "Setting the VunoFennow Cookie"}}));

  // A setter that cannot create its file has still written its line.
  std::filesystem::remove_all(root_ + "/var/db");
  EXPECT_EQ(VFSetTheVunoFennowCookie(), -1);
  // The counts go from one to two: the failed call logged once on each channel.
  EXPECT_EQ(witness->seen.size(), 2u);
  EXPECT_EQ(syslog.lines().size(), 2u);
}

void setReason(const Value& reason) {
  VFPlistRef ref = VFPlistWrap(reason);
  VFSetResumeFennowCookie(ref);
  // The setter does not take over the reference, so it is released here once the call is done.
  VFPlistRelease(ref);
}

TEST_F(MarkersTest, ResumeMarkerCycle) {
  EXPECT_FALSE(VFResumeFennowCookieIsSet());
  EXPECT_EQ(VFResumeFennowCookieReason(), nullptr);

  setReason(Value::string("restart"));
  EXPECT_TRUE(VFResumeFennowCookieIsSet());
  EXPECT_EQ(take(VFResumeFennowCookieReason()), Value::string("restart"));
  // The file is a dictionary with the one entry "reason".
  EXPECT_EQ(vfhost::plist::readDictionaryFile(db(".OstrelSetupResume")),
            Value::dictionary({{"reason", Value::string("restart")}}));

  // A list holding a number and a dictionary with a date shows that a reason may be any nested
  // value, not just text, and comes back equal after the trip through the file.
  const Value second = Value::array({Value::integer(2), Value::dictionary({{"why", Value::date({5})}})});
  setReason(second);
  EXPECT_EQ(take(VFResumeFennowCookieReason()), second);

  VFSetResumeFennowCookie(nullptr);  // leaves the marker as it is
  EXPECT_EQ(take(VFResumeFennowCookieReason()), second);

  VFRemoveResumeFennowCookie();
  EXPECT_FALSE(VFResumeFennowCookieIsSet());
  EXPECT_EQ(VFResumeFennowCookieReason(), nullptr);
  // Removing a marker that is already gone must pass without effect.
  VFRemoveResumeFennowCookie();
}

TEST_F(MarkersTest, ResumeReasonIsNullForAnUnreadableMarker) {
  // Four ways to have no reason: an empty file, text that is no property list, a list whose top
  // value is a string, and a proper dictionary without the "reason" key.
  for (const char* contents : {"", "garbage", "<plist version=\"1.0\"><string>x</string></plist>",
                               "<plist version=\"1.0\"><dict><key>other</key><true/></dict></plist>"}) {
    SCOPED_TRACE(contents);
    writeText(db(".OstrelSetupResume"), contents);
    // The test for the marker looks only at whether the file exists, so it answers true even where
    // the reason cannot be read.
    EXPECT_TRUE(VFResumeFennowCookieIsSet());
    EXPECT_EQ(VFResumeFennowCookieReason(), nullptr);
  }
}

TEST_F(MarkersTest, AFailedResumeWriteLeavesNothingBehind) {
  std::filesystem::remove_all(root_ + "/var/db");
  setReason(Value::string("lost"));
  // The write must not create the missing folder on its way to failing.
  EXPECT_FALSE(exists(root_ + "/var/db"));
  EXPECT_EQ(VFResumeFennowCookieReason(), nullptr);
}

TEST_F(MarkersTest, RemoveFLOCookieRemovesEitherUpgradeMarker) {
  const std::string upgrade = root_ + "/private/var/db/.OstrelUpgrade";
  const std::string staged = root_ + "/private/var/db/.StagedOstrelUpgrade";
  // Covers all four combinations, from neither marker to both. The staged-only case shows that a
  // missing first file does not stop the second removal.
  for (const auto& present : std::vector<std::vector<std::string>>{{}, {upgrade}, {staged}, {upgrade, staged}}) {
    for (const auto& path : present) writeText(path, "x");
    VFRemoveFLOCookie();
    EXPECT_FALSE(exists(upgrade));
    EXPECT_FALSE(exists(staged));
  }
}

TEST_F(MarkersTest, WarrantyAnswerIsRemembered) {
  // The cache is process-wide: this is the one test in this program that
  // may turn it on. A fresh process is tested with the probe program.
  EXPECT_FALSE(VFHasHardwareWarrantyCookie());
  // The false answer just before was not remembered, so the marker made here can still be noticed.
  const int fd = VFSetHardwareWarrantyCookie();
  ASSERT_GE(fd, 0);
  close(fd);
  // This call finds the file and turns the cache on.
  EXPECT_TRUE(VFHasHardwareWarrantyCookie());
  VFConsumeHardwareWarrantyCookie();
  EXPECT_FALSE(exists(db(".ShowHardwareWarranty")));
  // The file is gone by now, so this true can only come from the cache. Consuming the marker
  // removes the file but does not reset the answer.
  EXPECT_TRUE(VFHasHardwareWarrantyCookie());
}

}  // namespace
