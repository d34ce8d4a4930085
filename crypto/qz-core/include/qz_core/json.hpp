#pragma once
// The engine's JSON value model and its one parse entry point.
//
// Objects keep their members' insertion order everywhere in the engine;
// whoever needs a sorted form (canonical JSON, the row hash) sorts itself.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string_view>

#include <nlohmann/json.hpp>

#include "qz_core/error.hpp"

namespace qz_core {

using Json = nlohmann::ordered_json;

// Arrays and objects nested deeper than this are refused by parse_json, so
// that the recursive walkers of the engine (canonical JSON, the row hash)
// never meet a value that could exhaust the stack.
inline constexpr std::size_t kJsonMaxDepth = 128;

// Parses one complete JSON text (trailing whitespace allowed, nothing else).
// Never throws a JSON exception; the error carries the reader's message and,
// when known, the 1-based line and column (in bytes) where it stopped.
[[nodiscard]] std::expected<Json, JsonError> parse_json(std::string_view text);
[[nodiscard]] inline std::expected<Json, JsonError> parse_json(std::span<const std::uint8_t> bytes) {
  return parse_json(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// parse_json with the error already turned into Error::Json.
[[nodiscard]] inline Result<Json> parse_json_result(std::string_view text) {
  auto r = parse_json(text);
  if (!r) return std::unexpected(Error(std::move(r.error())));
  return std::move(*r);
}
[[nodiscard]] inline Result<Json> parse_json_result(std::span<const std::uint8_t> bytes) {
  return parse_json_result(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

}  // namespace qz_core
