// SPDX-License-Identifier: MIT
// The listing's order on real file systems: a large folder on ext4 comes in
// inode order, a small one and any on tmpfs in the file system's own; entries
// that change while it runs; folders that cannot be read.
#include "host/files/folder_listing.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "host/files/file_system_test_support.h"
#include "host/base/test_dir.h"
#include "host/base/unique_fd.h"

namespace vfhost {
namespace {

using testing::BigFolder;
using testing::ChildOutcome;
using testing::Fs;
using testing::kChildSkip;

constexpr std::size_t kSubfolders = 10;

std::vector<std::string> listAll(int fd, bool& sorted, int& error) {
  std::vector<std::string> names;
  FolderListing listing(fd);
  ListedEntry e;
  while (listing.next(e)) names.emplace_back(e.name);
  sorted = listing.inInodeOrder();
  error = listing.error();
  return names;
}

struct OrderCase {
  const char* name;
  Fs fs;
  std::size_t files;
  bool inodeOrder;  // expected: inode order; otherwise the file system's
};
void PrintTo(const OrderCase& c, std::ostream* out) { *out << c.name; }

class ListingOrder : public ::testing::TestWithParam<OrderCase> {};

// Every entry once, its files in the expected order. The file system's order
// is checked to differ from inode order first: else the order seen would
// tell nothing.
TEST_P(ListingOrder, GivesEveryEntryOnceInTheOrderItsFileSystemWants) {
  const OrderCase c = GetParam();
  ChildOutcome out = testing::onFileSystem(c.fs, [&](const std::string& root, std::string& report) {
    BigFolder big;
    if (!testing::makeBigFolder(root, c.files, kSubfolders, big)) {
      report = "cannot make the folder: " + std::string(std::strerror(errno));
      return 1;
    }
    const std::vector<std::string> own = testing::listingOrder(big);
    const std::vector<std::string> sorted = testing::inodeOrder(big);
    if (own == sorted) {
      report = "the file system's order is already inode order here";
      return kChildSkip;
    }
    // Through an O_PATH descriptor, as the walk holds its folders.
    const UniqueFd fd(::open(big.path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    bool inInodeOrder = false;
    int error = -1;
    const std::vector<std::string> names = listAll(fd.get(), inInodeOrder, error);
    if (error != 0) report += "error " + std::to_string(error) + "; ";
    if (inInodeOrder != c.inodeOrder) report += "inInodeOrder() says " + std::to_string(inInodeOrder) + "; ";
    const std::set<std::string> distinct(names.begin(), names.end());
    const std::size_t entries = c.files + kSubfolders;
    if (names.size() != entries || distinct.size() != entries) {
      report += "gave " + std::to_string(names.size()) + " names (" + std::to_string(distinct.size()) +
                " distinct) for " + std::to_string(entries) + "; ";
    }
    std::vector<std::string> files;
    for (const std::string& name : names) {
      if (big.files.count(name) != 0) files.push_back(name);
    }
    if (files != (c.inodeOrder ? sorted : own)) {
      report += std::string("files not in ") + (c.inodeOrder ? "inode" : "the file system's") + " order";
    }
    return report.empty() ? 0 : 1;
  });
  if (out.code == kChildSkip) GTEST_SKIP() << out.message;
  EXPECT_EQ(out.code, 0) << out.message;
}

INSTANTIATE_TEST_SUITE_P(
    FileSystems, ListingOrder,
    // The files and the subfolders make up the entries the threshold counts.
    ::testing::Values(
        OrderCase{"ext4_at_the_threshold_in_inode_order", Fs::Ext4, kInodeOrderFrom - kSubfolders, true},
        OrderCase{"ext4_large_folder_in_inode_order", Fs::Ext4, 3000, true},
        OrderCase{"ext4_under_the_threshold_in_its_own_order", Fs::Ext4, kInodeOrderFrom - kSubfolders - 1, false},
        OrderCase{"tmpfs_large_folder_in_its_own_order", Fs::Tmpfs, 3000, false}),
    [](const ::testing::TestParamInfo<OrderCase>& info) { return std::string(info.param.name); });

struct WindowCase {
  const char* name;
  std::size_t files;
  std::size_t nameLength;
  std::size_t windowNames;
  std::size_t windowBytes;
  std::size_t perWindow;  // names a window holds: the lesser bound
};
void PrintTo(const WindowCase& c, std::ostream* out) { *out << c.name; }

// The times the inode numbers fall from one entry to the next.
std::size_t descents(const std::vector<ino64_t>& inos) {
  std::size_t n = 0;
  for (std::size_t i = 1; i < inos.size(); ++i) n += inos[i] < inos[i - 1];
  return n;
}

class ListingWindows : public ::testing::TestWithParam<WindowCase> {};

// A folder larger than a window: every entry once, never more names held
// than a window's bound (of names, or of their bytes), and the order rising
// within each window, through the caller's own descriptor.
TEST_P(ListingWindows, HoldsOneWindowAtATimeEachInInodeOrder) {
  const WindowCase c = GetParam();
  ChildOutcome out = testing::onFileSystem(Fs::Ext4, [&](const std::string& root, std::string& report) {
    const std::string folder = root + "/big";
    if (::mkdir(folder.c_str(), 0755) != 0) return 1;
    std::set<std::string> made;
    for (std::size_t i = 0; i < c.files; ++i) {
      std::string name = std::to_string(i);
      name.insert(0, c.nameLength - name.size(), 'n');
      if (!testing::writeFile(folder + "/" + name, "")) {
        report = "cannot make " + name;
        return 1;
      }
      made.insert(name);
    }
    std::vector<ino64_t> own;
    {
      FolderListing plain(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC), {.inodeOrderHelps = 0});
      ListedEntry e;
      while (plain.next(e)) own.push_back(e.ino);
    }
    const std::size_t windows = (c.files + c.perWindow - 1) / c.perWindow;
    if (descents(own) < windows * 4) {
      report = "the file system's own order is nearly inode order here";
      return kChildSkip;
    }
    const UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ListingOptions options;
    options.readsGivenDescriptor = true;
    options.windowNames = c.windowNames;
    options.windowBytes = c.windowBytes;
    FolderListing listing(fd.get(), options);
    std::multiset<std::string> given;
    std::vector<ino64_t> inos;
    ListedEntry e;
    while (listing.next(e)) {
      given.emplace(e.name);
      inos.push_back(e.ino);
    }
    if (listing.error() != 0) report += "error " + std::to_string(listing.error()) + "; ";
    if (!listing.inInodeOrder()) report += "not in inode order; ";
    if (given != std::multiset<std::string>(made.begin(), made.end())) report += "not every entry once; ";
    if (listing.heldPeakForTesting() > c.perWindow) {
      report += "held " + std::to_string(listing.heldPeakForTesting()) + " names at once; ";
    }
    if (descents(inos) + 1 > windows) {
      report += std::to_string(descents(inos) + 1) + " rising runs for " + std::to_string(windows) + " windows";
    }
    return report.empty() ? 0 : 1;
  });
  if (out.code == kChildSkip) GTEST_SKIP() << out.message;
  EXPECT_EQ(out.code, 0) << out.message;
}

INSTANTIATE_TEST_SUITE_P(
    Bounds, ListingWindows,
    ::testing::Values(WindowCase{"by_names", 5000, 8, 1500, std::size_t{1} << 20, 1500},
                      // 200-byte names, 64 KiB of them a window: 326 names (201 bytes each).
                      WindowCase{"by_bytes", 3000, 200, 100000, 64 << 10, 326}),
    [](const ::testing::TestParamInfo<WindowCase>& info) { return std::string(info.param.name); });

class ListingChanges : public ::testing::TestWithParam<Fs> {};

// Once the first entry is given, some later ones vanish and new ones come:
// none is given twice, every one that stayed is given, and nothing else but
// the vanished and the new.
TEST_P(ListingChanges, EntriesThatVanishOrComeMidwayAreNeitherRepeatedNorInvented) {
  const Fs fs = GetParam();
  ChildOutcome out = testing::onFileSystem(fs, [fs](const std::string& root, std::string& report) {
    constexpr std::size_t kFiles = 4000;
    BigFolder big;
    if (!testing::makeBigFolder(root, kFiles, 0, big)) {
      report = "cannot make the folder";
      return 1;
    }
    const UniqueFd fd(::open(big.path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    FolderListing listing(fd.get());
    ListedEntry e;
    if (!listing.next(e)) {
      report = "nothing listed";
      return 1;
    }
    if (listing.inInodeOrder() != (fs == Fs::Ext4)) report += "inInodeOrder() is not as the case wants; ";
    std::multiset<std::string> given{std::string(e.name)};
    std::set<std::string> vanished;
    std::set<std::string> added;
    for (std::size_t i = 0; i < kFiles; i += 7) {
      const std::string name = "f" + std::to_string(i);
      if (name != e.name && ::unlink((big.path + "/" + name).c_str()) == 0) vanished.insert(name);
    }
    for (int i = 0; i < 300; ++i) {
      const std::string name = "n" + std::to_string(i);
      if (testing::writeFile(big.path + "/" + name, "x")) added.insert(name);
    }
    while (listing.next(e)) given.emplace(e.name);
    if (listing.error() != 0) report += "error " + std::to_string(listing.error()) + "; ";
    for (const std::string& name : given) {
      if (given.count(name) != 1) report += name + " given twice; ";
      if (big.files.count(name) == 0 && added.count(name) == 0) report += name + " invented; ";
    }
    std::size_t missing = 0;
    for (const auto& [name, ino] : big.files) missing += vanished.count(name) == 0 && given.count(name) == 0;
    if (missing != 0) report += std::to_string(missing) + " that stayed were not given";
    return report.empty() ? 0 : 1;
  });
  if (out.code == kChildSkip) GTEST_SKIP() << out.message;
  EXPECT_EQ(out.code, 0) << out.message;
}

INSTANTIATE_TEST_SUITE_P(FileSystems, ListingChanges, ::testing::Values(Fs::Ext4, Fs::Tmpfs),
                         [](const ::testing::TestParamInfo<Fs>& info) {
                           return std::string(info.param == Fs::Ext4 ? "ext4_sorted" : "tmpfs_streamed");
                         });

// What cannot be listed lists nothing and says why: a descriptor of a file,
// and a folder its reader may not read (as root, the test reads as nobody
// through a descriptor opened before).
TEST(FolderListing, WhatCannotBeReadListsNothingAndSaysWhy) {
  testing::TestDir dir;
  ASSERT_TRUE(testing::writeFile(dir / "file", "x"));
  ASSERT_EQ(::mkdir((dir / "closed").c_str(), 0700), 0);
  ASSERT_TRUE(testing::writeFile(dir / "closed/inside", "x"));
  ASSERT_EQ(::chmod((dir / "closed").c_str(), 0), 0);
  const UniqueFd file(::open((dir / "file").c_str(), O_PATH | O_CLOEXEC));
  const UniqueFd closed(::open((dir / "closed").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(file && closed);
  ChildOutcome out = testing::runInChild([&](std::string& report) {
    bool sorted = false;
    int error = 0;
    if (!listAll(file.get(), sorted, error).empty() || error != ENOTDIR) {
      report += "a file: error " + std::to_string(error) + "; ";
    }
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) {
      report += "cannot become nobody";
      return 1;
    }
    if (!listAll(closed.get(), sorted, error).empty() || error != EACCES) {
      report += "a closed folder: error " + std::to_string(error);
    }
    return report.empty() ? 0 : 1;
  });
  EXPECT_EQ(out.code, 0) << out.message;
  EXPECT_EQ(::chmod((dir / "closed").c_str(), 0700), 0);
}

// One listing started again and again, as a walk uses it: each start gives
// just that folder's entries, whatever the one before left half read (a
// sorted window, a buffer), and a failed start leaves no error or order
// behind for the next.
TEST(FolderListing, StartedAgainListsOnlyTheNewFolder) {
  testing::TestDir dir;
  std::set<std::string> inA, inB;
  ASSERT_EQ(::mkdir((dir / "a").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((dir / "b").c_str(), 0755), 0);
  for (int i = 0; i < 3000; ++i) {
    ASSERT_TRUE(testing::writeFile(dir / ("a/a" + std::to_string(i)), ""));
    inA.insert("a" + std::to_string(i));
  }
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(testing::writeFile(dir / ("b/b" + std::to_string(i)), ""));
    inB.insert("b" + std::to_string(i));
  }
  ASSERT_TRUE(testing::writeFile(dir / "file", "x"));
  const UniqueFd a(::open((dir / "a").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  const UniqueFd b(::open((dir / "b").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  const UniqueFd file(::open((dir / "file").c_str(), O_PATH | O_CLOEXEC));
  ASSERT_TRUE(a && b && file);
  const auto rest = [](FolderListing& listing) {
    std::multiset<std::string> names;
    ListedEntry e;
    while (listing.next(e)) names.emplace(e.name);
    return names;
  };
  ListingOptions sorted;
  sorted.inodeOrderHelps = 1;
  sorted.windowNames = 1000;
  ListingOptions streamed;
  streamed.inodeOrderHelps = 0;

  FolderListing listing;
  EXPECT_TRUE(rest(listing).empty()) << "a listing never started lists nothing";
  ASSERT_TRUE(listing.start(a.get(), sorted));
  ListedEntry e;
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(listing.next(e));
  EXPECT_TRUE(listing.inInodeOrder());

  ASSERT_TRUE(listing.start(b.get(), sorted));  // small: read whole, not sorted
  const std::multiset<std::string> gotB = rest(listing);
  EXPECT_EQ(std::set<std::string>(gotB.begin(), gotB.end()), inB);
  EXPECT_EQ(gotB.size(), inB.size());
  EXPECT_FALSE(listing.inInodeOrder());
  EXPECT_EQ(listing.error(), 0);

  EXPECT_FALSE(listing.start(file.get(), streamed));
  EXPECT_EQ(listing.error(), ENOTDIR);
  EXPECT_TRUE(rest(listing).empty());

  ASSERT_TRUE(listing.start(a.get(), sorted));
  EXPECT_EQ(listing.error(), 0);
  const std::multiset<std::string> gotA = rest(listing);
  EXPECT_EQ(std::set<std::string>(gotA.begin(), gotA.end()), inA);
  EXPECT_EQ(gotA.size(), inA.size());
  EXPECT_LE(listing.heldPeakForTesting(), 1000u);
}

// A name's length is read off its record's end rather than scanned: every
// length a name can have, and every padding the records get, comes whole,
// streamed and sorted alike.
TEST(FolderListing, NamesOfEveryLengthComeWhole) {
  testing::TestDir dir;
  std::set<std::string> made;
  for (std::size_t length = 1; length <= 255; ++length) {
    std::string name(length, 'n');
    name[0] = static_cast<char>('a' + length % 26);
    ASSERT_TRUE(testing::writeFile(dir / name, "")) << length;
    made.insert(name);
  }
  for (const int sorted : {0, 1}) {
    ListingOptions how;
    how.inodeOrderHelps = sorted;
    const UniqueFd fd(::open(dir.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    FolderListing listing(fd.get(), how);
    std::multiset<std::string> got;
    ListedEntry e;
    while (listing.next(e)) got.emplace(e.name);
    EXPECT_EQ(std::set<std::string>(got.begin(), got.end()), made) << "sorted " << sorted;
    EXPECT_EQ(got.size(), made.size()) << "sorted " << sorted;
  }
}

}  // namespace
}  // namespace vfhost
