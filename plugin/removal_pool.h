#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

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

  void submit(std::string path);
  void drain();

 private:
  void work(std::stop_token stop);

  const unsigned bound_;
  std::mutex mutex_;
  std::condition_variable_any ready_;
  std::condition_variable idle_;
  std::deque<std::string> queue_;
  std::size_t busy_ = 0;
  unsigned waiting_ = 0;
  std::vector<std::jthread> threads_;
};

}  // namespace qazu
