// SPDX-License-Identifier: MIT
// The removal's order on real file systems: a large folder on ext4 goes in
// inode order, a small one and any on tmpfs in listing order. The order is
// observed through the status callback, which is called after each unlink.
#include <dirent.h>
#include <fcntl.h>
#include <linux/loop.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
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

#include "host/parallel_removal.h"
#include "host/remove_tree.h"
#include "host/test_dir.h"
#include "host/unique_fd.h"

extern char** environ;

namespace vfhost {
namespace {

using testing::ChildOutcome;
using testing::kChildSkip;

// Runs a program, its output discarded; true when it exits 0.
bool runQuietly(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int err = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  return err == 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Mounts a fresh ext4 image (made in scratch) on mountPoint, through a loop
// device that detaches itself once the mount goes with the child's mount
// namespace. kChildSkip with the reason when there is no mkfs.ext4 or no
// loop device; 0 when mounted.
int mountExt4(const std::string& scratch, const std::string& mountPoint, std::string& report) {
  const std::string image = scratch + "/ext4.img";
  {
    UniqueFd file(::open(image.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    if (!file || ::ftruncate(file.get(), 64 << 20) != 0) {
      report = "cannot make the image: " + std::string(std::strerror(errno));
      return 1;
    }
  }
  // Inodes to spare for the largest folder below (the default ratio gives
  // 4,096 on 64 MiB).
  if (!runQuietly({"mkfs.ext4", "-q", "-F", "-N", "16384", image})) {
    report = "mkfs.ext4 is not installed or failed (scripts/deps.sh test installs e2fsprogs)";
    return kChildSkip;
  }
  UniqueFd control(::open("/dev/loop-control", O_RDWR | O_CLOEXEC));
  UniqueFd backing(::open(image.c_str(), O_RDWR | O_CLOEXEC));
  std::string device;
  UniqueFd loop;  // held until mounted: the device detaches with its last holder
  // Tests running side by side may be handed the same free device: the one
  // that attaches second is told EBUSY and asks again.
  for (int tries = 0;; ++tries) {
    const int number = control ? ::ioctl(control.get(), LOOP_CTL_GET_FREE) : -1;
    if (number < 0) {
      report = "no loop devices: " + std::string(std::strerror(errno));
      return kChildSkip;
    }
    device = "/dev/loop" + std::to_string(number);
    loop = UniqueFd(::open(device.c_str(), O_RDWR | O_CLOEXEC));
    if (!loop || !backing) {
      report = "no loop device node " + device + ": " + std::strerror(errno);
      return kChildSkip;
    }
    loop_config config{};
    config.fd = static_cast<__u32>(backing.get());
    config.info.lo_flags = LO_FLAGS_AUTOCLEAR;
    if (::ioctl(loop.get(), LOOP_CONFIGURE, &config) == 0) break;
    if (errno != EBUSY || tries == 16) {
      report = "cannot attach " + device + ": " + std::strerror(errno);
      return kChildSkip;
    }
  }
  if (::mount(device.c_str(), mountPoint.c_str(), "ext4", 0, nullptr) != 0) {
    report = "cannot mount the ext4 image: " + std::string(std::strerror(errno));
    return 1;
  }
  return 0;
}

enum class Fs { Ext4, Tmpfs };

// Runs body in a private mount namespace with a fresh file system of the
// kind on a folder of its own; skips, with the reason, where that cannot be.
ChildOutcome onFileSystem(Fs fs, const std::function<int(const std::string& root, std::string&)>& body) {
  if (::geteuid() != 0) return {kChildSkip, "needs root for loop and tmpfs mounts"};
  testing::TestDir scratch;
  const std::string root = scratch / "mnt";
  if (::mkdir(root.c_str(), 0700) != 0) return {1, "mkdir failed"};
  return testing::runInPrivateMountNamespace([&](std::string& report) {
    if (fs == Fs::Ext4) {
      const int code = mountExt4(scratch.path(), root, report);
      if (code != 0) return code;
    } else if (::mount("tmpfs", root.c_str(), "tmpfs", 0, "size=64m") != 0) {
      report = "no tmpfs: " + std::string(std::strerror(errno));
      return kChildSkip;
    }
    return body(root, report);
  });
}

// A folder "big" of files f0... and a few subfolders s0... with files of
// their own; what it holds, by name, with each inode.
struct BigFolder {
  std::string path;
  std::map<std::string, ino_t> files;  // the direct non-folders
  std::size_t items = 0;               // everything removed with it, itself included
};

bool makeBigFolder(const std::string& root, std::size_t files, std::size_t subfolders, BigFolder& out) {
  out.path = root + "/big";
  if (::mkdir(out.path.c_str(), 0755) != 0) return false;
  out.items = 1;
  // Folders and files interleaved, so that the folders' inodes fall among
  // the files'.
  for (std::size_t i = 0; i < files; ++i) {
    if (subfolders != 0 && i % (files / subfolders) == 0 && i / (files / subfolders) < subfolders) {
      const std::string sub = out.path + "/s" + std::to_string(i);
      if (::mkdir(sub.c_str(), 0755) != 0) return false;
      for (int j = 0; j < 3; ++j) {
        if (!testing::writeFile(sub + "/g" + std::to_string(j), "x")) return false;
      }
      out.items += 4;
    }
    const std::string name = "f" + std::to_string(i);
    if (!testing::writeFile(out.path + "/" + name, "x")) return false;
    struct stat st;
    if (::lstat((out.path + "/" + name).c_str(), &st) != 0) return false;
    out.files[name] = st.st_ino;
    ++out.items;
  }
  return true;
}

// The direct non-folders of big in the order a listing gives them.
std::vector<std::string> listingOrder(const BigFolder& big) {
  std::vector<std::string> names;
  DIR* dir = ::opendir(big.path.c_str());
  if (dir == nullptr) return names;
  while (dirent* d = ::readdir(dir)) {
    if (big.files.count(d->d_name) != 0) names.emplace_back(d->d_name);
  }
  ::closedir(dir);
  return names;
}

std::vector<std::string> inodeOrder(const BigFolder& big) {
  std::vector<std::string> names;
  for (const auto& [name, ino] : big.files) names.push_back(name);
  std::sort(names.begin(), names.end(),
            [&](const std::string& a, const std::string& b) { return big.files.at(a) < big.files.at(b); });
  return names;
}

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
