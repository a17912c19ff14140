// SPDX-License-Identifier: MIT
#include "plugin/removal_pool.h"

#include <utility>

namespace qazu {

RemovalPool::RemovalPool(unsigned threads, vfhost::RemoveOptions options)
    : removal_(threads, options) {}

void RemovalPool::submit(std::shared_ptr<const vfhost::UniqueFd> folder, std::string name,
                         std::string displayPath) {
  removal_.submit(std::move(folder), std::move(name), std::move(displayPath));
}

vfhost::RemoveResult RemovalPool::drain() { return removal_.drain(); }

}  // namespace qazu
