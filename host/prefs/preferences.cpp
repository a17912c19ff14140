// SPDX-License-Identifier: MIT
#include "host/prefs/preferences.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "host/files/file_ops.h"
#include "host/base/path.h"
#include "host/system/places.h"
#include "host/base/unique_fd.h"

namespace vfhost::prefs {
namespace {

using Dictionary = plist::Value::Dictionary;

// Temporary files carry a "~", which no domain name may hold, so the prefix
// of one domain's temporary files can never match another domain's files.
constexpr std::string_view kTempInfix = ".plist~tmp-";
constexpr int kMaxAsideFiles = 10000;

// Only these characters, and no leading dot: a domain must never name a path.
bool validDomain(std::string_view domain) {
  if (domain.empty() || domain.front() == '.') return false;
  for (char c : domain) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '.' || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// TooLarge: over plist::kMaxFileSize, which counts as unparseable without
// being read; Failed: could not be read (memory included), never taken for
// corrupt.
enum class ReadStatus { Missing, Failed, TooLarge, Read };

ReadStatus statusOf(const FileRead& read) {
  switch (read.error) {
    case 0: return ReadStatus::Read;
    case ENOENT: return ReadStatus::Missing;
    case EFBIG: return ReadStatus::TooLarge;
    default: return ReadStatus::Failed;
  }
}

// Only a regular file is read, and a FIFO put in the file's place cannot
// hang us (see readWholeFile). A file that grows past the cap while read is
// as large.
ReadStatus readFile(const std::string& path, std::string& bytes, int* error = nullptr) {
  FileRead read = readWholeFile(path, plist::kMaxFileSize);
  bytes = std::move(read.bytes);
  if (error != nullptr) *error = read.error;
  return statusOf(read);
}

// What a failure tells its caller: where it failed and the system's reason.
StoreFailure failureAt(std::string path, int error) {
  return StoreFailure{std::move(path), error, error == 0 ? std::string() : std::strerror(error)};
}

StoreFailure failureAt(std::string path, int error, std::string reason) {
  return StoreFailure{std::move(path), error, std::move(reason)};
}

// A file over the cap counts as unparseable, never as one the system failed to give.
StoreFailure tooLarge(std::string path) {
  return failureAt(std::move(path), EFBIG, "over 16 MiB, the most a domain file may hold");
}

// What a domain file's bytes hold.
struct Parsed {
  enum Outcome { Dictionary_, Unparseable, NoMemory } outcome = Unparseable;
  Dictionary entries;
  bool duplicateKeys = false;
};

// Other writers put a key twice now and then: the last value counts, as
// other readers take it, rather than the whole domain being lost.
Parsed parseDomain(std::string_view bytes) {
  Parsed parsed;
  plist::ParseResult result = plist::parse(bytes, plist::DuplicateKeys::KeepLast);
  if (result.outOfMemory) {
    parsed.outcome = Parsed::NoMemory;
  } else if (const Dictionary* dictionary = result.value.asDictionary()) {
    parsed.outcome = Parsed::Dictionary_;
    parsed.entries = *dictionary;
    parsed.duplicateKeys = result.duplicateKeys;
  }
  return parsed;
}

std::atomic<DiagnosticHandler> diagnosticHandler{nullptr};

void reportDuplicateKeys(const std::string& path, bool rewritten) {
  DiagnosticHandler handler = diagnosticHandler.load();
  if (handler == nullptr) return;
  handler(rewritten ? "Preferences file " + path +
                          " repeats a key: the last value counts; the file is rewritten "
                          "without the repeat at the next store"
                    : "Managed preferences file " + path +
                          " repeats a key: the last value counts");
}

// Called under the lock: every writer writes its temporary file while it
// holds the lock, so any temporary file seen now was left by a killed one.
void removeStrayTempFiles(const std::string& folder, const std::string& domain) {
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return;
  std::string prefix = domain + std::string(kTempInfix);
  while (struct dirent* entry = ::readdir(dir)) {
    // Best effort: one that stays is tried again at the next store.
    if (std::string_view(entry->d_name).starts_with(prefix))
      (void)::unlinkat(::dirfd(dir), entry->d_name, 0);
  }
  (void)::closedir(dir);  // only read
}

// Never replaces an existing file: the first free one of ".bad", ".bad.1" ...
// A file system without the no-replace rename: a hard link refuses to
// replace too.
// Gives 0, or the errno of the move that failed (EEXIST when every name is taken).
int moveAside(const std::string& path) {
  for (int n = 0; n < kMaxAsideFiles; ++n) {
    std::string aside = path + ".bad" + (n == 0 ? std::string() : "." + std::to_string(n));
    const FileResult moved = moveNoReplace(path, aside, NoReplaceFallback::HardLink);
    if (moved) return 0;
    if (moved.error != EEXIST) return moved.error;
  }
  return EEXIST;
}

// How long a store waits for another writer's hold on the lock. A holder
// holds it for one re-read, merge and replace: about 0.6 s for a file at the
// 16 MiB cap here, far less for the setup domain. Past this bound the holder
// is stuck (or not a store at all), and a login must not wait on it.
constexpr std::chrono::milliseconds kDefaultLockWait{5000};
std::atomic<std::chrono::milliseconds::rep> lockWaitMs{kDefaultLockWait.count()};

// Held until destroyed; closing the descriptor lets the lock go. Polled
// without blocking, so the wait keeps its bound whatever the holder does;
// with wait false it is tried once. timedOut() tells a lock another holder
// kept from one that could not be had at all (error() then holds the errno).
//
// A delete unlinks the lock file while it holds it, so a lock had on a file
// that is no longer the one at the path guards nothing: a writer that came
// after the unlink locks the new file. Such a lock is let go and the file at
// the path opened and locked again, within the same bound.
class LockFile {
 public:
  LockFile(const std::string& path, bool wait) {
    using Clock = std::chrono::steady_clock;
    const Clock::time_point deadline =
        Clock::now() +
        std::chrono::milliseconds(wait ? lockWaitMs.load(std::memory_order_relaxed) : 0);
    // Short pauses: the lock is not fair, and a waiter that slept long
    // loses every round to writers that came later (eight processes storing
    // at once took eight times as long with pauses growing to 50 ms as with a
    // 2 ms cap). 2,500 wake-ups over a full wait cost nothing to speak of.
    std::chrono::milliseconds pause{1};
    for (;;) {
      if (!fd_) fd_.reset(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
      if (!fd_) {
        error_ = errno;
        return;
      }
      if (::flock(fd_.get(), LOCK_EX | LOCK_NB) == 0) {
        if (stillAtPath(path)) return;
        if (error_ != 0) break;
        // Unlinked by a delete: the file at the path now is the lock. No
        // pause, but the bound holds however often that happens.
        fd_.reset();
        pause = std::chrono::milliseconds(0);
      } else if (errno != EWOULDBLOCK && errno != EINTR) {
        error_ = errno;
        break;
      }
      const Clock::time_point now = Clock::now();
      if (now >= deadline) {
        timedOut_ = true;
        break;
      }
      if (pause.count() > 0) std::this_thread::sleep_for(std::min<Clock::duration>(pause, deadline - now));
      pause = std::clamp(pause * 2, std::chrono::milliseconds(1), std::chrono::milliseconds(2));
    }
    fd_.reset();
  }
  [[nodiscard]] bool held() const { return fd_.valid(); }
  [[nodiscard]] bool timedOut() const { return timedOut_; }
  [[nodiscard]] int error() const { return error_; }

  // Unlinks the lock file while it is held: a waiter that then has the lock
  // finds another file (or none) at the path and starts over. Only the file
  // held: while it is at the path no locker makes another one. Best effort.
  void unlinkHeld(const std::string& path) {
    if (held() && stillAtPath(path)) (void)::unlink(path.c_str());
  }

 private:
  // Whether the file locked is the one at the path (errors other than
  // ENOENT are kept in error_).
  bool stillAtPath(const std::string& path) {
    struct stat held {}, there {};
    if (::fstat(fd_.get(), &held) != 0) {
      error_ = errno;
      return false;
    }
    if (::lstat(path.c_str(), &there) != 0) {
      if (errno != ENOENT) error_ = errno;
      return false;
    }
    return held.st_dev == there.st_dev && held.st_ino == there.st_ino;
  }

  UniqueFd fd_;
  bool timedOut_ = false;
  int error_ = 0;
};

// What this process knows of one domain file: the contents last read, and
// the changes made here since the last successful synchronize (a null value
// is a removal).
struct DomainState {
  std::mutex mutex;
  bool loaded = false;
  Dictionary cache;
  Dictionary pending;
  // The file last read repeats a key: the next store rewrites it even with
  // nothing pending. Told once until then.
  bool needsRewrite = false;
  bool duplicatesReported = false;
  // A wait for the lock ran out: the holder is stuck, so later stores of
  // this process try once without waiting until one has the lock again.
  // A run that stores twice then waits out the bound once, not twice.
  bool lockStuck = false;
};

// Takes the domain's lock for a store or a delete, within the bound unless
// an earlier wait of this process already ran out; failure says why it was not had.
LockFile lockDomain(DomainState& state, const std::string& file, StoreFailure& failure) {
  const std::string path = file + ".lock";
  const bool waited = !state.lockStuck;
  LockFile lock(path, waited);
  if (lock.held()) state.lockStuck = false;
  if (lock.timedOut()) {
    state.lockStuck = true;
    failure = failureAt(path, ETIMEDOUT,
                        waited ? "timed out waiting for the lock (another process holds it)"
                               : "the lock is held by another process, which an earlier "
                                 "wait of this process timed out on");
  } else if (!lock.held()) {
    failure = failureAt(path, lock.error());
  }
  return lock;
}

void applyPending(Dictionary& target, const Dictionary& pending) {
  for (const auto& [key, value] : pending) {
    if (value.isNull()) {
      target.erase(key);
    } else {
      target.insert_or_assign(key, value);
    }
  }
}

void noteDuplicates(DomainState& state, const std::string& path, bool duplicates, bool rewritable) {
  if (!duplicates) return;
  state.needsRewrite = rewritable;
  if (state.duplicatesReported) return;
  state.duplicatesReported = true;
  reportDuplicateKeys(path, rewritable);
}

// Keyed by the file's path, not the domain's name, so a changed home or
// configuration folder starts from what that folder holds.
DomainState& stateFor(const std::string& path) {
  static std::mutex mapMutex;
  static auto* states = new std::map<std::string, std::unique_ptr<DomainState>>;
  std::lock_guard guard(mapMutex);
  auto& slot = (*states)[path];
  if (!slot) slot = std::make_unique<DomainState>();
  return *slot;
}

// Outside the lock a reader sees a whole file anyway; an unparseable one
// reads as empty and is left for the next writing synchronize to move aside.
bool reload(DomainState& state, const std::string& path, StoreFailure& failure) {
  std::string bytes;
  int error = 0;
  switch (readFile(path, bytes, &error)) {
    case ReadStatus::Missing:
      state.cache.clear();
      break;
    case ReadStatus::Failed:
      failure = failureAt(path, error);
      return false;
    case ReadStatus::TooLarge:
      state.cache.clear();
      break;
    case ReadStatus::Read: {
      Parsed parsed = parseDomain(bytes);
      if (parsed.outcome == Parsed::NoMemory) {
        failure = failureAt(path, ENOMEM);
        return false;
      }
      state.cache = std::move(parsed.entries);
      noteDuplicates(state, path, parsed.duplicateKeys, true);
      break;
    }
  }
  state.loaded = true;
  return true;
}

struct Location {
  std::string folder;
  std::string file;
  mode_t fileMode;
  mode_t folderMode;
  Scope scope;
  std::string domain;
};

// The managed files count only when no one but their owner may write them.
std::optional<Location> locate(const std::string& domain, Scope scope) {
  if (!validDomain(domain)) return std::nullopt;
  std::optional<std::string> folder = scope == Scope::User ? userPreferencesFolderPath()
                                                          : rootedPath("/etc/ambrel/managed");
  if (!folder) return std::nullopt;
  std::string file = joinPath(*folder, domain + ".plist");
  if (scope == Scope::User)
    return Location{std::move(*folder), std::move(file), 0600, 0700, scope, domain};
  return Location{std::move(*folder), std::move(file), 0644, 0755, scope, domain};
}

// Both apply the managed files' trust rule (defined with it, below).
// Failed fills failure (the file, or the managed walk's step, and why).
ReadStatus readCurrent(const Location& where, std::string& bytes, StoreFailure& failure);
bool placeWritable(const Location& where, StoreFailure& failure);

// Moves the file aside; false (failure filled) when it cannot be.
bool setAside(const std::string& file, StoreFailure& failure) {
  const int error = moveAside(file);
  if (error == 0) return true;
  failure = failureAt(file, error);
  return false;
}

bool storePending(DomainState& state, const Location& where, const std::string& domain,
                  StoreFailure& failure) {
  if (!placeWritable(where, failure)) return false;
  // Every missing folder on the way gets the mode whatever the umask
  // (private to the user, for the user's own domains).
  if (const FileResult made = createFolders(where.folder, where.folderMode, FolderMode::Exact); !made) {
    failure = failureAt(where.folder, made.error);
    return false;
  }
  LockFile lock = lockDomain(state, where.file, failure);
  if (!lock.held()) return false;
  removeStrayTempFiles(where.folder, domain);

  Dictionary merged;
  std::string bytes;
  switch (readCurrent(where, bytes, failure)) {
    case ReadStatus::Missing:
      break;
    case ReadStatus::Failed:
      return false;
    case ReadStatus::TooLarge:
      if (!setAside(where.file, failure)) return false;
      break;
    case ReadStatus::Read: {
      Parsed parsed = parseDomain(bytes);
      if (parsed.outcome == Parsed::NoMemory) {
        failure = failureAt(where.file, ENOMEM);
        return false;
      }
      if (parsed.outcome == Parsed::Dictionary_) {
        merged = std::move(parsed.entries);
      } else if (!setAside(where.file, failure)) {
        return false;
      }
      break;
    }
  }
  applyPending(merged, state.pending);

  const std::optional<std::string> xml = plist::toXML(plist::Value::dictionary(merged));
  // Temporary file, fsync, rename over, fsync of the folder: a reader, or a
  // writer killed at any moment, leaves the old file or the new one, whole.
  AtomicWriteOptions options;
  options.temporaryPrefix = domain + std::string(kTempInfix);
  options.requireFolderSync = true;
  // Never more than a reader reads: a larger file would be kept aside, the
  // whole domain with it, at its next read.
  if (!xml) {
    failure = failureAt(where.file, ENOMEM);  // every value was checked when it was set
    return false;
  }
  if (xml->size() > plist::kMaxFileSize) {
    failure = tooLarge(where.file);
    return false;
  }
  if (const FileResult written = writeFileAtomically(where.file, *xml, where.fileMode, options);
      !written) {
    failure = failureAt(where.file, written.error);
    return false;
  }
  state.cache = std::move(merged);
  state.pending.clear();
  state.loaded = true;
  state.needsRewrite = false;
  state.duplicatesReported = false;
  return true;
}

// Everything below runs behind these: no exception leaves the store, and
// running out of memory is a failure of the one call.
template <class Result, class Body>
Result nothrow(Result failure, Body&& body) noexcept {
  try {
    return body();
  } catch (...) {
    return failure;
  }
}

// Why one item of a managed place does not count; empty when it does.
std::string untrustedReason(unsigned mode, unsigned owner, bool folder, bool rootOwnerRequired) {
  if (folder ? !S_ISDIR(mode) : !S_ISREG(mode))
    return S_ISLNK(mode) ? "is a symbolic link" : folder ? "is not a folder" : "is not a regular file";
  if ((mode & 022) != 0) return "is writable by its group or by others";
  if (rootOwnerRequired && owner != 0)
    return "is owned by uid " + std::to_string(owner) + ", not by root";
  return {};
}

// The managed file of a domain as the trust rule finds it: the walk from the
// system root opens each step without following a link and checks it on the
// descriptor itself, so nothing can be swapped in between; the file's
// descriptor comes with a trusted outcome.
struct ManagedWalk {
  ManagedTrust trust{ManagedTrust::Failed, {}};
  UniqueFd file;
  StoreFailure failure;  // Failed and Untrusted: the step and why
};

ManagedWalk walkManaged(const std::string& domain) {
  ManagedWalk walk;
  UniqueFd fd(::open(systemRoot().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) {
    walk.failure = failureAt(systemRoot(), errno);
    walk.trust.reason = systemRoot() + ": " + walk.failure.reason;
    return walk;
  }
  // The real root however it is spelt ("/", "//", "/."): only root's files count there.
  struct stat rootStat {}, realRoot {};
  if (::fstat(fd.get(), &rootStat) != 0 || ::stat("/", &realRoot) != 0) {
    walk.failure = failureAt(systemRoot(), errno);
    walk.trust.reason = std::string("the system root: ") + walk.failure.reason;
    return walk;
  }
  const bool rootOwnerRequired =
      rootStat.st_dev == realRoot.st_dev && rootStat.st_ino == realRoot.st_ino;
  const std::string fileName = domain + ".plist";
  const char* steps[] = {"etc", "ambrel", "managed", fileName.c_str()};
  std::string path = "/etc";
  for (std::size_t i = 0; i < std::size(steps); ++i) {
    if (i > 0) path = joinPath(path, steps[i]);
    const bool folder = i + 1 < std::size(steps);
    const int flags =
        O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | (folder ? O_DIRECTORY : 0);
    UniqueFd next(::openat(fd.get(), steps[i], flags));
    struct stat st {};
    if (!next) {
      const int error = errno;
      if (error == ENOENT) {
        walk.trust.status = ManagedTrust::Missing;
        return walk;
      }
      // What stands there, only to say why it does not count.
      if ((error == ELOOP || error == ENOTDIR) &&
          ::fstatat(fd.get(), steps[i], &st, AT_SYMLINK_NOFOLLOW) == 0) {
        const std::string why = untrustedReason(st.st_mode, st.st_uid, folder, rootOwnerRequired);
        walk.failure = failureAt(rootedPath(path), 0,
                                 (why.empty() ? "is a symbolic link" : why) + "; untrusted");
        walk.trust = {ManagedTrust::Untrusted,
                      rootedPath(path) + " " + (why.empty() ? "is a symbolic link" : why)};
        return walk;
      }
      walk.failure = failureAt(rootedPath(path), error);
      walk.trust.reason = rootedPath(path) + ": " + walk.failure.reason;
      return walk;
    }
    if (::fstat(next.get(), &st) != 0) {
      walk.failure = failureAt(rootedPath(path), errno);
      walk.trust.reason = rootedPath(path) + ": " + walk.failure.reason;
      return walk;
    }
    if (std::string why = untrustedReason(st.st_mode, st.st_uid, folder, rootOwnerRequired);
        !why.empty()) {
      walk.failure = failureAt(rootedPath(path), 0, why + "; untrusted");
      walk.trust = {ManagedTrust::Untrusted, rootedPath(path) + " " + why};
      return walk;
    }
    fd = std::move(next);
  }
  walk.trust.status = ManagedTrust::Trusted;
  walk.file = std::move(fd);
  return walk;
}

// The domain file's bytes, for a store or delete under the lock and for
// readDomain. A managed file is read only through the trusted walk: one that
// does not count is never merged.
ReadStatus readCurrent(const Location& where, std::string& bytes, StoreFailure& failure) {
  if (where.scope == Scope::User) {
    int error = 0;
    const ReadStatus status = readFile(where.file, bytes, &error);
    if (status == ReadStatus::Failed) failure = failureAt(where.file, error);
    return status;
  }
  ManagedWalk walk = walkManaged(where.domain);
  switch (walk.trust.status) {
    case ManagedTrust::Missing: return ReadStatus::Missing;
    case ManagedTrust::Trusted: {
      FileRead read = readWholeFile(walk.file.get(), plist::kMaxFileSize);
      bytes = std::move(read.bytes);
      const ReadStatus status = statusOf(read);
      if (status == ReadStatus::Failed) failure = failureAt(where.file, read.error);
      return status;
    }
    case ManagedTrust::Untrusted:
    case ManagedTrust::Failed: break;
  }
  failure = std::move(walk.failure);
  return ReadStatus::Failed;
}

// Nothing is made or written in a managed place that does not count: what
// was written there would not count either.
bool placeWritable(const Location& where, StoreFailure& failure) {
  if (where.scope == Scope::User) return true;
  ManagedWalk walk = walkManaged(where.domain);
  const ManagedTrust::Status status = walk.trust.status;
  if (status == ManagedTrust::Trusted || status == ManagedTrust::Missing) return true;
  failure = std::move(walk.failure);
  return false;
}

// The managed dictionary of the domain, read afresh, or nullopt when there is
// none that counts.
std::optional<Dictionary> readManaged(const std::string& domain) {
  ManagedWalk walk = walkManaged(domain);
  if (walk.trust.status != ManagedTrust::Trusted) return std::nullopt;
  const FileRead read = readWholeFile(walk.file.get(), plist::kMaxFileSize);
  walk.file.reset();
  if (!read) return std::nullopt;
  Parsed parsed = parseDomain(read.bytes);
  if (parsed.outcome != Parsed::Dictionary_) return std::nullopt;
  if (parsed.duplicateKeys) {
    std::string path = rootedPath("/etc/ambrel/managed/" + domain + ".plist");
    DomainState& state = stateFor(path);
    std::lock_guard guard(state.mutex);
    noteDuplicates(state, path, true, false);
  }
  return std::move(parsed.entries);
}

}  // namespace

namespace detail {
bool managedItemTrusted(unsigned mode, unsigned owner, bool folder, bool rootOwnerRequired) {
  return untrustedReason(mode, owner, folder, rootOwnerRequired).empty();
}
}  // namespace detail

ManagedTrust managedTrust(const std::string& domain) {
  return nothrow(ManagedTrust{ManagedTrust::Failed, {}}, [&] {
    if (!validDomain(domain)) return ManagedTrust{ManagedTrust::Failed, "refused domain name"};
    return walkManaged(domain).trust;
  });
}

plist::Value copyValue(const std::string& key, const std::string& domain, Scope scope) {
  return nothrow(plist::Value(), [&] {
    auto where = locate(domain, scope);
    if (!where) return plist::Value();
    DomainState& state = stateFor(where->file);
    std::lock_guard guard(state.mutex);
    if (auto it = state.pending.find(key); it != state.pending.end()) return it->second;
    // A file that cannot be read reads as empty, as the failure rule has it.
    StoreFailure ignored;
    if (!state.loaded) (void)reload(state, where->file, ignored);
    if (auto it = state.cache.find(key); it != state.cache.end()) return it->second;
    return plist::Value();
  });
}

// A value that the file's form cannot carry (text that is no UTF-8, a date
// beyond its years, nesting too deep, more than the 16 MiB a file may hold)
// is refused here: kept pending, it would make every later synchronize of
// the domain fail.
void setValue(const std::string& key, const plist::Value& value, const std::string& domain,
              Scope scope) {
  if (value.isNull()) return;
  // A change that cannot be noted is lost, as the failure rule says.
  (void)nothrow(false, [&] {
    auto where = locate(domain, scope);
    if (!where) return false;
    const std::optional<std::string> xml = plist::toXML(plist::Value::dictionary({{key, value}}));
    if (!xml || xml->size() > plist::kMaxFileSize) return false;
    DomainState& state = stateFor(where->file);
    std::lock_guard guard(state.mutex);
    state.pending.insert_or_assign(key, value);
    return true;
  });
}

void removeValue(const std::string& key, const std::string& domain, Scope scope) {
  // As setValue: a removal that cannot be noted is lost.
  (void)nothrow(false, [&] {
    auto where = locate(domain, scope);
    if (!where) return false;
    DomainState& state = stateFor(where->file);
    std::lock_guard guard(state.mutex);
    state.pending.insert_or_assign(key, plist::Value());
    return true;
  });
}

namespace {
// Why a domain has no file to go to: a refused name, or no folder for the
// user's preferences (no home folder).
StoreFailure unlocated(const std::string& domain, Scope scope) {
  if (!validDomain(domain)) return failureAt(domain, EINVAL, "refused domain name");
  return failureAt(scope == Scope::User ? "the preferences folder" : rootedPath("/etc/ambrel/managed"),
                   ENOENT, "no home folder to keep preferences in");
}

void noMemory(StoreFailure& failure) noexcept {
  failure.path.clear();  // what is left of it; clear() cannot throw
  failure.reason.clear();
  failure.error = ENOMEM;
}

// What a store and a delete share: the domain located, its state locked,
// and a failure that says nothing (a throw) made into ENOMEM.
template <typename Act>
bool actOnDomain(const std::string& domain, Scope scope, StoreFailure& failure, Act&& act) {
  failure.error = 0;
  const bool done = nothrow(false, [&] {
    failure = StoreFailure{};
    auto where = locate(domain, scope);
    if (!where) {
      failure = unlocated(domain, scope);
      return false;
    }
    DomainState& state = stateFor(where->file);
    std::lock_guard guard(state.mutex);
    return act(state, *where);
  });
  if (!done && failure.error == 0 && failure.reason.empty()) noMemory(failure);
  return done;
}
}  // namespace

bool synchronize(const std::string& domain, Scope scope) {
  StoreFailure ignored;
  return synchronize(domain, scope, ignored);
}

// On failure the pending changes stay, so a later synchronize stores them.
bool synchronize(const std::string& domain, Scope scope, StoreFailure& failure) {
  return actOnDomain(domain, scope, failure, [&](DomainState& state, const Location& where) {
    if (state.pending.empty() && !state.needsRewrite) return reload(state, where.file, failure);
    return storePending(state, where, domain, failure);
  });
}

DomainContents readDomain(const std::string& domain, Scope scope) {
  return nothrow(DomainContents{DomainContents::Failed, {}, {}, {{}, ENOMEM, {}}}, [&] {
    DomainContents contents{DomainContents::Failed, {}, {}, {}};
    auto where = locate(domain, scope);
    if (!where) {
      contents.failure = unlocated(domain, scope);
      return contents;
    }
    if (scope == Scope::Managed) {
      ManagedWalk walk = walkManaged(domain);
      if (walk.trust.status == ManagedTrust::Untrusted) {
        contents.status = DomainContents::Untrusted;
        contents.reason = std::move(walk.trust.reason);
        contents.failure = std::move(walk.failure);
        return contents;
      }
    }
    std::string bytes;
    switch (readCurrent(*where, bytes, contents.failure)) {
      case ReadStatus::Missing: contents.status = DomainContents::Missing; break;
      case ReadStatus::Failed: break;
      case ReadStatus::TooLarge:
        contents.status = DomainContents::Unparseable;
        contents.failure = tooLarge(where->file);
        break;
      case ReadStatus::Read: {
        Parsed parsed = parseDomain(bytes);
        if (parsed.outcome == Parsed::NoMemory) {
          contents.failure = failureAt(where->file, ENOMEM);
          break;
        }
        if (parsed.outcome == Parsed::Unparseable) {
          contents.status = DomainContents::Unparseable;
          contents.failure = failureAt(where->file, 0, "not a property-list dictionary");
          break;
        }
        contents.status = DomainContents::Read;
        contents.entries = std::move(parsed.entries);
        break;
      }
    }
    return contents;
  });
}

bool deleteDomain(const std::string& domain, Scope scope) {
  StoreFailure ignored;
  return deleteDomain(domain, scope, ignored);
}

bool deleteDomain(const std::string& domain, Scope scope, StoreFailure& failure) {
  return actOnDomain(domain, scope, failure, [&](DomainState& state, const Location& where) {
    struct stat st {};
    if (::stat(where.folder.c_str(), &st) != 0) {
      if (errno == ENOENT) return true;
      failure = failureAt(where.folder, errno);
      return false;
    }
    if (!placeWritable(where, failure)) return false;
    LockFile lock = lockDomain(state, where.file, failure);
    if (!lock.held()) return false;
    removeStrayTempFiles(where.folder, domain);
    std::string bytes;
    switch (readCurrent(where, bytes, failure)) {
      case ReadStatus::Missing: break;
      case ReadStatus::Failed: return false;
      case ReadStatus::TooLarge:
        if (!setAside(where.file, failure)) return false;
        break;
      case ReadStatus::Read: {
        Parsed parsed = parseDomain(bytes);
        if (parsed.outcome == Parsed::NoMemory) {
          failure = failureAt(where.file, ENOMEM);
          return false;
        }
        // An unparseable file is kept aside, as a store would keep it.
        if (parsed.outcome == Parsed::Unparseable) {
          if (!setAside(where.file, failure)) return false;
        } else if (::unlink(where.file.c_str()) != 0 && errno != ENOENT) {
          failure = failureAt(where.file, errno);
          return false;
        }
        break;
      }
    }
    // The lock goes with the domain, unlinked while held: a writer waiting
    // on it finds it gone once it has it and locks the file at the path.
    lock.unlinkHeld(where.file + ".lock");
    state.cache.clear();
    state.pending.clear();
    state.loaded = true;
    state.needsRewrite = false;
    state.duplicatesReported = false;
    return true;
  });
}

std::vector<std::string> domains(Scope scope) {
  return nothrow(std::vector<std::string>(), [&] {
    std::vector<std::string> names;
    std::optional<std::string> folder = scope == Scope::User ? userPreferencesFolderPath()
                                                            : rootedPath("/etc/ambrel/managed");
    if (!folder) return names;
    DIR* dir = ::opendir(folder->c_str());
    if (dir == nullptr) return names;
    constexpr std::string_view kSuffix = ".plist";
    while (struct dirent* entry = ::readdir(dir)) {
      std::string_view name(entry->d_name);
      if (!name.ends_with(kSuffix)) continue;
      name.remove_suffix(kSuffix.size());
      if (validDomain(name)) names.emplace_back(name);
    }
    (void)::closedir(dir);  // only read
    std::sort(names.begin(), names.end());
    return names;
  });
}

void setDiagnosticHandler(DiagnosticHandler handler) { diagnosticHandler.store(handler); }

namespace detail {
std::chrono::milliseconds setLockWait(std::chrono::milliseconds bound) {
  return std::chrono::milliseconds(lockWaitMs.exchange(bound.count()));
}
}  // namespace detail

// The first source that holds the key decides: the administrator's managed
// file, then the user's own domain.
bool appBooleanLookup(const std::string& key, const std::string& domain) {
  return nothrow(false, [&] {
    if (!validDomain(domain)) return false;
    plist::Value value;
    if (auto managed = readManaged(domain)) {
      if (auto it = managed->find(key); it != managed->end()) value = it->second;
    }
    if (value.isNull()) value = copyValue(key, domain);
    return value.boolReading().value_or(false);
  });
}

}  // namespace vfhost::prefs
