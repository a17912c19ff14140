// SPDX-License-Identifier: MIT
#include "host/base/path.h"

namespace vfhost {

namespace {

// Drops final "/"s while more than `keep` characters are left: 1 keeps the
// root "/", 0 strips every one.
std::string_view trimSlashes(std::string_view path, std::size_t keep) {
  while (path.size() > keep && path.back() == '/') path.remove_suffix(1);
  return path;
}

}  // namespace

std::string joinPath(std::string_view folder, std::string_view name) {
  // Nothing is kept, not even the root's slash, so "/" and "a" give "/a" and not "//a"; an empty
  // folder gives "/a" as well.
  folder = trimSlashes(folder, 0);
  while (!name.empty() && name.front() == '/') name.remove_prefix(1);
  std::string joined;
  joined.reserve(folder.size() + 1 + name.size());
  joined.append(folder);
  joined.push_back('/');
  joined.append(name);
  return joined;
}

std::string lastPathComponent(std::string_view path) {
  path = trimSlashes(path, 1);
  // "///" arrives here as "/" too; without this case the search below would return an empty name.
  if (path == "/") return "/";
  std::size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::string deletingLastPathComponent(std::string_view path) {
  path = trimSlashes(path, 1);
  std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return "";
  // "/a//b" is cut to "/a/" and trimmed to "/a"; "/a" is cut to nothing, which stands for the
  // root.
  path = trimSlashes(path.substr(0, slash), 0);
  if (path.empty()) return "/";
  return std::string(path);
}

std::string withoutTrailingSlashes(std::string_view path) {
  return std::string(trimSlashes(path, 1));
}

}  // namespace vfhost
