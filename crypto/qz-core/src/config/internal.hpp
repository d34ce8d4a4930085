#pragma once
// What the configuration loader's parts (schema, environment references,
// extends chains, loading) share; not part of the engine's public face.
#include <string>
#include <string_view>
#include <utility>

#include "qz_base/utf8.hpp"
#include "qz_core/error.hpp"

namespace qz_core::config_detail {

// A path as shown in a message: invalid UTF-8 replaced.
inline std::string display(std::string_view path) { return qz_base::utf8_lossy(path); }

inline Error invalid(std::string reason) { return Error::invalid_config(std::move(reason)); }

// Unicode White_Space, as trimmed by the vault keys and the vault scan.
inline bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

inline std::string_view trim_unicode(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    std::size_t next = begin;
    if (!is_unicode_space(qz_base::next_code_point(s, next))) break;
    begin = next;
  }
  std::size_t end = begin;
  std::size_t i = begin;
  while (i < s.size()) {
    if (!is_unicode_space(qz_base::next_code_point(s, i))) end = i;
  }
  return s.substr(begin, end - begin);
}

}  // namespace qz_core::config_detail
