#include "qz_core/json.hpp"

#include <string>

namespace qz_core {
namespace {

using DomParser = nlohmann::detail::json_sax_dom_parser<Json>;

// The reader's own DOM builder with a nesting limit. sax_parse calls these
// members through the static type, so hiding the base's members suffices.
class DepthLimitedParser : public DomParser {
 public:
  explicit DepthLimitedParser(Json& root) : DomParser(root, /*allow_exceptions=*/true) {}

  bool start_object(std::size_t n) { return enter() && DomParser::start_object(n); }
  bool end_object() { --depth_; return DomParser::end_object(); }
  bool start_array(std::size_t n) { return enter() && DomParser::start_array(n); }
  bool end_array() { --depth_; return DomParser::end_array(); }

  // Every reader error passes here with the count of characters read (the
  // failing one included) before the base builder throws it.
  template <class Exception>
  bool parse_error(std::size_t chars_read, const std::string& last_token, const Exception& ex) {
    error_at_ = chars_read;
    return DomParser::parse_error(chars_read, last_token, ex);
  }

  bool too_deep() const { return too_deep_; }
  std::size_t error_at() const { return error_at_; }

 private:
  bool enter() {
    if (depth_ == kJsonMaxDepth) {
      too_deep_ = true;
      return false;
    }
    ++depth_;
    return true;
  }
  std::size_t depth_ = 0;
  bool too_deep_ = false;
  std::size_t error_at_ = 0;
};

// 1-based line and column of the byte at 0-based `index`.
void set_position(JsonError& e, std::string_view text, std::size_t index) {
  if (index > text.size()) index = text.size();
  const std::string_view before = text.substr(0, index);
  std::size_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < before.size(); ++i) {
    if (before[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  e.line = line;
  e.column = index - line_start + 1;
}

// Index of the bracket that opened level kJsonMaxDepth + 1. Everything before
// it has been accepted by the reader, so a plain string-aware scan is exact.
std::size_t too_deep_index(std::string_view text) {
  std::size_t depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') ++i;
      else if (c == '"') in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kJsonMaxDepth) return i;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return text.size();
}

// The reader's own names of what it expected next.
constexpr std::string_view kExpectedNames[] = {
    "true literal", "false literal", "null literal", "string literal", "number literal", "'['", "'{'", "']'",
    "'}'", "':'", "','", "end of input", "'[', '{', or a literal", "unknown token",
};

// The reader's text without its "[json.exception.<kind>.<id>] " tag, without
// the "parse error at line L, column C: " lead-in (the position is carried
// separately) and without any excerpt of the input ("last read: '...'",
// "parsing '...'"): the text parsed may be a decrypted payload, and error
// messages must not show its content.
std::string bare_message(const char* what) {
  std::string_view m(what);
  if (m.starts_with("[json.exception.")) {
    const auto close = m.find("] ");
    if (close != std::string_view::npos) m.remove_prefix(close + 2);
  }
  if (m.starts_with("parse error")) {
    const auto colon = m.find(": ");
    if (colon != std::string_view::npos) m.remove_prefix(colon + 2);
  }
  std::string expected;
  if (const auto excerpt = m.find("; last read: '"); excerpt != std::string_view::npos) {
    for (const std::string_view name : kExpectedNames) {
      const std::string tail = "'; expected " + std::string(name);
      if (m.ends_with(tail)) {
        expected = "; expected " + std::string(name);
        break;
      }
    }
    m = m.substr(0, excerpt);
  } else if (const auto token = m.find(" parsing '"); token != std::string_view::npos) {
    m = m.substr(0, token);
  }
  return std::string(m) + expected;
}

}  // namespace

std::expected<Json, JsonError> parse_json(std::string_view text) {
  Json root;
  DepthLimitedParser sax(root);
  try {
    if (!Json::sax_parse(text, &sax)) {
      // The builder throws its errors; the only quiet stop is our depth limit.
      JsonError e{sax.too_deep() ? "recursion limit exceeded" : "invalid JSON text", 0, 0};
      if (sax.too_deep()) set_position(e, text, too_deep_index(text));
      return std::unexpected(std::move(e));
    }
  } catch (const Json::exception& ex) {
    JsonError e{bare_message(ex.what()), 0, 0};
    if (const std::size_t at = sax.error_at(); at != 0) set_position(e, text, at - 1);
    return std::unexpected(std::move(e));
  }
  return root;
}

}  // namespace qz_core
