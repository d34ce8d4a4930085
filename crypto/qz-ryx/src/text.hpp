#pragma once
// Message assembly: text pieces and decimal integers, concatenated.
#include <concepts>
#include <string>
#include <string_view>

namespace qz_ryx::detail {

inline void append_piece(std::string& out, std::string_view s) { out += s; }
template <std::integral T>
  requires(!std::same_as<T, char>)
void append_piece(std::string& out, T v) {
  out += std::to_string(v);
}

template <class... A>
std::string cat(const A&... parts) {
  std::string out;
  (append_piece(out, parts), ...);
  return out;
}

}  // namespace qz_ryx::detail
