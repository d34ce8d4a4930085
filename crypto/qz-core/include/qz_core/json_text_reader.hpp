#pragma once
// A reader of many JSON texts in a row: the lines of a log and the payloads
// decrypted from them.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string_view>

#include "qz_core/json.hpp"

namespace qz_core {

// Reads many JSON texts one after another (the lines of a log, the
// payloads decrypted from them) into the same values, with the same errors,
// as parse_json, at a fraction of its cost: a reused simdjson parser
// validates the text and the value is built from its document. Whatever
// simdjson refuses (a syntax error, a byte order mark, a nesting or number
// it does not settle like parse_json) goes to parse_json, which decides.
class JsonTextReader {
 public:
  JsonTextReader();
  ~JsonTextReader();
  JsonTextReader(const JsonTextReader&) = delete;
  JsonTextReader& operator=(const JsonTextReader&) = delete;

  [[nodiscard]] std::expected<Json, JsonError> parse(std::string_view text);
  [[nodiscard]] std::expected<Json, JsonError> parse(std::span<const std::uint8_t> bytes) {
    return parse(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  }
  // The same for a text followed in memory by at least `padding()` more
  // readable bytes (of any value): read in place, without a copy.
  [[nodiscard]] std::expected<Json, JsonError> parse_padded(std::string_view text);

  static std::size_t padding();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace qz_core
