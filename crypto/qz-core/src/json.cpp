#include "qz_core/json.hpp"

#include <string>

#include "qz_base/json_reader.hpp"

namespace qz_core {

std::expected<Json, JsonError> parse_json(std::string_view text) {
  auto read = qz_base::read_json(text, kJsonMaxDepth);
  if (read) return std::move(*read);
  const qz_base::JsonReadError& failure = read.error();
  // The position is carried separately, so the reader's "parse error at
  // line L, column C: " lead-in goes.
  std::string_view message = failure.message;
  if (failure.too_deep) {
    message = "recursion limit exceeded";
  } else if (message.starts_with("parse error")) {
    if (const auto colon = message.find(": "); colon != std::string_view::npos) message.remove_prefix(colon + 2);
  }
  const qz_base::JsonPosition at = qz_base::json_position(text, failure.index);
  return std::unexpected(JsonError{std::string(message), at.line, at.column});
}

}  // namespace qz_core
