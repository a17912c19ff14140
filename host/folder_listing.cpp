// SPDX-License-Identifier: MIT
#include "host/folder_listing.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

namespace vfhost {
namespace {

// Reads a folder in batches of raw kernel records and hands them out one at a time. The first call
// of next() settles the way for good: on an ext file system gather() drains the folder into held
// records, sorts them if there are enough, and later calls step through those; elsewhere next()
// takes its entries straight from the buffer. Both ways pull records through fromBuffer(), which
// calls fill() when the buffer runs out.
constexpr long kExtMagic = 0xEF53;  // ext2, ext3 and ext4 alike

}  // namespace

bool inodeOrderHelps(int fd) {
  struct statfs sf;
  return ::fstatfs(fd, &sf) == 0 && static_cast<long>(sf.f_type) == kExtMagic;
}

FolderListing::FolderListing(int folderFd)
    : fd_(::openat(folderFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
  if (!fd_) {
    error_ = errno;
    atEnd_ = true;
    return;
  }
  buffer_.reset(new (std::nothrow) char[kListingBufferSize]);
  if (!buffer_) {
    error_ = ENOMEM;
    atEnd_ = true;
    return;
  }
  helps_ = inodeOrderHelps(fd_.get());
}

FolderListing::~FolderListing() = default;

bool FolderListing::fill() {
  if (atEnd_) return false;
  for (;;) {
    const ssize_t n = ::getdents64(fd_.get(), buffer_.get(), kListingBufferSize);
    if (n > 0) {
      bufferLength_ = static_cast<std::size_t>(n);
      bufferAt_ = 0;
      return true;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) error_ = errno;
    atEnd_ = true;
    return false;
  }
}

bool FolderListing::fromBuffer(ListedEntry& entry) {
  for (;;) {
    while (bufferAt_ < bufferLength_) {
      const auto* d = reinterpret_cast<const struct dirent64*>(buffer_.get() + bufferAt_);
      // The record is stepped over before it is judged, so skipping a dot entry cannot loop on it.
      bufferAt_ += d->d_reclen;
      if (isDotOrDotDot(d->d_name)) continue;
      entry.name = d->d_name;
      entry.type = d->d_type;
      entry.ino = d->d_ino;
      return true;
    }
    if (!fill()) return false;
  }
}

void FolderListing::gather() {
  gathered_ = true;
  if (!helps_) return;
  // A small folder is read whole, so that it is known to be small; past
  // the threshold the rest follows, to be sorted.
  ListedEntry e;
  while (fromBuffer(e)) {
    // The name is held as an offset, since names_ may move as it grows: after "ab" and its NUL the
    // next name starts at 3.
    held_.push_back({e.ino, e.type, names_.size()});
    names_.append(e.name);
    names_.push_back('\0');
  }
  if (held_.size() >= kInodeOrderFrom) {
    std::sort(held_.begin(), held_.end(), [](const Held& a, const Held& b) { return a.ino < b.ino; });
    sorted_ = true;
  }
  buffer_.reset();  // not read again
}

bool FolderListing::next(ListedEntry& entry) {
  if (!gathered_) gather();
  if (!helps_) return fromBuffer(entry);
  if (heldAt_ == held_.size()) return false;
  const Held& h = held_[heldAt_++];
  entry.name = std::string_view(names_.data() + h.nameAt);
  entry.type = h.type;
  entry.ino = h.ino;
  return true;
}

}  // namespace vfhost
