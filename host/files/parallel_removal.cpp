// SPDX-License-Identifier: MIT
#include "host/files/parallel_removal.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <iterator>
#include <new>
#include <optional>
#include <string_view>
#include <utility>

#include "host/files/before_threads.h"
#include "host/files/folder_listing.h"
#include "host/files/remove_walker.h"
#include "host/files/share_dealing.h"

namespace vfhost {

namespace {
// Entries handed over under one lock and one wake-up.
constexpr std::size_t kBatch = 64;
// A thread takes up to this many queued tasks under one lock, and one
// thread is woken per this many new tasks: a lock and a wake-up per file
// cost more than the file's unlink.
constexpr std::size_t kTake = 4;
// A folder with this many entries has its names shared out between the
// threads: the unlinks of one folder wait for each other on its lock, but
// freeing what each file held does not.
constexpr std::size_t kShareFrom = 2048;
constexpr std::size_t kShareAtLeast = 512;
// A large folder is read on in runs of this many names (or bytes of them),
// each shared out as it is read; the next run is read once the last share
// of this one is taken. So a folder's names in memory are a few runs and
// the shares in hand, whatever it holds (2,000,000 names read whole had
// taken 130 MiB).
constexpr std::size_t kRunNames = 8192;
constexpr std::size_t kRunBytes = 2u << 20;
// Submitted entries are mostly the files of one listed folder, whose unlinks
// wait for each other on that folder's lock; beyond a few threads more only
// spin there, taking processor time from the walk and its log writer. So up
// to 4 threads take them, or half the pool when that is more (200,000 files
// in the listed folder on 15 cores, walk against rm -rf: 0.63 with 4 takers,
// 0.65 with 7, 0.84 with 15 on tmpfs; 1.00 with 4, 1.04 with 15 on ext4).
// With 4 threads or fewer every one takes them: on ext4 much of an unlink is
// done outside the folder's lock (2 cores: 1.48 with 1 taker, 1.37 with 2).
// Once an entry turns out to be a folder its thread leaves the count, and
// what is split off below it goes to every thread.
constexpr unsigned kEntryTakersAtLeast = 4;
// The walk lists faster than a few threads unlink: past this many queued
// entries the submitter waits until half of them are taken, so that memory
// stays flat whatever the listed folder holds (200,000 queued entries took
// 55 MiB).
constexpr std::size_t kQueuedEntriesAtMost = 8192;
// Growth past the processors: where each unlink waits for the device (a
// mount that discards freed blocks inline, the journal's commits), threads
// sleep there and leave their processors idle, and more of them keep more
// requests in flight. The pool grows by half (at least one thread) while
// its threads were busy (running, or runnable and waiting for a processor:
// with more threads than processors that is not sleep) less than
// kGrowBelowPercent of the wall time of their batches, over at least
// kGrowWindowNs of batches per thread, up to kGrowFactor threads per
// processor and never past kGrowAtMost, where the device saturates.
// Measured (bench/removal.py): one thread per processor was busy 0.12-0.22
// of the time on the work disk; on the ext4 image and tmpfs 0.94 and more
// on folders, and 0.56-0.63 where it sleeps on one folder's lock (the
// listed folder's files on ext4, which only the entry takers take). On the
// disk (2 / 4 cores) 2 and 4 threads per processor took 0.83 / 0.64 and
// 0.70 / 0.63 of the time of one per processor on the huge entry, 0.72 /
// 0.62 and 0.73 / 0.71 on the tree; on 4 cores 16 threads beat 32
// (0.67-0.70 s against 0.72-0.78 s at a tenth of the huge entry). On the
// ext4 image and tmpfs they gained nothing (0.93 to 1.18 of the time).
constexpr std::uint64_t kGrowBelowPercent = 40;
constexpr std::uint64_t kGrowWindowNs = 50'000'000;
constexpr unsigned kGrowFactor = 4;
constexpr unsigned kGrowAtMost = 16;
// A thread reads its times once per span of batches this long: the reads
// are system calls, and a batch can be a few unlinks.
constexpr std::uint64_t kSpanNs = 10'000'000;
// The fewest folder descriptors a walker is left; a grown thread past what
// the descriptor budget allows for is not started. Each thread also holds
// one for its own times.
constexpr std::size_t kWalkerAtLeast = 4;
constexpr std::size_t kClockDescriptors = 1;
// Under a tight limit: what a thread cannot do with less (the entry's
// folder, a walker's two, the one it opens before giving up an ancestor,
// its clock's), so fewer threads are started, down to the caller's alone
// (which keeps no clock); and what is left to the rest of the process
// while the removal runs (the walk's next folder and its listing, the log's
// socket).
constexpr std::size_t kWalkerFewest = 2;
constexpr std::size_t kThreadBesidesWalker = 1 + 1 + kClockDescriptors;
constexpr std::size_t kLeftToTheProcess = 4;

std::uint64_t nanoseconds(clockid_t id) {
  struct timespec t{};
  if (::clock_gettime(id, &t) != 0) return 0;
  return static_cast<std::uint64_t>(t.tv_sec) * 1'000'000'000u + static_cast<std::uint64_t>(t.tv_nsec);
}

// The time on a processor from the thread's processor clock (exact; the
// kernel's per-thread scheduler figures lag by up to a tick), the time
// waiting for one from its scheduler figures ("/proc/thread-self/schedstat":
// run, run delay, slices), opened for each reading: a reading is once per
// span of batches, and a thread-local descriptor would be thread-local
// storage that a module loaded late gets from malloc on first use, where
// running out of memory aborts. Without those figures the wait counts as
// sleep, and the pool grows on processor time alone.
class SystemClock final : public PoolClock {
 public:
  ThreadTimes threadTimes() override {
    ThreadTimes t;
    t.runNs = nanoseconds(CLOCK_THREAD_CPUTIME_ID);
    const UniqueFd stats(::open("/proc/thread-self/schedstat", O_RDONLY | O_CLOEXEC));
    char text[96];
    const ssize_t n = stats ? ::pread(stats.get(), text, sizeof text - 1, 0) : -1;
    if (n > 0) {
      text[n] = '\0';
      const char* delay = std::strchr(text, ' ');
      if (delay != nullptr) t.queuedNs = std::strtoull(delay + 1, nullptr, 10);
    }
    return t;
  }
  std::uint64_t wallNs() override { return nanoseconds(CLOCK_MONOTONIC); }
};

SystemClock systemClock;

// The errno an exception stands for: ENOMEM for an allocation, EIO for
// anything else (nothing here throws otherwise).
int errnoOf(std::exception_ptr e) noexcept {
  try {
    std::rethrow_exception(std::move(e));
  } catch (const std::bad_alloc&) {
    return ENOMEM;
  } catch (...) {
    return EIO;
  }
}

// Counts failed items at path into r; moves the path, so allocates
// nothing.
void noteFailed(RemoveResult& r, std::uint64_t items, int err, std::string&& path) noexcept {
  r.failed += items;
  if (r.firstError == 0) {
    r.firstError = err;
    r.firstFailedPath = std::move(path);
  }
}

}  // namespace

// A folder whose subfolders are being removed as tasks of their own: it
// keeps its descriptor (their parent's) until the last of them is done, then
// goes itself. Holding no path, it is reached only through its parent's
// descriptor.
struct ParallelRemoval::Node {
  explicit Node(std::atomic<std::size_t>& counter) : open(counter) {}
  ~Node() { open.fetch_sub(1, std::memory_order_relaxed); }
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;

