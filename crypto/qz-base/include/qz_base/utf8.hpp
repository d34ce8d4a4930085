#pragma once
// UTF-8 helpers: validation with the position of the first bad sequence,
// decoding one code point, and lossy conversion for display.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace qz_base {

struct Utf8Error {
  std::size_t valid_up_to;          // bytes before the first invalid sequence
  std::optional<std::size_t> len;   // length of that sequence; none when the input ends inside it
  std::string message() const;      // "invalid utf-8 sequence of 1 bytes from index 3" style text
};

// The first invalid sequence of `s`, or none when `s` is valid UTF-8.
std::optional<Utf8Error> check_utf8(std::string_view s);
inline bool is_utf8(std::string_view s) { return !check_utf8(s).has_value(); }

// Decodes the code point starting at s[i] and advances i. Invalid bytes
// decode as U+FFFD, consuming the longest invalid prefix (maximal subpart).
char32_t next_code_point(std::string_view s, std::size_t& i);

// Appends the UTF-8 encoding of `cp` to `out`.
void append_utf8(std::string& out, char32_t cp);

// `s` with every invalid sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view s);

}  // namespace qz_base
