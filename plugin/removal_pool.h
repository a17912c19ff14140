// SPDX-License-Identifier: MIT
#pragma once

// The walk's removal threads, a thin layer on vfhost::ParallelRemoval.
// Failure rule: as ParallelRemoval's: nothing throws, also when memory runs
// out (on any of its threads: a failure, ENOMEM); what cannot be removed
// stays and is counted in drain()'s result.

#include <memory>
#include <string>

#include "host/files/parallel_removal.h"
#include "host/files/remove_tree.h"
#include "host/base/unique_fd.h"

namespace qazu {

// The threads that remove a folder line's entries (vfhost::ParallelRemoval:
// the work is split at every folder below the entries too, so one huge entry
// gets every thread). Threads start on demand, up to the bound, and past it
// while they wait on the device rather than run; drain()
// waits until every item handed in so far is done; the destructor drains
// and joins. With a bound of 1 or less, submit() removes the item on the
// caller's thread. Once the process is asked to stop (vfhost::stopSignal),
// each thread ends at its next item and drain() returns with what is left
// still there. submit() and drain() from one thread (the walk's).
class RemovalPool {
 public:
  // options as ParallelRemoval takes them: its callback is called from the
  // pool's threads, and on the caller's with a bound of 1 or less.
  explicit RemovalPool(unsigned threads, vfhost::RemoveOptions options = {});
  ~RemovalPool() = default;
  RemovalPool(const RemovalPool&) = delete;
  RemovalPool& operator=(const RemovalPool&) = delete;

  // Removes the entry name inside the open folder (as removeTreeAt): the
  // entry is never looked up through the folder's path again. displayPath is
  // the entry's path as the callback and the failures report it.
  void submit(std::shared_ptr<const vfhost::UniqueFd> folder, std::string name,
              std::string displayPath);

  // Waits until every item handed in so far is done; gives the summed
  // results since the last drain.
  [[nodiscard]] vfhost::RemoveResult drain();

 private:
  vfhost::ParallelRemoval removal_;
};

}  // namespace qazu
