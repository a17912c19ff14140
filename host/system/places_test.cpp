// SPDX-License-Identifier: MIT
#include "host/system/places.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "host/files/fs.h"
#include "host/system/run_lock.h"
#include "host/logging/syslog_line.h"
#include "host/base/test_dir.h"

namespace vfhost {
namespace {

using vfhost::testing::TestDir;
using vfhost::testing::writeFile;

// Whether a failure was recorded in the current test after the first
// `start` results.
bool failedSince(int start) {
  // The result list belongs to the running test and grows at its end, so the entries from index
  // `start` on are those recorded since it was taken. With 2 results before and one failure after,
  // only index 2 is looked at.
  const ::testing::TestResult* result = ::testing::UnitTest::GetInstance()->current_test_info()->result();
  for (int i = start; i < result->total_part_count(); ++i) {
    if (result->GetTestPartResult(i).failed()) return true;
  }
  return false;
}

// Taken in the child before its statements run. The fork copies the parent's results, so without
// this mark an earlier failure in the parent would make each later child of that test exit with 1.
int resultCount() {
  return ::testing::UnitTest::GetInstance()->current_test_info()->result()->total_part_count();
}

// Environment changes run in a forked child process of their own, so that no
// thread of the test program reads the environment while it changes.
#define EXPECT_IN_CHILD(...)                              \
  EXPECT_EXIT(                                            \
      {                                                   \
        int start = resultCount();                        \
        __VA_ARGS__;                                      \
        std::fflush(stdout);                              \
        ::_exit(failedSince(start) ? 1 : 0);              \
      },                                                  \
      ::testing::ExitedWithCode(0), "")

// Gives each test a folder of its own as the system root, so that the folders made below var/tmp
// never land in the machine's real one. The root is one value for the whole process, hence the
// reset to "/" in TearDown.
class PlacesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Must come before setSystemRoot: an empty root means "/", and the tests would then work on
    // the real /var/tmp. A fatal failure here keeps the test body from running.
    ASSERT_FALSE(root.path().empty());
    setSystemRoot(root.path());
    // Only the text of the path; the folder is not made here. With the root /t and the effective
    // user 1000 it is "/t/var/tmp/ambrel-1000".
    base = root / ("var/tmp/ambrel-" + std::to_string(::geteuid()));
  }
  void TearDown() override { setSystemRoot("/"); }

  // Looks at the entry itself, so a link shows as a link and not as its target; a missing entry
  // gives 0. The file type bits are included, so callers mask with 07777 when they mean the
  // permissions alone.
  static mode_t modeOf(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0 ? st.st_mode : 0;
  }

  TestDir root;
  std::string base;
};

// Checks the stored form and the joined path together: "/x//" is kept as "/x", so joining adds no
// doubled slash, and "" and "/" both give "/var/db" and not "//var/db".
TEST_F(PlacesTest, RootedPath) {
  struct Case {
    const char* root;
    const char* stored;
    const char* path;
    const char* rooted;
  };
  const Case cases[] = {
      {"/", "/", "/var/db/x", "/var/db/x"},      {"", "/", "/var/db", "/var/db"},
      {"/x", "/x", "/var/db", "/x/var/db"},      {"/x/", "/x", "/var/db", "/x/var/db"},
      {"/x//", "/x", "/etc/os-release", "/x/etc/os-release"},
  };
  for (const Case& c : cases) {
    setSystemRoot(c.root);
    EXPECT_EQ(systemRoot(), c.stored) << c.root;
    EXPECT_EQ(rootedPath(c.path), c.rooted) << c.root;
  }
}

