// SPDX-License-Identifier: MIT
#pragma once

// Removal of many entries with a pool of threads that splits the work at
// every folder, so that one huge entry or a deep tree under one entry gets
// every thread. The pool starts one thread per processor it is given, and
// more, up to a cap, only while its threads wait on the device instead of
// running. Same guarantees as removeTreeAt (host/files/remove_tree.h): only
// descriptors, no link followed, no mount point entered, any depth.
// Failure rule: nothing throws out of it, from any of its threads; what
// cannot be removed stays and is counted in drain()'s result, memory that
// runs out as a failure (ENOMEM) of the entry or folder it hit; a thread
// that cannot be started leaves its share to the others (or, with none at
// all, to the caller's thread). A large folder's names are held a run at a
// time, whatever its size.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "host/base/export.h"
#include "host/files/folder_listing.h"
#include "host/files/mount_identity.h"
#include "host/files/remove_tree.h"
#include "host/base/unique_fd.h"

namespace vfhost {

// The time sources of the pool's growth rule, in nanoseconds. Called from
// every thread of the pool; they never fail (what cannot be read is 0).
class VF_EXPORT PoolClock {
 public:
  struct ThreadTimes {
    std::uint64_t runNs = 0;     // on a processor
    std::uint64_t queuedNs = 0;  // runnable, waiting for a processor
  };
  virtual ~PoolClock() = default;
  // The calling thread's times so far.
  [[nodiscard]] virtual ThreadTimes threadTimes() = 0;
  // A monotonic wall time.
  [[nodiscard]] virtual std::uint64_t wallNs() = 0;
};

class VF_EXPORT ParallelRemoval {
 public:
  // How far the pool may grow past its processors, and what it measures
  // with (null: the system's clocks); with measureOnly it measures as if it
  // could grow, and never does. For tests and the benchmark. clock must
  // outlive the pool.
  struct GrowthForTesting {
    unsigned cap = 0;
    PoolClock* clock = nullptr;
    bool measureOnly = false;
  };

  // threads threads (the processors to use), started as work arrives; past
  // that, more while the threads wait rather than run (growthCap()). With 1
  // or less, every entry is removed on the caller's thread, in submit(), and
  // the pool never grows. options apply to
  // every entry; its callback is called from the pool's threads (one call
  // at a time per thread, several threads at once); once it answers
  // non-zero, no further entry or folder is started, and each thread stops
  // at its own next answer.
  explicit ParallelRemoval(unsigned threads, RemoveOptions options = {});
  // As above, growing up to growth.cap threads (no fewer than threads, and
  // fewer when the descriptors cannot serve so many) on growth.clock. Where
  // the descriptors free at the first submit() cannot serve threads
  // threads, fewer are started, down to none (the caller's thread then does
  // the work, as with a bound of 1).
  ParallelRemoval(unsigned threads, RemoveOptions options, GrowthForTesting growth);
  // Drains and joins.
  ~ParallelRemoval();
  ParallelRemoval(const ParallelRemoval&) = delete;
  ParallelRemoval& operator=(const ParallelRemoval&) = delete;

  // Queues the entry name of the open folder: it is never looked up through
  // the folder's path again; displayPath is its path in the results and the
  // callback. Entries are handed to the threads in batches; while many are
  // queued it waits for the threads to take some. An entry that cannot be
  // queued (no memory) stays and counts as failed. One thread at a time
  // (the one that drains).
  void submit(std::shared_ptr<const UniqueFd> folder, std::string name, std::string displayPath);

  // Waits until every entry submitted so far is gone (or failed); gives the
  // summed result since the last drain. The thread that submits.
  [[nodiscard]] RemoveResult drain();

  // The most submitted entries that were ever queued at once. Any thread.
  [[nodiscard]] std::size_t queuedEntriesPeakForTesting();
  // The threads started so far. Any thread.
  [[nodiscard]] std::size_t threadsStartedForTesting();
  // The threads' time on or waiting for a processor, and the wall time of
  // their batches, summed over every measured span so far: what the growth
  // rule compares. Any thread.
  struct BatchTimes {
    std::uint64_t busyNs = 0;
    std::uint64_t wallNs = 0;
  };
  [[nodiscard]] BatchTimes batchTimesForTesting();

  // The most threads a pool given threads processors grows to. Any thread.
  [[nodiscard]] static unsigned growthCap(unsigned threads);

