/*
 * Lexical path handling done by string scanning alone. normalize rebuilds a path from its
 * non-empty components that are not ".". split cuts a normalized path at its last separator. join
 * glues a directory and a name with one separator.
 */
#include "storage_paths.hpp"

#include <vector>

namespace qz_core::storage_paths {

std::string normalize(std::string_view path) {
  // Empty input stays empty; it does not become ".".
  if (path.empty()) return {};
  const bool absolute = path.front() == '/';
  std::string out;
  if (absolute) out.push_back('/');
  std::size_t i = 0;
  bool first = true;
  while (i < path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    const std::string_view comp = path.substr(i, j - i);
    i = j + 1;
    if (comp.empty() || comp == ".") continue;
    if (!first) out.push_back('/');
    out.append(comp);
    first = false;
  }
  if (out.empty()) out.push_back('.');
  return out;
}

Split split(std::string_view p) {
  Split s;
  // "/a" gives parent "/" and name "a"; "a/.." gives parent "a" and no name; "a" gives an empty
  // parent.
  if (p.empty() || p == "/" || p == ".") return s;
  const std::size_t idx = p.rfind('/');
  std::string_view last = p;
  if (idx != std::string_view::npos) {
    last = p.substr(idx + 1);
    s.parent = idx == 0 ? std::string("/") : std::string(p.substr(0, idx));
  }
  if (last != ".." && !last.empty()) s.name = std::string(last);
  return s;
}

std::string join(std::string_view dir, std::string_view name) {
  std::string out(dir);
  // A separator already at the end is not doubled: join("/", "x") is "/x".
  if (!out.empty() && out.back() != '/') out.push_back('/');
  out.append(name);
  return out;
}

}  // namespace qz_core::storage_paths