  std::atomic<std::size_t>& open;
  UniqueFd fd;
  MountIdentity id;
  std::shared_ptr<Node> parent;
  std::shared_ptr<const UniqueFd> top;
  std::string name;
  std::string path;
  std::uint64_t bytes = 0;
  // A large folder's listing while it is read on: by one thread at a time,
  // the one holding the task that reads on. Reads fd.
  std::unique_ptr<FolderListing> listing;
  // The tasks not yet done below it, and while it is being listed one more
  // for the listing: the last to finish removes the folder.
  std::atomic<std::size_t> pending{0};
  // RemoveOptions::keepTouchedSinceNs: something inside stays (set by any
  // thread before its pending count goes), or the folder itself does.
  std::atomic<bool> keeps{false};
  bool young = false;
};

class ParallelRemoval::Run {
 public:
  // Room for names names and bytes of them, mapped untouched: only what is
  // written takes memory. Throws std::bad_alloc when the mapping fails.
  Run(std::size_t names, std::size_t bytes)
      : names_(names), bytes_(bytes), length_(names * sizeof(std::uint32_t) + bytes) {
    void* map = ::mmap(nullptr, length_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (map == MAP_FAILED) throw std::bad_alloc();
    at_ = static_cast<std::uint32_t*>(map);
    text_ = static_cast<char*>(map) + names * sizeof(std::uint32_t);
  }
  ~Run() { ::munmap(at_, length_); }
  Run(const Run&) = delete;
  Run& operator=(const Run&) = delete;

  // Adds a name; false when it does not fit.
  bool append(std::string_view name) {
    if (count_ == names_ || used_ + name.size() + 1 > bytes_) return false;
    std::memcpy(text_ + used_, name.data(), name.size());
    text_[used_ + name.size()] = '\0';
    at_[count_++] = static_cast<std::uint32_t>(used_);
    used_ += name.size() + 1;
    return true;
  }
  [[nodiscard]] bool full(std::size_t names, std::size_t bytes) const { return count_ >= names || used_ >= bytes; }
  [[nodiscard]] std::size_t size() const { return count_; }
  [[nodiscard]] const char* name(std::size_t i) const { return text_ + at_[i]; }

 private:
  const std::size_t names_;
  const std::size_t bytes_;
  const std::size_t length_;
  std::uint32_t* at_ = nullptr;
  char* text_ = nullptr;
  std::size_t count_ = 0;
  std::size_t used_ = 0;
};

class ParallelRemoval::Worker {
 public:
  Worker(const RemoveOptions& options, std::size_t openLimit) : options_(options), openLimit_(openLimit) {
    walker_.emplace(detail::Mode::Remove, options_, openLimit_);
  }
  detail::Walker& walker() { return *walker_; }
  // A walker that an exception left midway may hold frames of the folder it
  // was in: a new one, its counts kept.
  void renewWalker() noexcept {
    lost += walker_->takeResult();
    walker_.emplace(detail::Mode::Remove, options_, openLimit_);
  }
  // Whether inode order helps on the mount of id, asked once per mount.
  bool inodeOrderHelps(int fd, const MountIdentity& id) {
    if (!sortKnown_ || !id.hasMount || sortMount_ != id.mount) {
      sortHelps_ = vfhost::inodeOrderHelps(fd);
      sortMount_ = id.mount;
      sortKnown_ = id.hasMount;
    }
    return sortHelps_;
  }
  // What failed around the walker's steps and what the walker counted,
  // taken together; the former first, as it comes before the failures it
  // leads to (the folder that then cannot go).
  RemoveResult takeResult() noexcept {
    RemoveResult r = std::exchange(lost, {});
    r += walker_->takeResult();
    return r;
  }

