#pragma once
// One JSON reader for every qz library: nlohmann's DOM builder with a
// nesting limit, the place where reading stopped, and a message that never
// quotes the input (the text read may be a decrypted payload or fields about
// to be encrypted, and an error message must not carry them in the clear).
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace qz_base {

struct JsonReadError {
  // The reader's message without its "[json.exception.<kind>.<id>] " tag and
  // without any excerpt of the input. Syntax errors keep the reader's own
  // "parse error at line L, column C: " lead-in; other errors (a number too
  // large for a double) have none. For the nesting limit:
  // "nesting deeper than N levels".
  std::string message;
  // 0-based byte index where reading stopped (text size at the end of
  // input); for the nesting limit, the bracket that opened the level too
  // many.
  std::size_t index = 0;
  bool too_deep = false;
};

// Reads one complete JSON text (trailing whitespace allowed, nothing else),
// refusing arrays and objects nested deeper than `max_depth`. Never throws a
// JSON exception.
[[nodiscard]] std::expected<nlohmann::ordered_json, JsonReadError> read_json(std::string_view text, std::size_t max_depth);

// 1-based line and column (in bytes) of the byte at 0-based `index` of
// `text`; an index past the end counts as the end.
struct JsonPosition {
  std::size_t line;
  std::size_t column;
};
JsonPosition json_position(std::string_view text, std::size_t index);

}  // namespace qz_base