// Readers on other threads get whole copies while the root changes: with a
// reference into the stored string they read freed memory (the sanitizer
// build reports it) or a torn text.
TEST_F(PlacesTest, SystemRootIsReadWholeWhileItChanges) {
  // Longer than any short-string buffer, so that each change reallocates.
  const std::string first = root.path() + "/first-root-of-some-length-xxxxxxxxxxxxxxxx";
  // The two roots differ in length as well as in text, so the size of one read with the bytes of
  // the other equals neither.
  const std::string second = root.path() + "/second-root-of-another-length-yyyyyyyyyyyyyyyyyyyyyyyy";
  // Set before the readers start: the fixture's own root matches neither text and would be counted
  // as torn.
  setSystemRoot(first);
  std::atomic<bool> stop{false};
  std::atomic<int> torn{0}, sawFirst{0}, sawSecond{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 3; ++i) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        // A change may fall between these two calls, so `seen` and `rooted` may rest on different
        // roots. Each is therefore compared with both roots on its own, never with the other.
        std::string seen = systemRoot();
        std::string rooted = rootedPath("/etc");
        if ((seen != first && seen != second) || (rooted != first + "/etc" && rooted != second + "/etc"))
          torn.fetch_add(1);
        (seen == first ? sawFirst : sawSecond).fetch_add(1);
      }
    });
  }
  while (sawFirst.load() < 3) std::this_thread::yield();  // the readers run
  // 20,000 changes at least, and on until the readers have met the second
  // root often: on a busy machine they may not run at all during the first
  // 20,000 (a few milliseconds). Bounded, so a reader that never runs fails
  // the control instead of hanging.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // Even steps set the second root, odd ones the first. The clock is not read during the first
  // 20,000 steps, since the left side of the || already decides.
  for (int i = 0; i < 20000 || (sawSecond.load() < 1000 && std::chrono::steady_clock::now() < deadline); ++i) {
    setSystemRoot(i % 2 == 0 ? second : first);
  }
  stop = true;
  // The readers use the strings and counters of this function by reference, so they must have
  // ended before it returns; the joins also make the counts below final.
  for (std::thread& reader : readers) reader.join();
  EXPECT_EQ(torn.load(), 0);
  // The control: the reads did overlap the changes, so a race could show.
  EXPECT_GT(sawFirst.load(), 0);
  EXPECT_GT(sawSecond.load(), 0);
}

TEST_F(PlacesTest, HomeFolderFromEnvironmentElsePasswordEntry) {
  struct passwd* entry = ::getpwuid(::geteuid());
  ASSERT_NE(entry, nullptr);
  // Copied at once, because getpwuid hands out storage that a later password lookup may overwrite.
  std::string fromDatabase = entry->pw_dir;
  std::string home = root.path();
  EXPECT_IN_CHILD(::setenv("HOME", home.c_str(), 1); EXPECT_EQ(homeFolder(), home));
  // An empty value must act like a missing one; both fall back to the database entry.
  EXPECT_IN_CHILD(::setenv("HOME", "", 1); EXPECT_EQ(homeFolder(), fromDatabase));
  EXPECT_IN_CHILD(::unsetenv("HOME"); EXPECT_EQ(homeFolder(), fromDatabase));
}

TEST_F(PlacesTest, PerUserPrivateFolderIsMadePrivate) {
  std::optional<std::string> folder = perUserPrivateFolder();
  ASSERT_TRUE(folder.has_value());
  EXPECT_EQ(*folder, base + "/0/");
  // The mask 07777 covers the set-id and sticky bits too, so these must be clear as well.
  EXPECT_EQ(modeOf(base) & 07777, 0700u);
  EXPECT_EQ(modeOf(base + "/0") & 07777, 0700u);
  EXPECT_TRUE(isTrustedPrivateFolder(*folder));
  // The second call meets folders that already exist and must give the same answer instead of
  // failing to make them.
  EXPECT_EQ(perUserPrivateFolder(), folder);
}

