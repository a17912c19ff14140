#include "plugin/removal_pool.h"

#include <fcntl.h>

#include <utility>

#include "host/fs.h"

namespace qazu {

RemovalPool::RemovalPool(unsigned threads) : removal_(threads) {}

void RemovalPool::submit(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos || slash + 1 == path.size()) return;
  std::string parent = slash == 0 ? "/" : path.substr(0, slash);
  std::string name = path.substr(slash + 1);
  if (name == "." || name == "..") return;
  // The entries of one folder line share their parent's descriptor.
  if (!lastParentFd_ || parent != lastParent_) {
    auto fd = std::make_shared<vfhost::UniqueFd>(
        ::open(parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!fd->valid()) return;
    lastParentFd_ = std::move(fd);
    lastParent_ = std::move(parent);
  }
  removal_.submit(lastParentFd_, std::move(name), std::move(path));
}

void RemovalPool::submit(std::shared_ptr<const vfhost::UniqueFd> folder, std::string name,
                         std::string displayPath) {
  removal_.submit(std::move(folder), std::move(name), std::move(displayPath));
}

vfhost::RemoveResult RemovalPool::drain() {
  lastParentFd_.reset();
  return removal_.drain();
}

}  // namespace qazu
