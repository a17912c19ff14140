// SPDX-License-Identifier: MIT
#pragma once

// The order in which the parallel removal queues a large folder's shares of
// names: dealt out with the shares of other folders already at the queue's
// front, so that free threads spread over folders before they double up in
// one (and wait for each other on its lock). Failure rule: nothing fails
// but allocation, which throws std::bad_alloc and leaves the queue as it
// was (T's moves must not throw); any thread, on a queue it holds.

#include <algorithm>
#include <cstddef>
#include <deque>
#include <iterator>
#include <utility>
#include <vector>

namespace vfhost {

// Takes the run of shares at the queue's front (isShare), groups them by
// folder (folderOf, compared with ==) in the order the folders first appear,
// adds `shares` (one folder's, in the order they are to be taken) as the last
// group, and puts them back in front one from each group per round, each
// group in its own order. What follows the run stays as it was.
template <class T, class IsShare, class FolderOf>
void dealSharesAtFront(std::deque<T>& queue, std::vector<T> shares, IsShare isShare,
                       FolderOf folderOf) {
  if (shares.empty()) return;
  std::size_t run = 0;
  while (run < queue.size() && isShare(queue[run])) ++run;
  const std::size_t added = shares.size();
  const std::size_t total = run + added;
  // What may fail comes first: the plan and the room in front. After it
  // only moves, so the queue is dealt whole or not touched.
  std::vector<std::size_t> group(total), rank(total), order(total), firstOf, sizes;
  firstOf.reserve(run + 1);
  sizes.reserve(run + 1);
  std::vector<T> dealt;
  dealt.reserve(total);
  queue.insert(queue.begin(), std::make_move_iterator(shares.begin()), std::make_move_iterator(shares.end()));
  // Item i of the run (i < run) now stands at added + i, the new shares
  // (i >= run) at i - run: those are a group of their own, the last.
  const auto at = [&](std::size_t i) -> T& { return i < run ? queue[added + i] : queue[i - run]; };
  for (std::size_t i = 0; i < run; ++i) {
    std::size_t g = 0;
    while (g < firstOf.size() && !(folderOf(at(firstOf[g])) == folderOf(at(i)))) ++g;
    if (g == firstOf.size()) {
      firstOf.push_back(i);
      sizes.push_back(0);
    }
    group[i] = g;
    rank[i] = sizes[g]++;
  }
  for (std::size_t i = run; i < total; ++i) {
    group[i] = firstOf.size();
    rank[i] = i - run;
  }
  // One from each group per round, each group in its own order.
  for (std::size_t i = 0; i < total; ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return rank[a] != rank[b] ? rank[a] < rank[b] : group[a] < group[b];
  });
  for (std::size_t i : order) dealt.push_back(std::move(at(i)));
  for (std::size_t i = 0; i < total; ++i) queue[i] = std::move(dealt[i]);
}

}  // namespace vfhost
