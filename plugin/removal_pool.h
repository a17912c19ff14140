#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "host/remove_tree.h"
#include "host/unique_fd.h"

namespace qazu {

// A small bounded pool that removes independent items with removeItem.
// Threads start on demand, up to the bound; drain() waits until every item
// handed in so far is done; the destructor drains and joins. With a bound of
// 1 or less, submit() removes the item on the caller's thread.
class RemovalPool {
 public:
  explicit RemovalPool(unsigned threads);
  ~RemovalPool();
  RemovalPool(const RemovalPool&) = delete;
  RemovalPool& operator=(const RemovalPool&) = delete;

  // Removes the entry name inside the open folder (removeTreeAt): the entry
  // is never looked up through the folder's path again. displayPath is the
  // entry's path as the callback and the failures report it.
  void submit(std::shared_ptr<const vfhost::UniqueFd> folder, std::string name,
              std::string displayPath);

  // Waits until every item handed in so far is done; gives the summed
  // results of the descriptor submissions since the last drain.
  vfhost::RemoveResult drain();

 private:
  void work(std::stop_token stop);

  const unsigned bound_;
  std::mutex mutex_;
  std::condition_variable_any ready_;
  std::condition_variable idle_;
  struct Task {
    std::shared_ptr<const vfhost::UniqueFd> folder;  // null: name is a whole path
    std::string name;
    std::string displayPath;
  };
  void run(const Task& task);

  std::deque<Task> queue_;
  vfhost::RemoveResult results_;
  std::size_t busy_ = 0;
  unsigned waiting_ = 0;
  std::vector<std::jthread> threads_;
};

}  // namespace qazu