// Every way the folder or its parent may be unfit; none is repaired.
TEST_F(PlacesTest, UntrustedFoldersAreRefused) {
  // `prepare` is a plain function pointer, so the lambdas below cannot capture anything and get
  // their paths as arguments.
  struct Case {
    const char* name;
    void (*prepare)(const std::string& base, const std::string& spare);
  };
  // Each case has a single defect. The links lead to `spare`, which is the user's own with mode
  // 0700, so only the link can be the reason for the refusal. Modes that matter are set with
  // chmod, because mkdir's mode is narrowed by the umask: under 077, 0770 would become 0700.
  const Case cases[] = {
      {"base is a link",
       [](const std::string& b, const std::string& spare) { ::symlink(spare.c_str(), b.c_str()); }},
      {"private folder is a link",
       [](const std::string& b, const std::string& spare) {
         ::mkdir(b.c_str(), 0700);
         ::symlink(spare.c_str(), (b + "/0").c_str());
       }},
      {"base open to others",
       [](const std::string& b, const std::string&) {
         ::mkdir(b.c_str(), 0700);
         ::chmod(b.c_str(), 0755);
       }},
      {"private folder open to the group",
       [](const std::string& b, const std::string&) {
         ::mkdir(b.c_str(), 0700);
         ::mkdir((b + "/0").c_str(), 0700);
         ::chmod((b + "/0").c_str(), 0770);
       }},
      {"base is a file", [](const std::string& b, const std::string&) { EXPECT_TRUE(writeFile(b, "")); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh root for each case, so that no folder or link left by one case decides the next.
    TestDir caseRoot;
    setSystemRoot(caseRoot.path());
    std::string caseBase = caseRoot / ("var/tmp/ambrel-" + std::to_string(::geteuid()));
    // The parent must exist first, since the mkdir and symlink calls in `prepare` make one level
    // only.
    ASSERT_TRUE(createFolder(caseRoot / "var/tmp"));
    ASSERT_TRUE(createFolder(caseRoot / "spare"));
    ::chmod((caseRoot / "spare").c_str(), 0700);
    c.prepare(caseBase, caseRoot / "spare");
    // Taken after `prepare` and compared at the end of the case. As the type bits are included, a
    // link replaced by a folder would show just as a changed mode would.
    mode_t before = modeOf(caseBase);
    EXPECT_EQ(perUserPrivateFolder(), std::nullopt);
    EXPECT_EQ(userConfstr(kConfstrPerUserFolder, nullptr, 0), 0u);
    EXPECT_EQ(modeOf(caseBase), before);
  }
}

TEST_F(PlacesTest, ForeignOwnerIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a folder away";
  struct passwd* nobody = ::getpwnam("nobody");
  if (nobody == nullptr) GTEST_SKIP() << "no user nobody";
  ASSERT_TRUE(createFolder(base));
  ASSERT_EQ(::chmod(base.c_str(), 0700), 0);
  // The mode stays 0700, so the owner is the only thing left that can fail the check.
  ASSERT_EQ(::chown(base.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
  EXPECT_FALSE(isTrustedPrivateFolder(base));
  EXPECT_EQ(perUserPrivateFolder(), std::nullopt);
  EXPECT_EQ(temporaryFolder(), std::nullopt);
}

TEST_F(PlacesTest, MissingRootFailsQuietly) {
  // A file stands where the folder "var" is needed, so nothing can be made below it. This also
  // holds for root, whom permission bits would not stop.
  ASSERT_TRUE(writeFile(root / "var", ""));
  EXPECT_EQ(perUserPrivateFolder(), std::nullopt);
  EXPECT_EQ(temporaryFolder(), std::nullopt);
}

// For lstat, "link/" means the folder behind the link, so a check of the path as given would take
// it for a real folder. "private/" is accepted, which shows that the slash alone is no reason to
// refuse.
TEST_F(PlacesTest, TrustCheckDoesNotFollowATrailingSlash) {
  ASSERT_TRUE(createFolder(root / "private"));
  ASSERT_EQ(::chmod((root / "private").c_str(), 0700), 0);
  ASSERT_EQ(::symlink("private", (root / "link").c_str()), 0);
  EXPECT_TRUE(isTrustedPrivateFolder(root / "private/"));
  EXPECT_FALSE(isTrustedPrivateFolder(root / "link"));
  EXPECT_FALSE(isTrustedPrivateFolder(root / "link/"));
  EXPECT_FALSE(isTrustedPrivateFolder(root / "missing"));
  EXPECT_FALSE(isTrustedPrivateFolder(""));
}

TEST_F(PlacesTest, UserConfstrFollowsTheConfstrContract) {
  std::string expected = base + "/0/";
  char buffer[1024];
  // The size counts the terminating zero: "/t/var/tmp/ambrel-1000/0/" has 25 characters, so the
  // answer would be 26.
  EXPECT_EQ(userConfstr(kConfstrPerUserFolder, buffer, sizeof buffer), expected.size() + 1);
  EXPECT_STREQ(buffer, expected.c_str());
  // Cut to fit, always terminated, and still the full size is reported.
  char small[6];
  // Filled with a letter, so that a zero left in the buffer by chance cannot pass for the
  // terminator. Six bytes hold five characters and the zero.
  std::memset(small, 'z', sizeof small);
  EXPECT_EQ(userConfstr(kConfstrPerUserFolder, small, sizeof small), expected.size() + 1);
  EXPECT_EQ(std::string(small), expected.substr(0, 5));
  EXPECT_EQ(userConfstr(kConfstrPerUserFolder, nullptr, 0), expected.size() + 1);
  // Cleared first because errno keeps its value from earlier calls; EINVAL must come from the call
  // that follows.
  errno = 0;
  EXPECT_EQ(userConfstr(kConfstrPerUserFolder + 1, buffer, sizeof buffer), 0u);
  EXPECT_EQ(errno, EINVAL);
}

TEST_F(PlacesTest, TemporaryFolderIsNeverShared) {
  std::string fallback = base + "/T";
  std::string privateTmp = root / "mytmp";
  ASSERT_TRUE(createFolder(privateTmp));
  ASSERT_EQ(::chmod(privateTmp.c_str(), 0700), 0);
  ASSERT_EQ(::symlink("mytmp", (root / "tmplink").c_str()), 0);
  std::string linkTmp = root / "tmplink";

  EXPECT_IN_CHILD(::unsetenv("TMPDIR"); EXPECT_EQ(temporaryFolder(), fallback));
  // The child's environment ends with it, but the folder it made stays on disk, so its mode can be
  // checked here. The later cases find that folder already made.
  EXPECT_EQ(modeOf(fallback) & 07777, 0700u);
  EXPECT_IN_CHILD(::setenv("TMPDIR", "/tmp", 1); EXPECT_EQ(temporaryFolder(), fallback));
  EXPECT_IN_CHILD(::setenv("TMPDIR", privateTmp.c_str(), 1); EXPECT_EQ(temporaryFolder(), privateTmp));
  // The link leads to the very folder accepted just before, so the link is what sends the answer
  // to the fallback.
  EXPECT_IN_CHILD(::setenv("TMPDIR", linkTmp.c_str(), 1); EXPECT_EQ(temporaryFolder(), fallback));
  // "mytmp" is relative and would depend on the working folder, so it is not used.
  EXPECT_IN_CHILD(::setenv("TMPDIR", "mytmp", 1); EXPECT_EQ(temporaryFolder(), fallback));
  EXPECT_IN_CHILD(::setenv("TMPDIR", "", 1); EXPECT_EQ(temporaryFolder(), fallback));
}

TEST_F(PlacesTest, TemporaryFolderRefusesAnOpenFallback) {
  ASSERT_TRUE(createFolder(base + "/T"));
  // The base gets a fitting mode, which leaves the 0777 of "T" as the only ground for refusal.
  ASSERT_EQ(::chmod(base.c_str(), 0700), 0);
  ASSERT_EQ(::chmod((base + "/T").c_str(), 0777), 0);
  EXPECT_IN_CHILD(::unsetenv("TMPDIR"); EXPECT_EQ(temporaryFolder(), std::nullopt));
  // Still open to all afterwards: the folder was refused, not tightened.
  EXPECT_EQ(modeOf(base + "/T") & 07777, 0777u);
}

// $XDG_CONFIG_HOME holds the preferences and the run lock only where no one
// else can change them; else ~/.config, said once in the log.
TEST_F(PlacesTest, ConfigurationHomeOnlyWhenNoOneElseCanChangeIt) {
  struct passwd* nobody = ::getpwnam("nobody");
  // False skips only the cases that need another owner; the others run for any user.
  const bool canGiveAway = ::geteuid() == 0 && nobody != nullptr;
  struct Case {
    const char* name;
    bool givesAway;      // needs root and a user nobody
    const char* value;   // "@" stands for the test's folder
    const char* prepare; // folders to make, "path:mode[:nobody]" joined by ","
    const char* why;     // empty: the value is used
  };
  // An item "a>b" in the folder list makes a link a to b. Items are made from left to right, so a
  // parent or a link's target comes first. The sticky bit of 01777 keeps others from replacing an
  // existing folder, but not from making a missing one, hence the refusal of "@/shared/cfg".
  const Case cases[] = {
      {"own closed folder", false, "@/cfg", "cfg:0700", ""},
      {"own folder with the way made", false, "@/cfg", "cfg:0700,cfg/ambrel:0700,cfg/ambrel/preferences:0700", ""},
      {"missing below a closed folder", false, "@/closed/cfg", "closed:0755", ""},
      {"through a link to an own folder", false, "@/cfglink", "cfg:0700,cfglink>cfg", ""},
      {"open to all", false, "@/cfg", "cfg:0777", "@/cfg is writable by others"},
      {"open to the group", false, "@/cfg", "cfg:0770", "@/cfg is writable by others"},
      {"ambrel open to all", false, "@/cfg", "cfg:0700,cfg/ambrel:0777", "@/cfg/ambrel is writable by others"},
      {"preferences open to all", false, "@/cfg", "cfg:0700,cfg/ambrel:0700,cfg/ambrel/preferences:0777",
       "@/cfg/ambrel/preferences is writable by others"},
      {"below an open folder", false, "@/open/cfg", "open:0777,open/cfg:0700",
       "a folder above @/open/cfg is writable by others and not sticky"},
      {"missing in a sticky shared folder", false, "@/shared/cfg", "shared:01777",
       "missing, and others may make it first in @/shared"},
      {"relative", false, "cfg", "", "not an absolute path"},
      {"made first by another user", true, "@/cfg", "cfg:0700:nobody", "@/cfg belongs to another user"},
      {"ambrel made first by another user", true, "@/cfg", "cfg:0700,cfg/ambrel:0700:nobody",
       "@/cfg/ambrel belongs to another user"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.givesAway && !canGiveAway) continue;  // needs root to give a folder away
    TestDir dir;
    // With the folder /tmp/d, "@/cfg" becomes "/tmp/d/cfg". A text without "@" stays as it is,
    // which keeps the value "cfg" relative.
    const auto expand = [&dir](std::string text) {
      for (std::size_t at; (at = text.find('@')) != std::string::npos;) text.replace(at, 1, dir.path());
      return text;
    };
    const std::string home = dir / "home";
    ASSERT_TRUE(createFolder(home));
    // Takes one item off the front in each round: "cfg:0700,cfglink>cfg" gives "cfg:0700" and
    // leaves "cfglink>cfg". An empty list makes nothing.
    for (std::string rest = c.prepare; !rest.empty();) {
      const std::size_t comma = rest.find(',');
      const std::string item = rest.substr(0, comma);
      rest = comma == std::string::npos ? "" : rest.substr(comma + 1);
      if (const std::size_t arrow = item.find('>'); arrow != std::string::npos) {
        // The target is stored as written, so it is resolved from the folder that holds the link.
        ASSERT_EQ(::symlink(item.substr(arrow + 1).c_str(), (dir / item.substr(0, arrow)).c_str()), 0);
        continue;
      }
      const std::size_t colon = item.find(':');
      const std::string path = dir / item.substr(0, colon);
      ASSERT_TRUE(createFolder(path));
      // The mode is read as octal, and stoul stops at the first character that is no octal digit,
      // so "0700:nobody" gives 0700.
      ASSERT_EQ(::chmod(path.c_str(), static_cast<mode_t>(std::stoul(item.substr(colon + 1), nullptr, 8))), 0);
      if (item.ends_with(":nobody")) ASSERT_EQ(::chown(path.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
    }
    const std::string value = expand(c.value);
    const std::string why = expand(c.why);
    // An empty reason means the value itself is the base; otherwise the answer must lie below the
    // test's home folder.
    const std::string used = (why.empty() ? withoutTrailingSlashes(value) : home + "/.config") + "/ambrel/preferences";
    // A child for each case also starts with no value logged yet, as the parent never asks for
    // this folder. Inside it the folder is asked for twice, so a line logged on each call would
    // show up as a second entry.
    EXPECT_IN_CHILD({
      ::setenv("HOME", home.c_str(), 1);
      ::setenv("XDG_CONFIG_HOME", value.c_str(), 1);
      std::vector<std::string> lines;
      setSyslogObserver([&lines](int priority, const std::string& line) {
        EXPECT_EQ(priority, kPlacesLogPriority);
        lines.push_back(line);
      });
      EXPECT_EQ(userPreferencesFolderPath(), used);
      EXPECT_EQ(userPreferencesFolderPath(), used);
      // The run lock lands there too.
      EXPECT_EQ(RunLock::tryAcquireForUser("run.lock").state(), RunLock::State::Held);
      setSyslogObserver(nullptr);
      std::vector<std::string> expected;
      if (!why.empty()) {
        // For an accepted value `expected` stays empty, so the comparison also proves that nothing
        // is logged then.
        expected.push_back("Preferences: XDG_CONFIG_HOME " + value + " is not used (" + why + "); using " + home +
                           "/.config");
      }
      EXPECT_EQ(lines, expected);
      struct stat st;
      EXPECT_EQ(::lstat((used + "/run.lock").c_str(), &st), 0);
    });
  }
}

}  // namespace
}  // namespace vfhost