 private:
  struct Node;
  // Names of one folder read in one go, each NUL-terminated, one after
  // another, as a thread gathers them.
  struct Names {
    std::string text;
    std::vector<std::uint32_t> at;  // where each name starts in text
    [[nodiscard]] std::size_t size() const { return at.size(); }
    [[nodiscard]] const char* name(std::size_t i) const { return text.data() + at[i]; }
    void clear() {
      text.clear();
      at.clear();
    }
  };
  // A large folder's run of names, shared out: memory mapped for it alone,
  // so that it goes back to the system whichever thread frees it last.
  class Run;
  struct Task {
    // Built with designated initialisers: every member has its default.
    std::shared_ptr<Node> parent = {};         // the folder holding the entry, null for a submitted one
    std::shared_ptr<const UniqueFd> top = {};  // a submitted entry's folder
    MountIdentity parentId = {};
    std::string name = {};
    std::string path = {};
    // Set: not an entry but a share of a large folder's names, [begin, end)
    // of them, inside parent.
    std::shared_ptr<const Run> names = {};
    std::size_t begin = 0;
    std::size_t end = 0;
    // Set: not an entry but the reading on of parent's listing, the next
    // run of its names.
    bool readsOn = false;
  };
  class Worker;
  void takeShare(const Task& task, Worker& worker);
  // Runs task and what it leads to; whatever is thrown there is a failure
  // of what the thread held then (failHeld). Never throws.
  void runGuarded(Task task, Worker& worker) noexcept;
  // Counts the held task failed with err, on a new walker, and lets its
  // parent go on.
  void failHeld(Task& task, Worker& worker, int err) noexcept;
  // Lets go of the held task: its parent counts it done.
  void release(Task& task, Worker& worker) noexcept;
  // Reads up to names entries (and about bytes of them) into the worker's
  // subfolders and others; true when the listing ended.
  static bool readRun(FolderListing& listing, Worker& worker, std::size_t names, std::size_t bytes);
  // As readRun, into a run of its own; the subfolders still go to the
  // worker.
  static bool readRun(FolderListing& listing, Worker& worker, Run& run);
  static void noteListingError(const FolderListing& listing, const std::string& path, Worker& worker);
  // Removes the worker's others and subfolders inside fd on this thread;
  // false when the callback stopped it.
  bool takeHere(int fd, const MountIdentity& id, const std::string& path, Worker& worker);
  // The held task reads on its node's listing: the next run is dealt.
  bool readOn(Task& task, Worker& worker);
  // Turns the run read into tasks: queued, but for the one that becomes
  // task; the listing's hold goes to a task queued last, or, ended, is let
  // go. False when nothing is left for this thread to hold.
  bool dealRun(Task& task, Worker& worker, std::shared_ptr<const Run> run, bool ended);
  // Queues a large folder's shares (in the order they are to be taken) in
  // front, dealt out with the other folders' shares there; mutex_ held.
  void pushShares(std::vector<Task> shares);
  // Whether a waiting thread may take the queue's front; mutex_ held.
  bool canTake() const;
  // The worker's entry turned out to be a folder: another thread may take
  // submitted entries.
  void leaveEntryTakers(Worker& worker);

  // Sizes the threads, the split folders' share and each walker's
  // descriptors to the open-file limit and to what is free of it now.
  // The submitting thread, before any thread of the pool exists.
  void fitDescriptors();
  void flush();
  // Runs what is queued on the calling thread; mutex_ held.
  void runHere(std::unique_lock<std::mutex>& lock);
  void startThreads();
  // The growth rule, after a thread's span of batches, busyNs of whose
  // wallNs it ran or waited for a processor: more threads while work waits
  // that no idle thread can take and the pool was busy for less than a
  // measured share of its time; mutex_ held.
  void growIfWaiting(std::uint64_t busyNs, std::uint64_t wallNs);
  // One more thread, counted as idle; false when none can be had. mutex_
  // held.
  [[nodiscard]] bool startThread();
  void work(std::stop_token stop);
  // Runs the held task and what this thread goes on with after it: a
  // listing read on, a share of names, or an entry. Throws only what
  // allocation does; task is then what the thread holds.
  void runTask(Task& task, Worker& worker);
  // True, and the pool stopped, when the worker's walk was stopped by the
  // status callback.
  bool walkerStopped(Worker& worker) noexcept;
  struct OpenedFolder;
  // Without descriptors for splitting: the submitted entry, whole, by this
  // thread's walk.
  void removeWhole(Task& task, Worker& worker);
  // Opens the held entry: what is not a folder goes at once; a folder is
  // read up to the share threshold, then removed here (removeFolderHere)
  // or split (splitFolder). True when task holds more for this thread.
  bool takeEntry(Task& task, Worker& worker);
  // The opened folder on this thread, a run at a time, then the folder
  // itself from its parent; task is released unless stopped.
  void removeFolderHere(Task& task, Worker& worker, OpenedFolder& folder, int parentFd);
  // The opened folder becomes a node (its place in the node budget taken
  // already) whose runs and subfolders are dealt out; task then holds its
  // listing or this thread's own share. dealRun's answer.
  bool splitFolder(Task& task, Worker& worker, OpenedFolder& folder, bool large);
  void childDone(std::shared_ptr<Node> parent, Worker& worker) noexcept;

  unsigned bound_;  // fewer than asked for where the descriptors are few
  unsigned cap_;    // grown at most to this many threads
  PoolClock& clock_;
  const bool measureOnly_;
  // Threads that may take submitted entries at once.
  unsigned entryTakers_;
  const RemoveOptions options_;
  LinkLedger links_;
  RemoveOptions shared_;  // options_ with the ledger
  // Set at the first entry (fitDescriptors), before any thread starts.
  bool fitted_ = false;
  std::size_t nodeBudget_ = 0;
  std::size_t walkerLimit_ = 0;
  std::atomic<std::size_t> openNodes_{0};
  std::atomic<bool> stopped_{false};

  // The caller's side.
  std::vector<Task> batch_;
  // Held, not just its address: a freed folder's address can come back
  // for another one, which would then inherit this identity.
  std::shared_ptr<const UniqueFd> lastTop_;
  MountIdentity lastTopId_;
  std::unique_ptr<Worker> inline_;  // the caller's own, with a bound of 1

  std::mutex mutex_;
  std::condition_variable_any ready_;
  std::condition_variable idle_;
  std::condition_variable room_;  // the submitter waits here while queuedEntries_ is high
  std::deque<Task> queue_;
  RemoveResult results_;
  std::size_t busy_ = 0;
  unsigned waiting_ = 0;
  unsigned takingEntries_ = 0;
  std::size_t queuedEntries_ = 0;  // submitted entries in queue_
  std::size_t queuedEntriesPeak_ = 0;
  bool submitterWaits_ = false;
  // The pool's busy and wall time in batches since the growth rule last
  // decided.
  std::uint64_t windowBusyNs_ = 0;
  std::uint64_t windowWallNs_ = 0;
  BatchTimes batchTimes_;
  std::vector<std::jthread> threads_;
};

}  // namespace vfhost
