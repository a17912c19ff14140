// SPDX-License-Identifier: MIT
// The removal's order on real file systems: a large folder on ext4 goes in
// inode order, a small one and any on tmpfs in listing order. The order is
// observed through the status callback, which is called after each unlink.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "host/files/file_system_test_support.h"
#include "host/files/parallel_removal.h"
#include "host/files/remove_tree.h"
#include "host/base/test_dir.h"
#include "host/base/unique_fd.h"

namespace vfhost {
namespace {

using testing::BigFolder;
using testing::ChildOutcome;
using testing::Fs;
using testing::inodeOrder;
using testing::kChildSkip;
using testing::listingOrder;
using testing::makeBigFolder;
using testing::onFileSystem;

// What the callback saw: every path, and per thread the direct files of big.
struct Seen {
  std::mutex mutex;
  std::string prefix;  // "<big>/"
  std::vector<std::string> all;
  std::map<std::thread::id, std::vector<std::string>> files;
  std::function<void(const std::string& name)> onFile;  // called once per direct file, first
};

int record(void*, const char* path, void* context) {
  auto& seen = *static_cast<Seen*>(context);
  std::function<void(const std::string&)> hook;
  std::string name;
  {
    std::lock_guard lock(seen.mutex);
    seen.all.emplace_back(path);
    const std::string p(path);
    if (p.rfind(seen.prefix, 0) == 0 && p.find('/', seen.prefix.size()) == std::string::npos &&
        p[seen.prefix.size()] == 'f') {
      name = p.substr(seen.prefix.size());
      seen.files[std::this_thread::get_id()].push_back(name);
      hook = std::exchange(seen.onFile, nullptr);
    }
  }
  if (hook) hook(name);
  return 0;
}

std::string describe(const std::vector<std::string>& names) {
  std::string text;
  for (std::size_t i = 0; i < names.size() && i < 6; ++i) text += names[i] + " ";
  return text + "...";
}

// How often a sequence of names goes down in inode number.
std::size_t descents(const std::vector<std::string>& names, const BigFolder& big) {
  std::size_t n = 0;
  for (std::size_t i = 1; i < names.size(); ++i) n += big.files.at(names[i]) < big.files.at(names[i - 1]);
  return n;
}

struct OrderCase {
  const char* name;
  Fs fs;
  std::size_t files;
  bool inodeOrder;  // expected: inode order; otherwise the listing's
};
void PrintTo(const OrderCase& c, std::ostream* out) { *out << c.name; }

class RemovalOrder : public ::testing::TestWithParam<OrderCase> {};

// The whole folder goes, and its files in the expected order. The listing
// is checked to differ from inode order first: else the order seen would
// tell nothing.
TEST_P(RemovalOrder, RemovesAFolderInTheOrderItsFileSystemWants) {
  const OrderCase c = GetParam();
  ChildOutcome out = onFileSystem(c.fs, [&](const std::string& root, std::string& report) {
    BigFolder big;
    if (!makeBigFolder(root, c.files, 10, big)) {
      report = "cannot make the folder: " + std::string(std::strerror(errno));
      return 1;
    }
    const std::vector<std::string> listing = listingOrder(big);
    const std::vector<std::string> sorted = inodeOrder(big);
    if (listing == sorted) {
      report = "the listing is already in inode order here";
      return kChildSkip;
    }
    Seen seen;
    seen.prefix = big.path + "/";
    RemoveOptions options;
    options.callback = record;
    options.context = &seen;
    const RemoveResult r = removeTree(big.path, options);
    if (!r.complete() || r.removed != big.items) {
      report += "removed " + std::to_string(r.removed) + " of " + std::to_string(big.items) + ", failed " +
                std::to_string(r.failed) + " (" + r.firstFailedPath + "); ";
    }
    if (::access(big.path.c_str(), F_OK) == 0) report += "the folder is still there; ";
    const std::vector<std::string> got = seen.files.empty() ? std::vector<std::string>() : seen.files.begin()->second;
    const std::vector<std::string>& want = c.inodeOrder ? sorted : listing;
    if (got != want) {
      report += std::string("not in ") + (c.inodeOrder ? "inode" : "listing") + " order: " + describe(got) +
                " against " + describe(want);
    }
    return report.empty() ? 0 : 1;
  });
  if (out.code == kChildSkip) GTEST_SKIP() << out.message;
  EXPECT_EQ(out.code, 0) << out.message;
}

INSTANTIATE_TEST_SUITE_P(
    FileSystems, RemovalOrder,
    ::testing::Values(OrderCase{"ext4_large_folder_in_inode_order", Fs::Ext4, 3000, true},
                      OrderCase{"ext4_small_folder_in_listing_order", Fs::Ext4, 1500, false},
                      OrderCase{"tmpfs_large_folder_in_listing_order", Fs::Tmpfs, 3000, false}),
    [](const ::testing::TestParamInfo<OrderCase>& info) { return std::string(info.param.name); });

// A folder larger than the window is held and sorted a window at a time:
// each window rises in inode number, so the files go down in it at most
// once per window after the first, and at least once (one sort of the
// whole folder would never go down), and every one of them goes.
TEST(RemovalOrderOnExt4, ALargeFolderGoesOneSortedWindowAtATime) {
  constexpr std::size_t kFiles = 3000;
  constexpr std::size_t kWindow = 1000;
  ChildOutcome out = onFileSystem(Fs::Ext4, [&](const std::string& root, std::string& report) {
    BigFolder big;
    if (!makeBigFolder(root, kFiles, 10, big)) {
      report = "cannot make the folder: " + std::string(std::strerror(errno));
      return 1;
    }
    if (listingOrder(big) == inodeOrder(big)) {
      report = "the listing is already in inode order here";
      return kChildSkip;
    }
    Seen seen;
    seen.prefix = big.path + "/";
    RemoveOptions options;
    options.callback = record;
    options.context = &seen;
    options.inodeOrderWindow = kWindow;
    const RemoveResult r = removeTree(big.path, options);
    if (!r.complete() || r.removed != big.items) {
      report += "removed " + std::to_string(r.removed) + " of " + std::to_string(big.items) + "; ";
    }
    const std::vector<std::string> got = seen.files.empty() ? std::vector<std::string>() : seen.files.begin()->second;
    if (got.size() != kFiles) report += "saw " + std::to_string(got.size()) + " files go; ";
    const std::size_t down = descents(got, big);
    const std::size_t windows = (kFiles + 10 + kWindow - 1) / kWindow;
    if (down == 0 || down >= windows) {
      report += "went down " + std::to_string(down) + " times for " + std::to_string(windows) + " windows";
    }
    return report.empty() ? 0 : 1;
  });
  if (out.code == kChildSkip) GTEST_SKIP() << out.message;
  EXPECT_EQ(out.code, 0) << out.message;
}

// Entries that go, or turn into folders, while a large ext4 folder is being
// removed in inode order: the ones gone are no failure, the folder swapped
// in goes with its contents, and the rest keeps the order.
TEST(RemovalOrderOnExt4, ToleratesEntriesThatVanishOrBecomeFoldersMidway) {
  ChildOutcome out = onFileSystem(Fs::Ext4, [](const std::string& root, std::string& report) {
    BigFolder big;
    if (!makeBigFolder(root, 3000, 10, big)) {
      report = "cannot make the folder";
      return 1;
    }
    const std::vector<std::string> sorted = inodeOrder(big);
    // Once the first file is gone: the last hundred in inode order vanish,
    // one subfolder goes whole, and one later file becomes a folder with a
    // file in it.
    std::vector<std::string> vanished(sorted.end() - 100, sorted.end());
    const std::string flipped = sorted[sorted.size() / 2];
    std::size_t gone = 0;
    Seen seen;
    seen.prefix = big.path + "/";
    seen.onFile = [&](const std::string&) {
      for (const std::string& name : vanished) gone += ::unlink((big.path + "/" + name).c_str()) == 0;
      const RemoveResult sub = removeTree(big.path + "/s0");
      gone += sub.removed;
      const std::string f = big.path + "/" + flipped;
      if (::unlink(f.c_str()) == 0 && ::mkdir(f.c_str(), 0755) == 0 && testing::writeFile(f + "/inner", "x")) {
        ++gone;
      }
    };
    RemoveOptions options;
    options.callback = record;
    options.context = &seen;
    const RemoveResult r = removeTree(big.path, options);
    // The flipped name comes back as a folder and its file: two items for
    // the one file counted gone.
    const std::uint64_t expected = big.items - gone + 2;
    if (gone != 100 + 4 + 1) report += "the mid-way changes did not all happen; ";
    if (!r.complete() || r.removed != expected) {
      report += "removed " + std::to_string(r.removed) + " of " + std::to_string(expected) + ", failed " +
                std::to_string(r.failed) + " (" + r.firstFailedPath + ", errno " + std::to_string(r.firstError) +
                "); ";
    }
    if (::access(big.path.c_str(), F_OK) == 0) report += "the folder is still there; ";
    if (std::find(seen.all.begin(), seen.all.end(), big.path + "/" + flipped + "/inner") == seen.all.end()) {
      report += "the folder swapped in was not emptied; ";
    }
    std::vector<std::string> want;
    for (const std::string& name : sorted) {
      if (name != flipped && std::find(vanished.begin(), vanished.end(), name) == vanished.end()) {
        want.push_back(name);
      }
    }
    // The name turned folder goes after the files, as the subfolders do.
    want.push_back(flipped);
    const std::vector<std::string> got = seen.files.empty() ? std::vector<std::string>() : seen.files.begin()->second;
    if (got != want) report += "not in inode order: " + describe(got) + " against " + describe(want);
    return report.empty() ? 0 : 1;
  });
  if (out.code == kChildSkip) GTEST_SKIP() << out.message;
  EXPECT_EQ(out.code, 0) << out.message;
}

// Split across threads, a large folder's names go out in shares of
// neighbouring inodes: each thread's files run up in inode number but for a
// few breaks where it takes a new share. The listing breaks that order at
// about every other name.
TEST(RemovalOrderOnExt4, ThreadsTakeTheirSharesInInodeOrder) {
  ChildOutcome out = onFileSystem(Fs::Ext4, [](const std::string& root, std::string& report) {
    constexpr std::size_t kFiles = 6000;
    BigFolder big;
    if (!makeBigFolder(root, kFiles, 10, big)) {
      report = "cannot make the folder";
      return 1;
    }
    const std::size_t listingBreaks = descents(listingOrder(big), big);
    if (listingBreaks < kFiles / 10) {
      report = "the listing is close to inode order here (" + std::to_string(listingBreaks) + " breaks)";
      return kChildSkip;
    }
    Seen seen;
    seen.prefix = big.path + "/";
    RemoveOptions options;
    options.callback = record;
    options.context = &seen;
    UniqueFd rootFd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    RemoveResult r;
    {
      ParallelRemoval removal(4, options);
      removal.submit(std::make_shared<const UniqueFd>(std::move(rootFd)), "big", big.path);
      r = removal.drain();
    }
    if (!r.complete() || r.removed != big.items) {
      report += "removed " + std::to_string(r.removed) + " of " + std::to_string(big.items) + "; ";
    }
    if (::access(big.path.c_str(), F_OK) == 0) report += "the folder is still there; ";
    std::size_t breaks = 0;
    std::size_t files = 0;
    for (const auto& [thread, names] : seen.files) {
      breaks += descents(names, big);
      files += names.size();
    }
    if (files != kFiles) report += "the callback saw " + std::to_string(files) + " files; ";
    if (breaks > kFiles / 100) {
      report += std::to_string(breaks) + " breaks of inode order over " + std::to_string(seen.files.size()) +
                " threads (the listing has " + std::to_string(listingBreaks) + ")";
    }
    return report.empty() ? 0 : 1;
  });
  if (out.code == kChildSkip) GTEST_SKIP() << out.message;
  EXPECT_EQ(out.code, 0) << out.message;
}

}  // namespace
}  // namespace vfhost
