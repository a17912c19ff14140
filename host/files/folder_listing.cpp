// SPDX-License-Identifier: MIT
#include "host/files/folder_listing.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <new>

namespace vfhost {
namespace {

constexpr long kExtMagic = 0xEF53;  // ext2, ext3 and ext4 alike

}  // namespace

bool inodeOrderHelps(int fd) {
  struct statfs sf;
  return ::fstatfs(fd, &sf) == 0 && static_cast<long>(sf.f_type) == kExtMagic;
}

FolderListing::FolderListing() : windowNames_(kInodeOrderWindow), windowBytes_(kInodeOrderWindowBytes) {
  atEnd_ = true;
}

FolderListing::FolderListing(int folderFd, ListingOptions options) : FolderListing() {
  (void)start(folderFd, options);
}

bool FolderListing::start(int folderFd, ListingOptions options) {
  windowNames_ = std::max<std::size_t>(options.windowNames, 1);
  windowBytes_ = std::max<std::size_t>(options.windowBytes, 1);
  error_ = 0;
  windowed_ = reserved_ = sorted_ = false;
  atEnd_ = true;
  bufferLength_ = bufferAt_ = 0;
  names_.clear();
  held_.clear();
  heldAt_ = heldPeak_ = 0;
  fd_.reset();
  if (options.readsGivenDescriptor) {
    readFd_ = folderFd;
  } else {
    fd_.reset(::openat(folderFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd_) {
      error_ = errno;
      return false;
    }
    readFd_ = fd_.get();
  }
  if (!buffer_) buffer_.reset(new (std::nothrow) char[kListingBufferSize]);
  if (!buffer_) {
    error_ = ENOMEM;
    return false;
  }
  atEnd_ = false;
  helps_ = options.inodeOrderHelps < 0 ? inodeOrderHelps(readFd_) : options.inodeOrderHelps != 0;
  return true;
}

FolderListing::~FolderListing() = default;

bool FolderListing::fill() {
  if (atEnd_) return false;
  for (;;) {
    const ssize_t n = ::getdents64(readFd_, buffer_.get(), kListingBufferSize);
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

const struct dirent64* FolderListing::peek() {
  for (;;) {
    while (bufferAt_ < bufferLength_) {
      const auto* d = reinterpret_cast<const struct dirent64*>(buffer_.get() + bufferAt_);
      if (!isDotOrDotDot(d->d_name)) return d;
      bufferAt_ += d->d_reclen;
    }
    if (!fill()) return nullptr;
  }
}

void FolderListing::readWindow() {
  const bool first = !windowed_;
  windowed_ = true;
  held_.clear();
  names_.clear();
  heldAt_ = 0;
  try {
    while (held_.size() < windowNames_) {
      const struct dirent64* d = peek();
      if (d == nullptr) break;
      const std::size_t length = listedNameLength(d) + 1;
      // An entry that does not fit starts the next window; one alone always
      // fits.
      if (!held_.empty() && names_.size() + length > windowBytes_) break;
      if (!reserved_ && held_.size() + 1 == kInodeOrderFrom) {
        // Large: the whole window's room at once, so that growing it never
        // holds two copies.
        names_.reserve(std::max(windowBytes_, names_.size() + length));
        held_.reserve(windowNames_);
        reserved_ = true;
      }
      // The name first: a failed push leaves it unheld, not a held entry
      // without its name.
      const std::size_t at = names_.size();
      names_.append(d->d_name, length);
      held_.push_back({d->d_ino, static_cast<std::uint32_t>(at), d->d_type,
                       static_cast<std::uint16_t>(length - 1)});
      bufferAt_ += d->d_reclen;
    }
  } catch (const std::bad_alloc&) {
    // What is held is still given; the rest of the folder is not.
    error_ = ENOMEM;
    atEnd_ = true;
  }
  heldPeak_ = std::max(heldPeak_, held_.size());
  // A small folder, read whole, keeps the file system's order.
  if (first && atEnd_ && held_.size() < kInodeOrderFrom) return;
  std::sort(held_.begin(), held_.end(), [](const Held& a, const Held& b) { return a.ino < b.ino; });
  sorted_ = true;
}

bool FolderListing::nextInInodeOrder(ListedEntry& entry) {
  if (heldAt_ == held_.size()) {
    if (atEnd_) return false;
    readWindow();
    if (held_.empty()) return false;
  }
  const Held& h = held_[heldAt_++];
  entry.name = std::string_view(names_.data() + h.nameAt, h.nameLength);
  entry.type = h.type;
  entry.ino = h.ino;
  return true;
}

}  // namespace vfhost
