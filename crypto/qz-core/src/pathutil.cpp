/*
 * Lexical path helpers that work on the text alone and never touch the filesystem. They detect
 * absolute paths, join a base with a relative path, and split off a parent or the last component.
 * resolve and join_path differ only in which paths they return unchanged. resolve also keeps
 * drive-letter paths such as "C:\x" or "c:/x". join_path keeps only paths that start with '/'.
 */
#include "qz_core/pathutil.hpp"

namespace qz_core::pathutil {

bool is_absolute_xplat_path(std::string_view path) {
  if (path.empty()) return false;
  if (path[0] == '/') return true;
  // The first three characters must be ASCII to match, so bytes suffice.
  if (path.size() < 3) return false;
  const char c = path[0];
  const bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
  return letter && path[1] == ':' && (path[2] == '\\' || path[2] == '/');
}

std::string resolve(std::string_view base, std::string_view path) {
  if (is_absolute_xplat_path(path)) return std::string(path);
  std::string out(base);
  if (!out.empty() && out.back() != '/') out.push_back('/');
  out.append(path);
  return out;
}

std::string join_path(std::string_view base, std::string_view rel) {
  if (!rel.empty() && rel.front() == '/') return std::string(rel);
  if (base.empty()) return std::string(rel);
  std::string out(base);
  if (out.back() != '/') out.push_back('/');
  out += rel;
  return out;
}

// Trailing slashes and a trailing "." component are skipped before the last real component is cut
// off. For "a/b/./", "." is skipped and "b" is found at start 2, so rest "a/" becomes "a". A lone
// "/" or "" gives nullopt.
std::optional<std::string> parent_of(std::string_view p) {
  if (p.empty()) return std::nullopt;
  const bool rooted = p.front() == '/';
  std::size_t end = p.size();
  std::size_t start = 0;
  while (true) {
    while (end > 0 && p[end - 1] == '/') --end;
    if (end == 0) return std::nullopt;  // only the root
    const std::size_t slash = p.rfind('/', end - 1);
    start = slash == std::string_view::npos ? 0 : slash + 1;
    // "." after the first component is no component of its own.
    if (p.substr(start, end - start) == "." && start > 0) {
      end = start;
      continue;
    }
    break;
  }
  std::string_view rest = p.substr(0, start);
  while (true) {
    while (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
    if (rest.ends_with("/.")) {
      rest.remove_suffix(1);
      continue;
    }
    break;
  }
  // A rooted path whose parent is the root, like "/a", leaves rest empty and returns "/". An
  // unrooted single component like "a" returns an empty string, not nullopt.
  if (rest.empty() && rooted) return std::string("/");
  return std::string(rest);
}

std::string_view file_name_of(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  // The loop above stops at one character, so "/" stays "/" and names itself, while "a/b/" gives
  // "b".
  const std::size_t idx = path.rfind('/');
  return idx == std::string_view::npos ? path : path.substr(idx + 1);
}

}  // namespace qz_core::pathutil
