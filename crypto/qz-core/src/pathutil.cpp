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

}  // namespace qz_core::pathutil
