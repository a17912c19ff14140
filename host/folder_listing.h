// SPDX-License-Identifier: MIT
#pragma once

// One folder's entries as a walk takes them: in the file system's own order
// while the folder is small or the file system gains nothing from another,
// in inode order once the folder is large on a file system whose inodes sit
// in a table (ext2/3/4), where touching them in that order writes the inode
// table and bitmaps in sequence rather than at random. The rule for when
// inode order helps lives here, for the listing and the removal alike.
// Failure rule: nothing throws (but std::bad_alloc); a folder that cannot be
// opened or read ends the listing early with the errno in error(); what was
// read before a failure is still given.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "host/export.h"
#include "host/unique_fd.h"

namespace vfhost {

// From this many entries on, a folder on a file system where inode order
// helps is taken in inode order (bench/removal.py --order: unlinking in
// inode order took 0.94 of the time at 2,000 names, 0.66 at 200,000; on
// tmpfs it is no faster, 1.14 at 200,000).
inline constexpr std::size_t kInodeOrderFrom = 2000;

// The buffer a folder's entries are read into, for the listing and the
// removal's walker alike.
inline constexpr std::size_t kListingBufferSize = 32 * 1024;

// True for "." and "..", which a folder read gives and no walk takes.
[[nodiscard]] inline bool isDotOrDotDot(const char* name) {
  return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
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

// Lists one folder, "." and ".." left out. Memory: the names of one folder
// while it is taken in inode order, else no more than kInodeOrderFrom names
// read ahead. A listing belongs to one thread at a time.
class VF_EXPORT FolderListing {
 public:
  // Lists the folder open at folderFd (any descriptor of it, O_PATH
  // included): the listing reads through a descriptor of its own, opened as
  // "." of folderFd, so nothing is looked up by path and folderFd stays the
  // caller's. On failure error() says why and next() gives nothing.
  explicit FolderListing(int folderFd);
  ~FolderListing();
  FolderListing(const FolderListing&) = delete;
  FolderListing& operator=(const FolderListing&) = delete;

  // The next entry; false at the end, or when a read failed (error() then
  // is non-zero). An entry read early may be gone by the time it is given,
  // and one made while the listing runs may or may not be given; none is
  // given twice.
  [[nodiscard]] bool next(ListedEntry& entry);

  // The errno of the open or read that failed; 0 while none did.
  [[nodiscard]] int error() const { return error_; }

  // True once the listing gives the entries in inode order.
  [[nodiscard]] bool inInodeOrder() const { return sorted_; }

 private:
  struct Held {
    ino64_t ino;
    unsigned char type;
    std::size_t nameAt;  // in names_
  };

  // Reads one more batch into the buffer; false at the end or on failure.
  bool fill();
  // The next entry of the buffer, "." and ".." skipped; false when empty.
  bool fromBuffer(ListedEntry& entry);
  // Reads ahead up to the threshold, and on past it the whole folder, sorted.
  void gather();

  UniqueFd fd_;
  int error_ = 0;
  bool helps_ = false;
  bool gathered_ = false;
  bool sorted_ = false;
  bool atEnd_ = false;
  std::unique_ptr<char[]> buffer_;
  std::size_t bufferLength_ = 0;
  std::size_t bufferAt_ = 0;
  std::string names_;  // the held entries' names, each NUL-terminated
  std::vector<Held> held_;
  std::size_t heldAt_ = 0;
};

}  // namespace vfhost
