// SPDX-License-Identifier: MIT
#pragma once

// One folder's entries as a walk takes them: in the file system's own order
// while the folder is small or the file system gains nothing from another,
// in inode order once the folder is large on a file system whose inodes sit
// in a table (ext2/3/4), where touching them in that order writes the inode
// table and bitmaps in sequence rather than at random. A large folder is
// sorted one window at a time (a bounded run of its names, read on when it
// is used up), so that its size never sets the listing's memory. The rule
// for when inode order helps lives here, for the listing and the removal
// alike.
// Failure rule: nothing throws; a folder that cannot be opened or read, or
// a window that cannot be had (ENOMEM), ends the listing early with the
// errno in error(); what was read before a failure is still given.

#include <dirent.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "host/base/export.h"
#include "host/base/unique_fd.h"

namespace vfhost {

// From this many entries on, a folder on a file system where inode order
// helps is taken in inode order (bench/removal.py --order: unlinking in
// inode order took 0.94 of the time at 2,000 names, 0.66 at 200,000; on
// tmpfs it is no faster, 1.14 at 200,000).
inline constexpr std::size_t kInodeOrderFrom = 2000;

// A large folder is sorted in windows of at most this many names and this
// many bytes of them: the listing's memory is a window's, about 10 MiB at
// the most, whatever the folder holds (a whole folder of 2,000,000 names
// had taken 130 MiB). 200,000 short names still fit in one; smaller windows
// kept less of the gain (bench/results/2027-01-04-bounded-listing.md).
inline constexpr std::size_t kInodeOrderWindow = 262144;
inline constexpr std::size_t kInodeOrderWindowBytes = 6u << 20;

// The buffer a folder's entries are read into, for the listing and the
// removal's walker alike.
inline constexpr std::size_t kListingBufferSize = 32 * 1024;

// True for "." and "..", which a folder read gives and no walk takes.
[[nodiscard]] inline bool isDotOrDotDot(const char* name) {
  return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

// The length of the name in a record that getdents64 gave, without a scan
// of the whole name: the kernel rounds each record (the header, the name
// and its NUL) up to 8 bytes, so the NUL lies in the record's last 8 bytes
// and only those are looked at.
[[nodiscard]] inline std::size_t listedNameLength(const struct dirent64* d) {
  const std::size_t room = d->d_reclen - offsetof(struct dirent64, d_name);
  std::size_t at = room > 8 ? room - 8 : 0;
  while (d->d_name[at] != '\0') ++at;
  return at;
}

// True when the file system holding the open descriptor fd (O_PATH will do)
// is one where large folders go faster in inode order; false also when it
// cannot be told. Any thread.
[[nodiscard]] VF_EXPORT bool inodeOrderHelps(int fd);

struct ListedEntry {
  std::string_view name;  // valid until the next call of next()
  unsigned char type = 0;  // DT_* as the file system gives it, DT_UNKNOWN included
  ino64_t ino = 0;
};

struct ListingOptions {
  // Read folderFd itself (a descriptor opened for reading, at its start,
  // that nothing else reads while the listing runs) instead of one of the
  // listing's own: no descriptor more is held.
  bool readsGivenDescriptor = false;
  // Whether inode order helps on the folder's file system, when the caller
  // knows; unset, the listing asks (inodeOrderHelps).
  int inodeOrderHelps = -1;  // -1 unknown, 0 no, 1 yes
  // The window's bounds; the defaults but for tests and the benchmark.
  std::size_t windowNames = kInodeOrderWindow;
  std::size_t windowBytes = kInodeOrderWindowBytes;
};

// Lists one folder, "." and ".." left out. Memory: the read buffer and, on
// a file system where inode order helps, one window of names; no more
// elsewhere. One listing may list folder after folder (start), keeping its
// buffer and window room, so that a walk pays for them once. A listing
// belongs to one thread at a time.
class VF_EXPORT FolderListing {
 public:
  // Lists nothing until start().
  FolderListing();
  // Lists the folder open at folderFd, as start().
  explicit FolderListing(int folderFd, ListingOptions options = {});
  ~FolderListing();
  FolderListing(const FolderListing&) = delete;
  FolderListing& operator=(const FolderListing&) = delete;

  // Lists the folder open at folderFd (any descriptor of it, O_PATH
  // included) from its start, dropping what is left of the folder before:
  // the listing reads through a descriptor of its own, opened as "." of
  // folderFd, so nothing is looked up by path and folderFd stays the
  // caller's. False when the folder cannot be opened or the buffer cannot
  // be had; error() then says why and next() gives nothing.
  bool start(int folderFd, ListingOptions options = {});

  // The next entry; false at the end, or when a read failed (error() then
  // is non-zero). An entry read early may be gone by the time it is given,
  // and one made while the listing runs may or may not be given; none is
  // given twice. In inode order, each window is sorted on its own: the
  // order rises within a window and starts again at the next.
  [[nodiscard]] bool next(ListedEntry& entry) {
    if (helps_) return nextInInodeOrder(entry);
    // In the file system's order, entries are given from the buffer here,
    // so that a walk pays no call per entry, only one per batch read.
    do {
      while (bufferAt_ < bufferLength_) {
        const auto* d = reinterpret_cast<const struct dirent64*>(buffer_.get() + bufferAt_);
        bufferAt_ += d->d_reclen;
        if (isDotOrDotDot(d->d_name)) continue;
        entry.name = std::string_view(d->d_name, listedNameLength(d));
        entry.type = d->d_type;
        entry.ino = d->d_ino;
        return true;
      }
    } while (fill());
    return false;
  }

  // The errno of the open, read or window that failed; 0 while none did.
  [[nodiscard]] int error() const { return error_; }

  // True once the listing gives the entries in inode order.
  [[nodiscard]] bool inInodeOrder() const { return sorted_; }

  // The most names the listing held at once. For tests and the benchmark.
  [[nodiscard]] std::size_t heldPeakForTesting() const { return heldPeak_; }

 private:
  struct Held {
    ino64_t ino;
    std::uint32_t nameAt;  // in names_
    unsigned char type;
    std::uint16_t nameLength;  // in the padding: no name is longer than 255
  };
  static_assert(sizeof(Held) == 16, "a held name's length costs no memory");

  // next() where inode order helps: from the held window.
  bool nextInInodeOrder(ListedEntry& entry);
  // Reads one more batch into the buffer; false at the end or on failure.
  bool fill();
  // The buffer's next entry, "." and ".." skipped, left in the buffer; null
  // at the end or on failure.
  const struct dirent64* peek();
  // Reads the next window of names, sorted when the folder is large.
  void readWindow();

  UniqueFd fd_;
  int readFd_ = -1;  // fd_'s or the caller's
  int error_ = 0;
  bool helps_ = false;
  bool windowed_ = false;  // a window was read
  bool reserved_ = false;  // the window's room is had
  bool sorted_ = false;
  bool atEnd_ = false;
  std::size_t windowNames_;
  std::size_t windowBytes_;
  std::unique_ptr<char[]> buffer_;
  std::size_t bufferLength_ = 0;
  std::size_t bufferAt_ = 0;
  std::string names_;  // the window's names, each NUL-terminated
  std::vector<Held> held_;
  std::size_t heldAt_ = 0;
  std::size_t heldPeak_ = 0;
};

}  // namespace vfhost
