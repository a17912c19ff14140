// SPDX-License-Identifier: MIT
#include "plugin/removal_pool.h"

#include <utility>

#include "host/stop_signals.h"

namespace qazu {

namespace {

vfhost::RemoveOptions untilStopped() {
  vfhost::RemoveOptions options;
  options.callback = &vfhost::stopRequestedCallback;
  return options;
}

}  // namespace

RemovalPool::RemovalPool(unsigned threads) : removal_(threads, untilStopped()) {}

void RemovalPool::submit(std::shared_ptr<const vfhost::UniqueFd> folder, std::string name,
                         std::string displayPath) {
  // Moving passes on this call's share of the open folder; a caller that kept its own copy still
  // holds the descriptor open.
  removal_.submit(std::move(folder), std::move(name), std::move(displayPath));
}

// submit() returns nothing, so a caller learns here which removals failed.
vfhost::RemoveResult RemovalPool::drain() { return removal_.drain(); }

}  // namespace qazu