  std::vector<std::string> subfolders;
  Names others;
  std::string name;  // the name being taken, from a run
  RemoveResult lost;          // failures outside the walker's steps
  bool takesEntries = false;  // counted in takingEntries_

 private:
  const RemoveOptions& options_;
  const std::size_t openLimit_;
  std::optional<detail::Walker> walker_;
  std::uint64_t sortMount_ = 0;
  bool sortKnown_ = false;
  bool sortHelps_ = false;
};

unsigned ParallelRemoval::growthCap(unsigned threads) {
  if (threads <= 1) return 1;
  return std::max(threads, std::min(threads * kGrowFactor, kGrowAtMost));
}

ParallelRemoval::ParallelRemoval(unsigned threads, RemoveOptions options)
    : ParallelRemoval(threads, std::move(options), GrowthForTesting{growthCap(threads), &systemClock}) {}

ParallelRemoval::ParallelRemoval(unsigned threads, RemoveOptions options, GrowthForTesting growth)
    : bound_(std::max(threads, 1u)),
      cap_(bound_ > 1 ? std::max(growth.cap, bound_) : 1),
      clock_(growth.clock != nullptr ? *growth.clock : systemClock),
      measureOnly_(growth.measureOnly),
      entryTakers_(std::max(std::min(bound_, kEntryTakersAtLeast), bound_ / 2)),
      options_(std::move(options)) {
  shared_ = options_;
  if (shared_.links == nullptr) shared_.links = &links_;
  try {
    batch_.reserve(kBatch);
  } catch (const std::bad_alloc&) {
    // submit() grows it as it goes, or counts what it cannot queue.
  }
  // Nothing when the program grew the table before its first thread
  // (host/files/before_threads.h); in a host that did not, here rather than at the
  // first submit(), when the log writer's thread runs already.
  if (bound_ > 1) reserveDescriptorTable();
}

void ParallelRemoval::fitDescriptors() {
  // Half the descriptors for the rest of the process, and never more than
  // are free now but a few (measured at the first entry, when the caller
  // holds what it holds while it submits); of ours, the split folders get a
  // share and each thread's own deep walks the rest. Beyond the split
  // folders' share a task removes its subtree on its own thread, whose walk
  // copes with any depth.
  fitted_ = true;
  const std::size_t limit = detail::openFileLimit();
  const std::size_t free = detail::freeDescriptors();
  const std::size_t ours = std::min(limit / 2, free > kLeftToTheProcess ? free - kLeftToTheProcess : 0);
  const std::size_t perThread = kWalkerFewest + kThreadBesidesWalker;
  if (bound_ > 1) {
    bound_ = static_cast<unsigned>(std::clamp<std::size_t>(ours / perThread, 1, bound_));
    if (bound_ <= 1) cap_ = 1;
    entryTakers_ = std::max(std::min(bound_, kEntryTakersAtLeast), bound_ / 2);
  }
  const std::size_t threadsNeed = bound_ > 1 ? bound_ * perThread : perThread - kClockDescriptors;
  nodeBudget_ = std::min(std::clamp<std::size_t>(ours / 4, 8, 256), ours > threadsNeed ? ours - threadsNeed : 0);
  // Grown threads share the same descriptors: a pool that could grow past
  // what it leaves each walker a few descriptors grows less.
  const std::size_t rest = ours - nodeBudget_;
  cap_ = static_cast<unsigned>(
      std::clamp<std::size_t>(rest / (kWalkerAtLeast + kClockDescriptors), bound_, cap_));
  const std::size_t besides = cap_ * kThreadBesidesWalker;
  walkerLimit_ = std::clamp<std::size_t>(rest > besides ? (rest - besides) / cap_ : 0, kWalkerFewest, 64);
}

ParallelRemoval::~ParallelRemoval() {
  (void)drain();
  for (auto& thread : threads_) thread.request_stop();
  ready_.notify_all();
  threads_.clear();  // joins
}

void ParallelRemoval::submit(std::shared_ptr<const UniqueFd> folder, std::string name,
                             std::string displayPath) {
  if (!folder) return;
  if (!fitted_) fitDescriptors();
  if (folder != lastTop_) {
    detail::Examined e;
    // Unidentified, every folder below counts as another mount: nothing is
    // entered.
    lastTopId_ = detail::examine(folder->get(), "", e) ? e.id : MountIdentity{};
    lastTop_ = folder;
  }
  Task task{.top = std::move(folder), .parentId = lastTopId_, .name = std::move(name), .path = std::move(displayPath)};
  try {
    batch_.push_back(std::move(task));
  } catch (...) {
    // No room to queue it (a failed push leaves the task as it was): the
    // entry stays, counted.
    const int err = errnoOf(std::current_exception());
    std::lock_guard lock(mutex_);
    noteFailed(results_, 1, err, std::move(task.path));
    return;
  }
  if (bound_ <= 1) {
    flush();
    std::unique_lock lock(mutex_);
    runHere(lock);  // on the caller's thread, at once
    return;
  }
  if (batch_.size() >= kBatch) flush();
}

void ParallelRemoval::startThreads() {
  // Called with mutex_ held. A new thread only when the idle ones cannot
  // take what is queued.
  while (bound_ > 1 && threads_.size() < bound_ && queue_.size() > waiting_) {
    if (!startThread()) return;
  }
}

bool ParallelRemoval::startThread() {
  try {
    threads_.emplace_back([this](std::stop_token stop) { work(stop); });
  } catch (...) {
    return false;
  }
  ++waiting_;  // counted as idle until it takes a task
  return true;
}

void ParallelRemoval::growIfWaiting(std::uint64_t busyNs, std::uint64_t wallNs) {
  if (threads_.size() < bound_ || threads_.size() >= cap_ || measureOnly_) return;
  windowBusyNs_ += std::min(busyNs, wallNs);
  windowWallNs_ += wallNs;
  if (windowWallNs_ < kGrowWindowNs * threads_.size()) return;
  const bool waits = windowBusyNs_ * 100 < windowWallNs_ * kGrowBelowPercent;
  windowBusyNs_ = windowWallNs_ = 0;
  // Only for work a new thread could take at once: an idle thread takes it
  // first, and submitted entries wait for the entry takers. By half, so that
  // the pool is at its cap within a few windows.
  if (!waits || waiting_ > 0 || !canTake()) return;
  const std::size_t more =
      std::min({std::max<std::size_t>(threads_.size() / 2, 1), cap_ - threads_.size(), queue_.size()});
  for (std::size_t i = 0; i < more && startThread(); ++i) ready_.notify_one();
}

void ParallelRemoval::flush() {
  if (batch_.empty()) return;
  const std::size_t n = batch_.size();
  std::unique_lock lock(mutex_);
  try {
    // All or nothing: a deque's insertion at an end that fails to allocate
    // leaves it unchanged.
    queue_.insert(queue_.end(), std::make_move_iterator(batch_.begin()), std::make_move_iterator(batch_.end()));
  } catch (...) {
    // No room in the queue: the batch's entries stay, counted.
    noteFailed(results_, n, errnoOf(std::current_exception()), std::move(batch_.front().path));
    batch_.clear();
    return;
  }
  batch_.clear();
  queuedEntries_ += n;
  queuedEntriesPeak_ = std::max(queuedEntriesPeak_, queuedEntries_);
  startThreads();
  // Only as many as may take submitted entries: the others would go back to
  // sleep at once.
  const unsigned free = entryTakers_ > takingEntries_ ? entryTakers_ - takingEntries_ : 0;
  const std::size_t wake = std::min<std::size_t>({(n + kTake - 1) / kTake, waiting_, free});
  const bool full = queuedEntries_ > kQueuedEntriesAtMost;
  lock.unlock();
  for (std::size_t i = 0; i < wake; ++i) ready_.notify_one();
  if (!full) return;
  lock.lock();
  if (threads_.empty()) {
    runHere(lock);  // no thread to wait for
    return;
  }
  submitterWaits_ = true;
  room_.wait(lock, [this] { return queuedEntries_ <= kQueuedEntriesAtMost / 2; });
  submitterWaits_ = false;
}

void ParallelRemoval::runHere(std::unique_lock<std::mutex>& lock) {
  if (!inline_) {
    try {
      inline_ = std::make_unique<Worker>(shared_, walkerLimit_);
    } catch (...) {
      // Nothing to remove them with: what is queued stays, counted.
      const int err = errnoOf(std::current_exception());
      while (!queue_.empty()) {
        if (!queue_.front().parent) --queuedEntries_;
        noteFailed(results_, 1, err, std::move(queue_.front().path));
        queue_.pop_front();
      }
      return;
    }
  }
  while (!queue_.empty()) {
    Task t = std::move(queue_.front());
    queue_.pop_front();
    if (!t.parent) --queuedEntries_;
    lock.unlock();
    runGuarded(std::move(t), *inline_);
    lock.lock();
  }
  results_ += inline_->takeResult();
}

RemoveResult ParallelRemoval::drain() {
  flush();
  std::unique_lock lock(mutex_);
  // No thread could be had (or a bound of 1): the caller does the work.
  if (threads_.empty()) runHere(lock);
  idle_.wait(lock, [this] { return queue_.empty() && busy_ == 0; });
  stopped_.store(false, std::memory_order_relaxed);
  return std::exchange(results_, {});
}

void ParallelRemoval::work(std::stop_token stop) {
  Worker worker(shared_, walkerLimit_);
  // Fixed room: taking work must not allocate.
  std::array<Task, kTake> taken;
  std::size_t count = 0;
  // The thread's times at the start of its current span of batches.
  struct {
    PoolClock::ThreadTimes from;
    std::uint64_t wallNs = 0;
    bool open = false;
  } span;
  std::unique_lock lock(mutex_);
  --waiting_;  // startThreads counted this thread as idle
  for (;;) {
    ++waiting_;
    bool got = ready_.wait(lock, stop, [this] { return canTake(); });
    --waiting_;
    if (!got) return;
    // Submitted entries (mostly single files) a few at a time, a fair share
    // of what is queued; the tasks split off below them (a folder, a share
    // of a large folder's names) one at a time, so that every thread can
    // take part in one huge entry. Split-off tasks are always queued in
    // front of submitted entries.
    const std::size_t share = std::clamp<std::size_t>(queue_.size() / (busy_ + 1), 1, kTake);
    worker.takesEntries = !queue_.front().parent;
    if (worker.takesEntries) ++takingEntries_;
    do {
      taken[count++] = std::move(queue_.front());
      queue_.pop_front();
    } while (count < share && !queue_.empty() && !taken[count - 1].parent && !queue_.front().parent);
    if (!taken[count - 1].parent) {
      queuedEntries_ -= count;  // all submitted entries
      if (submitterWaits_ && queuedEntries_ <= kQueuedEntriesAtMost / 2) room_.notify_one();
    }
    if (waiting_ > 0 && canTake()) ready_.notify_one();  // more than this one can take
    ++busy_;
    // Only while the pool may still grow: the times cost system calls.
    const bool measures = threads_.size() < cap_;
    lock.unlock();
    if (measures && !span.open) {
      span.from = clock_.threadTimes();
      span.wallNs = 0;
      span.open = true;
    }
    const std::uint64_t wallFrom = measures ? clock_.wallNs() : 0;
    for (std::size_t i = 0; i < count; ++i) runGuarded(std::move(taken[i]), worker);
    count = 0;
    std::uint64_t busyNs = 0, wallNs = 0;
    if (measures) {
      span.wallNs += clock_.wallNs() - wallFrom;
      if (span.wallNs >= kSpanNs) {
        // Between the span's batches the thread sleeps waiting for work:
        // that adds no time on a processor, only to the wall time, which is
        // the batches' alone.
        const PoolClock::ThreadTimes to = clock_.threadTimes();
        busyNs = (to.runNs - span.from.runNs) + (to.queuedNs - span.from.queuedNs);
        wallNs = span.wallNs;
        span.open = false;
      }
    }
    lock.lock();
    if (wallNs > 0) {
      batchTimes_.busyNs += std::min(busyNs, wallNs);
      batchTimes_.wallNs += wallNs;
      growIfWaiting(busyNs, wallNs);
    }
    if (worker.takesEntries) {
      worker.takesEntries = false;
      --takingEntries_;
    }
    --busy_;
    // After every batch, not only when the queue runs dry: a thread may
    // wait while entries are queued for the entry takers, and drain must
    // see its counts.
    results_ += worker.takeResult();
    if (queue_.empty() && busy_ == 0) idle_.notify_all();
  }
}

std::size_t ParallelRemoval::queuedEntriesPeakForTesting() {
  std::lock_guard lock(mutex_);
  return queuedEntriesPeak_;
}

std::size_t ParallelRemoval::threadsStartedForTesting() {
  std::lock_guard lock(mutex_);
  return threads_.size();
}

ParallelRemoval::BatchTimes ParallelRemoval::batchTimesForTesting() {
  std::lock_guard lock(mutex_);
  return batchTimes_;
}

bool ParallelRemoval::canTake() const {
  return !queue_.empty() && (queue_.front().parent || takingEntries_ < entryTakers_);
}

void ParallelRemoval::leaveEntryTakers(Worker& w) {
  // Under the lock, or a thread that has just found the count full could
  // miss the wake-up.
  std::unique_lock lock(mutex_);
  w.takesEntries = false;
  --takingEntries_;
  const bool wake = waiting_ > 0 && canTake();
  lock.unlock();
  if (wake) ready_.notify_one();
}

void ParallelRemoval::takeShare(const Task& task, Worker& w) {
  const int fd = task.parent->fd.get();
  for (std::size_t i = task.begin; i < task.end; ++i) {
    w.name.assign(task.names->name(i));
    w.walker().takeName(fd, task.parent->id, w.name, task.parent->path);
    if (walkerStopped(w)) return;
  }
}

void ParallelRemoval::runGuarded(Task task, Worker& w) noexcept {
  (void)w.walker().takeEntryKept();  // what a stopped task left is not this one's
  try {
    runTask(task, w);
    return;
  } catch (...) {
    failHeld(task, w, errnoOf(std::current_exception()));
  }
}

void ParallelRemoval::failHeld(Task& task, Worker& w, int err) noexcept {
  w.renewWalker();
  if (!task.parent && !task.top) return;  // nothing held
  noteFailed(w.lost, 1, err, std::move(task.path));
  release(task, w);
}

void ParallelRemoval::release(Task& task, Worker& w) noexcept {
  std::shared_ptr<Node> parent = std::move(task.parent);
  // Seen by whichever thread takes its pending count to nought.
  if (w.walker().takeEntryKept() && parent) parent->keeps.store(true, std::memory_order_relaxed);
  task = Task{};
  childDone(std::move(parent), w);
}

bool ParallelRemoval::readRun(FolderListing& listing, Worker& w, std::size_t names, std::size_t bytes) {
  ListedEntry e;
  while (w.others.size() + w.subfolders.size() < names &&
         w.others.text.size() + w.others.at.size() * sizeof(std::uint32_t) < bytes) {
    if (!listing.next(e)) return true;
    if (e.type == DT_DIR) {
      w.subfolders.emplace_back(e.name);
      continue;
    }
    // The name first: a failed push leaves text no name is read from.
    const std::size_t at = w.others.text.size();
    w.others.text.append(e.name);
    w.others.text.push_back('\0');
    w.others.at.push_back(static_cast<std::uint32_t>(at));
  }
  return false;
}

bool ParallelRemoval::readRun(FolderListing& listing, Worker& w, Run& run) {
  ListedEntry e;
  while (!run.full(kRunNames, kRunBytes)) {
    if (!listing.next(e)) return true;
    if (e.type == DT_DIR) {
      w.subfolders.emplace_back(e.name);
    } else {
      (void)run.append(e.name);  // room is kept for one name past the bound
    }
  }
  return false;
}

void ParallelRemoval::noteListingError(const FolderListing& listing, const std::string& path, Worker& w) {
  if (listing.error() != 0) noteFailed(w.lost, 1, listing.error(), std::string(path));
}

bool ParallelRemoval::takeHere(int fd, const MountIdentity& id, const std::string& path, Worker& w) {
  for (std::size_t i = 0; i < w.others.size(); ++i) {
    w.name.assign(w.others.name(i));
    w.walker().takeName(fd, id, w.name, path);
    if (walkerStopped(w)) return false;
  }
  for (const std::string& sub : w.subfolders) {
    w.walker().removeBelow(fd, id, sub, path + "/" + sub);
    if (walkerStopped(w)) return false;
  }
  w.others.clear();
  w.subfolders.clear();
  return true;
}

bool ParallelRemoval::walkerStopped(Worker& w) noexcept {
  if (!w.walker().stopped()) return false;
  stopped_.store(true, std::memory_order_relaxed);
  return true;
}

// An entry opened as a folder, with what was read of it so far.
struct ParallelRemoval::OpenedFolder {
  UniqueFd fd;
  MountIdentity id;
  std::uint64_t bytes = 0;  // the folder's own space, freed when it goes
  std::unique_ptr<FolderListing> listing;
  bool ended = false;  // the listing was read to its end
  bool young = false;  // it stays itself (keepTouchedSinceNs)
};

void ParallelRemoval::runTask(Task& task, Worker& w) {
  // task is always what this thread holds: its parent counts it as
  // pending, and whatever fails releases it (failHeld).
  if (nodeBudget_ == 0 && !task.parent && !task.names) {
    removeWhole(task, w);
    return;
  }
  while (!stopped_.load(std::memory_order_relaxed)) {
    if (task.readsOn) {
      if (!readOn(task, w)) return;
    } else if (task.names) {
      takeShare(task, w);
      if (!stopped_.load(std::memory_order_relaxed)) release(task, w);
      return;
    } else if (!takeEntry(task, w)) {
      return;
    }
  }
}

void ParallelRemoval::removeWhole(Task& task, Worker& w) {
  // No descriptors to keep split folders open: the whole entry goes by
  // this thread's walk, which may give up the entry's own folder as well
  // and reach it again through "..".
  if (stopped_.load(std::memory_order_relaxed)) return;
  w.walker().removeBelow(task.top->get(), task.parentId, task.name, task.path);
  (void)walkerStopped(w);  // the pool stops with it; nothing more is held either way
  task = Task{};
}

bool ParallelRemoval::takeEntry(Task& task, Worker& w) {
  const int parentFd = task.parent ? task.parent->fd.get() : task.top->get();
  OpenedFolder folder;
  folder.fd = w.walker().openEntry(parentFd, task.parentId, task.name, task.path, folder.id, folder.bytes,
                                   folder.young);
  if (walkerStopped(w)) return false;
  if (!folder.fd) {
    // Not a folder: the walker removed it (or counted why not).
    release(task, w);
    return false;
  }
  if (w.takesEntries) leaveEntryTakers(w);
  ListingOptions how;
  how.readsGivenDescriptor = true;  // the walker opened it for reading, and reads it no other way
  how.inodeOrderHelps = w.inodeOrderHelps(folder.fd.get(), folder.id) ? 1 : 0;
  folder.listing = std::make_unique<FolderListing>(folder.fd.get(), how);
  w.subfolders.clear();
  w.others.clear();
  // Up to the share threshold first, to tell a large folder.
  folder.ended = readRun(*folder.listing, w, kShareFrom, static_cast<std::size_t>(-1));
  // Alone, a large folder is not worth sharing out.
  const bool large = bound_ > 1 && !folder.ended;
  bool split = false;
  if (bound_ > 1 && (large || !w.subfolders.empty())) {
    split = openNodes_.fetch_add(1, std::memory_order_relaxed) < nodeBudget_;
    if (!split) openNodes_.fetch_sub(1, std::memory_order_relaxed);
  }
  if (!split) {
    // Out of descriptors to split with (or nothing to split).
    removeFolderHere(task, w, folder, parentFd);
    return false;
  }
  return splitFolder(task, w, folder, large);
}

void ParallelRemoval::removeFolderHere(Task& task, Worker& w, OpenedFolder& folder, int parentFd) {
  // A run at a time, the first already read.
  for (;;) {
    if (!takeHere(folder.fd.get(), folder.id, task.path, w)) return;
    if (folder.ended) break;
    folder.ended = readRun(*folder.listing, w, kShareFrom, kRunBytes);
  }
  noteListingError(*folder.listing, task.path, w);
  folder.listing.reset();
  folder.fd.reset();
  w.walker().removeEmptied(parentFd, task.name, task.path, folder.bytes, w.walker().takeEntryKept(),
                           folder.young);
  if (walkerStopped(w)) return;
  release(task, w);
}

bool ParallelRemoval::splitFolder(Task& task, Worker& w, OpenedFolder& folder, bool large) {
  // From here the split's place in the node budget is this folder's: its
  // node gives it back, and so does whatever fails before there is one.
  std::string path;
  std::shared_ptr<Node> node;
  try {
    if (!large) {
      // Its files here; its subfolders are shared out.
      for (std::size_t i = 0; i < w.others.size(); ++i) {
        w.name.assign(w.others.name(i));
        w.walker().takeName(folder.fd.get(), folder.id, w.name, task.path);
        if (walkerStopped(w)) {
          openNodes_.fetch_sub(1, std::memory_order_relaxed);
          return false;
        }
      }
      w.others.clear();
      noteListingError(*folder.listing, task.path, w);
      folder.listing.reset();
    }
    path = task.path;
    node = std::make_shared<Node>(openNodes_);
  } catch (...) {
    openNodes_.fetch_sub(1, std::memory_order_relaxed);
    throw;
  }
  // The folder's place among its parent's pending tasks goes to the node;
  // this thread holds the node's listing (these moves do not throw).
  node->fd = std::move(folder.fd);
  node->id = folder.id;
  node->parent = task.parent;
  node->top = task.top;
  node->name = std::move(task.name);
  node->path = std::move(task.path);
  node->bytes = folder.bytes;
  node->young = folder.young;
  node->keeps.store(w.walker().takeEntryKept(), std::memory_order_relaxed);  // its files taken above
  node->listing = std::move(folder.listing);
  node->pending.store(1, std::memory_order_relaxed);
  task = Task{.parent = std::move(node), .parentId = folder.id, .path = std::move(path), .readsOn = true};
  std::shared_ptr<const Run> run;
  if (w.others.size() > 0) {
    auto copy = std::make_shared<Run>(w.others.size(), w.others.text.size());
    for (std::size_t i = 0; i < w.others.size(); ++i) (void)copy->append(w.others.name(i));
    run = std::move(copy);
  }
  w.others.clear();
  return dealRun(task, w, std::move(run), folder.ended);
}

bool ParallelRemoval::readOn(Task& task, Worker& w) {
  Node& node = *task.parent;
  w.subfolders.clear();
  // One name may go past the bytes' bound.
  auto run = std::make_shared<Run>(kRunNames, kRunBytes + 256);
  const bool ended = readRun(*node.listing, w, *run);
  if (ended) noteListingError(*node.listing, task.path, w);
  return dealRun(task, w, run->size() > 0 ? std::move(run) : nullptr, ended);
}

bool ParallelRemoval::dealRun(Task& task, Worker& w, std::shared_ptr<const Run> run, bool ended) {
  const std::shared_ptr<Node> node = task.parent;
  // The run's names in shares, neighbours together (in inode order where
  // the listing gives that), all in one block that goes with the last of
  // them. One share per thread: in smaller ones the threads unlink names
  // next to each other (a quarter per thread took 1.04 of the time of the
  // whole folder's quarters on tmpfs, one share per thread 1.00).
  std::vector<Task> shares;
  std::vector<Task> subs;
  const std::size_t n = run ? run->size() : 0;
  if (n > 0) {
    const std::size_t size = std::max(kShareAtLeast, n / std::size_t{bound_} + 1);
    shares.reserve((n + size - 1) / size + 1);
    for (std::size_t at = 0; at < n; at += size) {
      shares.push_back(
          Task{.parent = node, .parentId = node->id, .path = node->path, .names = run, .begin = at, .end = std::min(n, at + size)});
    }
  }
  subs.reserve(w.subfolders.size());
  for (const std::string& sub : w.subfolders) {
    subs.push_back(Task{.parent = node, .parentId = node->id, .name = sub, .path = node->path + "/" + sub});
  }
  w.subfolders.clear();
  // This thread goes on with the first subfolder (depth first keeps few
  // folders open), else with the first share.
  Task own;
  bool hasOwn = true;
  if (!subs.empty()) {
    own = std::move(subs.front());
    subs.erase(subs.begin());
  } else if (!shares.empty()) {
    own = std::move(shares.front());
    shares.erase(shares.begin());
  } else {
    hasOwn = false;
  }
  // The listing goes on in a task queued amid this run's shares, so that
  // the next run is read once half of them are taken: while it is read the
  // other threads still have this run's second half, and no more than
  // about two runs are held at once. It takes over this thread's hold on
  // the listing.
  if (!ended) {
    Task readOn{.parent = node, .parentId = node->id, .path = task.path, .readsOn = true};
    shares.insert(shares.begin() + static_cast<std::ptrdiff_t>(shares.size() / 2), std::move(readOn));
  }
  const std::size_t added = shares.size() - (ended ? 0 : 1) + subs.size() + (hasOwn ? 1 : 0);
  const std::size_t queued = shares.size() + subs.size();
  node->pending.fetch_add(added, std::memory_order_acq_rel);
  std::unique_lock lock(mutex_);
  try {
    pushShares(std::move(shares));
  } catch (...) {
    node->pending.fetch_sub(added, std::memory_order_acq_rel);  // none queued; task still holds the listing
    throw;
  }
  if (ended) node->listing.reset();
  Task listingHold = std::move(task);
  task = hasOwn ? std::move(own) : Task{};
  try {
    // The siblings go to the queue's front, all under one lock.
    queue_.insert(queue_.begin(), std::make_move_iterator(subs.begin()), std::make_move_iterator(subs.end()));
  } catch (...) {
    node->pending.fetch_sub(subs.size(), std::memory_order_acq_rel);
    lock.unlock();
    if (ended) release(listingHold, w);
    throw;  // task, this thread's own, fails with them
  }
  startThreads();
  const unsigned idle = waiting_;
  lock.unlock();
  if (queued >= idle) {
    ready_.notify_all();
  } else {
    for (std::size_t i = 0; i < queued; ++i) ready_.notify_one();
  }
  // Read whole: the listing's hold goes (task, when there is one, keeps the
  // folder from going before its own is done).
  if (ended) release(listingHold, w);
  return hasOwn;
}

void ParallelRemoval::pushShares(std::vector<Task> shares) {
  // Called with mutex_ held. Queued all together at the front, one large
  // folder's shares would send every free thread into that folder, to wait
  // for each other on its lock, while other large folders' shares wait
  // behind them. The new folder comes last in a round, as the thread that
  // listed it goes on in it.
  dealSharesAtFront(
      queue_, std::move(shares), [](const Task& t) { return t.names != nullptr || t.readsOn; },
      [](const Task& t) { return t.parent.get(); });
}


void ParallelRemoval::childDone(std::shared_ptr<Node> parent, Worker& w) noexcept {
  while (parent) {
    if (parent->pending.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    if (stopped_.load(std::memory_order_relaxed)) return;
    parent->listing.reset();
    parent->fd.reset();
    const int grandFd = parent->parent ? parent->parent->fd.get() : parent->top->get();
    try {
      w.walker().removeEmptied(grandFd, parent->name, parent->path, parent->bytes,
                               parent->keeps.load(std::memory_order_relaxed), parent->young);
    } catch (...) {
      const int err = errnoOf(std::current_exception());
      w.renewWalker();
      noteFailed(w.lost, 1, err, std::move(parent->path));
    }
    if (walkerStopped(w)) return;
    std::shared_ptr<Node> above = std::move(parent->parent);
    if (w.walker().takeEntryKept() && above) above->keeps.store(true, std::memory_order_relaxed);
    parent = std::move(above);
  }
}

}  // namespace vfhost
