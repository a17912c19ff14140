#include "plugin/removal_pool.h"

#include <utility>

#include "host/fs.h"

namespace qazu {

RemovalPool::RemovalPool(unsigned threads) : bound_(threads) {}

RemovalPool::~RemovalPool() {
  drain();
  for (auto& thread : threads_) thread.request_stop();
  ready_.notify_all();
  threads_.clear();  // joins
}

void RemovalPool::submit(std::shared_ptr<const vfhost::UniqueFd> folder, std::string name,
                         std::string displayPath) {
  Task task{std::move(folder), std::move(name), std::move(displayPath)};
  if (bound_ <= 1) {
    run(task);
    return;
  }
  std::unique_lock lock(mutex_);
  queue_.push_back(std::move(task));
  // A new thread only when the idle ones cannot take what is queued; a
  // failure to start one leaves the work to those already running, or to
  // the caller.
  if (queue_.size() > waiting_ && threads_.size() < bound_) {
    try {
      threads_.emplace_back([this](std::stop_token stop) { work(stop); });
    } catch (...) {
      if (threads_.empty()) {
        Task item = std::move(queue_.back());
        queue_.pop_back();
        lock.unlock();
        run(item);
        return;
      }
    }
  }
  lock.unlock();
  ready_.notify_one();
}

vfhost::RemoveResult RemovalPool::drain() {
  std::unique_lock lock(mutex_);
  idle_.wait(lock, [this] { return queue_.empty() && busy_ == 0; });
  return std::exchange(results_, {});
}

void RemovalPool::run(const Task& task) {
  if (!task.folder) {
    vfhost::removeItem(task.name);
    return;
  }
  vfhost::RemoveResult r = vfhost::removeTreeAt(task.folder->get(), task.name, task.displayPath);
  std::lock_guard lock(mutex_);
  results_ += r;
}

void RemovalPool::work(std::stop_token stop) {
  std::unique_lock lock(mutex_);
  for (;;) {
    ++waiting_;
    bool got = ready_.wait(lock, stop, [this] { return !queue_.empty(); });
    --waiting_;
    if (!got) return;
    Task item = std::move(queue_.front());
    queue_.pop_front();
    ++busy_;
    lock.unlock();
    run(item);
    lock.lock();
    --busy_;
    if (queue_.empty() && busy_ == 0) idle_.notify_all();
  }
}

}  // namespace qazu
