// SPDX-License-Identifier: MIT
#include "host/parallel_removal.h"

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "host/remove_walker.h"
#include "host/share_dealing.h"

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
// run, run delay, slices), read through a descriptor the thread keeps.
// Without those figures the wait counts as sleep, and the pool grows on
// processor time alone.
class SystemClock final : public PoolClock {
 public:
  ThreadTimes threadTimes() override {
    ThreadTimes t;
    t.runNs = nanoseconds(CLOCK_THREAD_CPUTIME_ID);
    thread_local UniqueFd stats(::open("/proc/thread-self/schedstat", O_RDONLY | O_CLOEXEC));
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

// The kernel grows a process's descriptor table when a descriptor beyond
// it is opened, and in a process with several threads each growth waits for
// an RCU grace period (tens of milliseconds, more than a whole small
// removal). Growing it once to what the removal may hold, while our threads
// do not exist yet, spares that; a table never shrinks.
void reserveDescriptorTable(std::size_t highest) {
  const UniqueFd fd(::open("/", O_PATH | O_CLOEXEC));
  if (!fd) return;
  const UniqueFd high(::fcntl(fd.get(), F_DUPFD_CLOEXEC, static_cast<int>(highest)));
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
  std::atomic<std::size_t> pending{0};
};

class ParallelRemoval::Worker {
 public:
  Worker(const RemoveOptions& options, std::size_t openLimit)
      : walker(detail::Mode::Remove, options, openLimit) {}
  detail::Walker walker;
  std::vector<std::string> subfolders;
  std::vector<std::string> others;
  bool takesEntries = false;  // counted in takingEntries_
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
  batch_.reserve(kBatch);
  // Here, while the caller may not have started its other threads yet: at
  // the first submit() the log writer's runs already. At most what the pool
  // may take (half the limit) and a margin.
  const std::size_t limit = detail::openFileLimit();
  if (bound_ > 1) reserveDescriptorTable(std::min(limit - 1, limit / 2 + 64));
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
  batch_.push_back(Task{nullptr, std::move(folder), lastTopId_, std::move(name), std::move(displayPath), nullptr, 0, 0});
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
  for (Task& t : batch_) queue_.push_back(std::move(t));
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
  if (!inline_) inline_ = std::make_unique<Worker>(shared_, walkerLimit_);
  while (!queue_.empty()) {
    Task t = std::move(queue_.front());
    queue_.pop_front();
    if (!t.parent) --queuedEntries_;
    lock.unlock();
    runTask(std::move(t), *inline_);
    lock.lock();
  }
  results_ += inline_->walker.takeResult();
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
  std::vector<Task> taken;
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
      taken.push_back(std::move(queue_.front()));
      queue_.pop_front();
    } while (taken.size() < share && !queue_.empty() && !taken.back().parent &&
             !queue_.front().parent);
    if (!taken.back().parent) {
      queuedEntries_ -= taken.size();  // all submitted entries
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
    for (Task& task : taken) runTask(std::move(task), worker);
    taken.clear();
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
    results_ += worker.walker.takeResult();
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
    w.walker.takeName(fd, task.parent->id, (*task.names)[i], task.parent->path);
    if (w.walker.stopped()) {
      stopped_.store(true, std::memory_order_relaxed);
      return;
    }
  }
}

void ParallelRemoval::runTask(Task task, Worker& w) {
  if (nodeBudget_ == 0 && !task.parent && !task.names) {
    // No descriptors to keep split folders open: the whole entry goes by
    // this thread's walk, which may give up the entry's own folder as well
    // and reach it again through "..".
    if (stopped_.load(std::memory_order_relaxed)) return;
    w.walker.removeBelow(task.top->get(), task.parentId, task.name, task.path);
    if (w.walker.stopped()) stopped_.store(true, std::memory_order_relaxed);
    return;
  }
  for (;;) {
    if (stopped_.load(std::memory_order_relaxed)) return;
    if (task.names) {
      takeShare(task, w);
      if (!stopped_.load(std::memory_order_relaxed)) childDone(std::move(task.parent), w);
      return;
    }
    const int parentFd = task.parent ? task.parent->fd.get() : task.top->get();
    MountIdentity id;
    std::uint64_t bytes = 0;
    UniqueFd folder = w.walker.openEntry(parentFd, task.parentId, task.name, task.path, id, bytes);
    if (w.walker.stopped()) {
      stopped_.store(true, std::memory_order_relaxed);
      return;
    }
    if (!folder) {
      childDone(std::move(task.parent), w);
      return;
    }
    if (w.takesEntries) leaveEntryTakers(w);
    const int fd = folder.get();
    w.subfolders.clear();
    w.others.clear();
    // Alone, a large folder is not worth sharing out.
    const bool large = w.walker.listLargeFolder(fd, id, task.path, bound_ > 1 ? kShareFrom : 0,
                                                w.subfolders, w.others);
    if (w.walker.stopped()) {
      stopped_.store(true, std::memory_order_relaxed);
      return;
    }
    const bool split = (large || !w.subfolders.empty()) &&
                       openNodes_.fetch_add(1, std::memory_order_relaxed) < nodeBudget_;
    if (large && !split) {
      openNodes_.fetch_sub(1, std::memory_order_relaxed);
      for (const std::string& name : w.others) {
        w.walker.takeName(fd, id, name, task.path);
        if (w.walker.stopped()) {
          stopped_.store(true, std::memory_order_relaxed);
          return;
        }
      }
    }
    if (!split) {
      if (!large && !w.subfolders.empty()) openNodes_.fetch_sub(1, std::memory_order_relaxed);
      // Out of descriptors to split with (or nothing to split): the rest of
      // this subtree on this thread.
      for (const std::string& sub : w.subfolders) {
        w.walker.removeBelow(fd, id, sub, task.path + "/" + sub);
        if (w.walker.stopped()) {
          stopped_.store(true, std::memory_order_relaxed);
          return;
        }
      }
      folder.reset();
      w.walker.removeEmptied(parentFd, task.name, task.path, bytes);
      if (w.walker.stopped()) {
        stopped_.store(true, std::memory_order_relaxed);
        return;
      }
      childDone(std::move(task.parent), w);
      return;
    }
    auto node = std::make_shared<Node>(openNodes_);
    node->fd = std::move(folder);
    node->id = id;
    node->parent = std::move(task.parent);
    node->top = std::move(task.top);
    node->name = std::move(task.name);
    node->path = std::move(task.path);
    node->bytes = bytes;
    // A large folder's names in shares, a few per thread.
    std::size_t shares = 0, shareSize = 0;
    std::shared_ptr<const std::vector<std::string>> names;
    if (large && !w.others.empty()) {
      shareSize = std::max(kShareAtLeast, w.others.size() / (std::size_t{bound_} * 4) + 1);
      shares = (w.others.size() + shareSize - 1) / shareSize;
      names = std::make_shared<const std::vector<std::string>>(std::move(w.others));
      w.others = {};
    }
    if (w.subfolders.empty() && shares == 0) {
      // A large folder of nothing but names that went away meanwhile.
      node->pending.store(1, std::memory_order_relaxed);
      childDone(std::move(node), w);
      return;
    }
    node->pending.store(w.subfolders.size() + shares, std::memory_order_relaxed);
    const std::size_t others = w.subfolders.size() + shares - 1;
    if (others > 0) {
      // The siblings go to the queue's front (depth first keeps few folders
      // open), all under one lock; this thread goes on with the first.
      std::unique_lock lock(mutex_);
      std::vector<Task> queued;
      queued.reserve(shares);
      for (std::size_t i = 0; i < shares; ++i) {
        Task share{node, nullptr, id, {}, {}, names, i * shareSize,
                   std::min(names->size(), (i + 1) * shareSize)};
        if (i + 1 == shares && w.subfolders.empty()) {
          task = std::move(share);  // this thread's own
        } else {
          queued.push_back(std::move(share));
        }
      }
      // Taken from the last to the first, as the thread's own is the last.
      std::reverse(queued.begin(), queued.end());
      pushShares(std::move(queued));
      for (std::size_t i = w.subfolders.size(); i-- > 1;) {
        queue_.push_front(Task{node, nullptr, id, w.subfolders[i], node->path + "/" + w.subfolders[i], nullptr, 0, 0});
      }
      startThreads();
      const unsigned idle = waiting_;
      lock.unlock();
      if (others >= idle) {
        ready_.notify_all();
      } else {
        for (std::size_t i = 0; i < others; ++i) ready_.notify_one();
      }
    }
    if (!w.subfolders.empty()) {
      task = Task{node, nullptr, id, w.subfolders[0], node->path + "/" + w.subfolders[0], nullptr, 0, 0};
    } else if (others == 0) {
      task = Task{node, nullptr, id, {}, {}, names, 0, names->size()};
    }
  }
}

void ParallelRemoval::pushShares(std::vector<Task> shares) {
  // Called with mutex_ held. Queued all together at the front, one large
  // folder's shares would send every free thread into that folder, to wait
  // for each other on its lock, while other large folders' shares wait
  // behind them. The new folder comes last in a round, as the thread that
  // listed it goes on in it.
  dealSharesAtFront(
      queue_, std::move(shares), [](const Task& t) { return t.names != nullptr; },
      [](const Task& t) { return t.parent.get(); });
}


void ParallelRemoval::childDone(std::shared_ptr<Node> parent, Worker& w) {
  while (parent) {
    if (parent->pending.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    if (stopped_.load(std::memory_order_relaxed)) return;
    parent->fd.reset();
    const int grandFd = parent->parent ? parent->parent->fd.get() : parent->top->get();
    w.walker.removeEmptied(grandFd, parent->name, parent->path, parent->bytes);
    if (w.walker.stopped()) {
      stopped_.store(true, std::memory_order_relaxed);
      return;
    }
    parent = std::move(parent->parent);
  }
}

}  // namespace vfhost
