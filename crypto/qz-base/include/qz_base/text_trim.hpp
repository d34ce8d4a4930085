#pragma once
// Trimming of Unicode white space (the White_Space property), as used for
// environment switches, the agents policy's Markdown and the Python-facing
// text helpers; here so the engine and the bindings share one definition.
#include <cstddef>
#include <string_view>

#include "qz_base/utf8.hpp"

namespace qz_base {

inline bool is_unicode_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// `s` without leading and trailing white space. Bytes that are not valid
// UTF-8 decode as U+FFFD, which is not white space, so they are kept.
inline std::string_view trim_white_space(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    std::size_t i = begin;
    if (!is_unicode_white_space(next_code_point(s, i))) break;
    begin = i;
  }
  s.remove_prefix(begin);
  // A last byte that is ASCII and not white space ends the last code point
  // whatever precedes it: nothing to trim (the common case of a log line).
  if (!s.empty()) {
    const auto last = static_cast<unsigned char>(s.back());
    if (last < 0x80 && !is_unicode_white_space(last)) return s;
  }
  // Walk forward once, remembering where the last non-space character ended.
  std::size_t end = 0;
  std::size_t i = 0;
  while (i < s.size()) {
    const char32_t c = next_code_point(s, i);
    if (!is_unicode_white_space(c)) end = i;
  }
  return s.substr(0, end);
}

}  // namespace qz_base
