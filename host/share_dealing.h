// SPDX-License-Identifier: MIT
#pragma once

// The order in which the parallel removal queues a large folder's shares of
// names: dealt out with the shares of other folders already at the queue's
// front, so that free threads spread over folders before they double up in
// one (and wait for each other on its lock). Failure rule: nothing fails
// but allocation, which throws std::bad_alloc with the front's shares taken
// out; any thread, on a queue it holds.

#include <algorithm>
#include <cstddef>
#include <deque>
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
  std::vector<std::vector<T>> folders;
  while (!queue.empty() && isShare(queue.front())) {
    T t = std::move(queue.front());
    queue.pop_front();
    auto same = std::find_if(folders.begin(), folders.end(), [&](const std::vector<T>& f) {
      return folderOf(f.front()) == folderOf(t);
    });
    if (same == folders.end()) {
      folders.emplace_back().push_back(std::move(t));
    } else {
      same->push_back(std::move(t));
    }
  }
  folders.push_back(std::move(shares));
  std::vector<T> dealt;
  for (std::size_t round = 0;; ++round) {
    bool any = false;
    for (std::vector<T>& f : folders) {
      if (round < f.size()) {
        dealt.push_back(std::move(f[round]));
        any = true;
      }
    }
    if (!any) break;
  }
  for (std::size_t i = dealt.size(); i-- > 0;) queue.push_front(std::move(dealt[i]));
}

}  // namespace vfhost
