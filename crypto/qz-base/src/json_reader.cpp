#include "qz_base/json_reader.hpp"

#include <algorithm>
#include <string>

namespace qz_base {
namespace {

using Json = nlohmann::ordered_json;
using DomParser = nlohmann::detail::json_sax_dom_parser<Json>;

// The DOM builder with a nesting limit. sax_parse calls these members
// through the static type, so hiding the base's members suffices.
class DepthLimitedParser : public DomParser {
 public:
  DepthLimitedParser(Json& root, std::size_t max_depth)
      : DomParser(root, /*allow_exceptions=*/true), max_depth_(max_depth) {}

  bool start_object(std::size_t n) { return enter() && DomParser::start_object(n); }
  bool end_object() {
    --depth_;
    return DomParser::end_object();
  }
  bool start_array(std::size_t n) { return enter() && DomParser::start_array(n); }
  bool end_array() {
    --depth_;
    return DomParser::end_array();
  }

  // Every reader error passes here with the count of characters read (the
  // failing one included) before the base builder throws it.
  template <class Exception>
  bool parse_error(std::size_t chars_read, const std::string& last_token, const Exception& ex) {
    error_at_ = chars_read;
    return DomParser::parse_error(chars_read, last_token, ex);
  }

  std::size_t error_at() const { return error_at_; }

 private:
  bool enter() {
    if (depth_ == max_depth_) return false;
    ++depth_;
    return true;
  }
  std::size_t max_depth_;
  std::size_t depth_ = 0;
  std::size_t error_at_ = 0;
};

// Index of the bracket that opened level max_depth + 1. Everything before it
// has been accepted by the reader, so a plain string-aware scan is exact.
std::size_t too_deep_index(std::string_view text, std::size_t max_depth) {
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
      if (++depth > max_depth) return i;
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

// The reader's text without its "[json.exception...]" tag and without any
// excerpt of the input ("last read: '...'", "parsing '...'"); what it
// expected next is kept.
std::string clean_message(std::string_view m) {
  if (m.starts_with("[json.exception.")) {
    if (const auto close = m.find("] "); close != std::string_view::npos) m.remove_prefix(close + 2);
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

std::expected<nlohmann::ordered_json, JsonReadError> read_json(std::string_view text, std::size_t max_depth) {
  Json root;
  DepthLimitedParser sax(root, max_depth);
  try {
    // The builder throws its errors; the only quiet stop is the depth limit.
    if (!Json::sax_parse(text, &sax)) {
      return std::unexpected(JsonReadError{"nesting deeper than " + std::to_string(max_depth) + " levels",
                                           too_deep_index(text, max_depth), true});
    }
  } catch (const Json::exception& ex) {
    const std::size_t at = sax.error_at();
    return std::unexpected(JsonReadError{clean_message(ex.what()), at == 0 ? 0 : at - 1, false});
  }
  return root;
}

JsonPosition json_position(std::string_view text, std::size_t index) {
  index = std::min(index, text.size());
  std::size_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < index; ++i) {
    if (text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return {line, index - line_start + 1};
}

}  // namespace qz_base
