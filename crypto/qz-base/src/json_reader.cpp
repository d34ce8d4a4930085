#include "qz_base/json_reader.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "qz_base/json_object_builder.hpp"

namespace qz_base {
namespace {

using Json = nlohmann::ordered_json;

// The DOM builder of the reader, with a nesting limit. nlohmann's own
// builder inserts each key through the object's scan for an equal key; this
// one finds a repeated key through JsonObjectBuilder, with the same outcome
// (first place, last value) in time linear in the member count.
class DepthLimitedBuilder {
 public:
  DepthLimitedBuilder(Json& root, std::size_t max_depth) : root_(root), max_depth_(max_depth) {}

  bool null() { return put(nullptr); }
  bool boolean(bool v) { return put(v); }
  bool number_integer(Json::number_integer_t v) { return put(v); }
  bool number_unsigned(Json::number_unsigned_t v) { return put(v); }
  bool number_float(Json::number_float_t v, const Json::string_t&) { return put(v); }
  bool string(Json::string_t& v) { return put(std::move(v)); }
  bool binary(Json::binary_t& v) { return put(std::move(v)); }

  bool start_object(std::size_t) {
    if (stack_.size() == max_depth_) return false;
    Json& object = place(Json::value_t::object);
    stack_.push_back({&object, qz_base::JsonObjectBuilder(object.get_ref<Json::object_t&>())});
    return true;
  }
  bool key(Json::string_t& k) {
    slot_ = &stack_.back().members->slot(std::move(k));
    return true;
  }
  bool end_object() {
    stack_.pop_back();
    return true;
  }
  bool start_array(std::size_t) {
    if (stack_.size() == max_depth_) return false;
    stack_.push_back({&place(Json::value_t::array), std::nullopt});
    return true;
  }
  bool end_array() {
    stack_.pop_back();
    return true;
  }

  // Every reader error passes here with the count of characters read (the
  // failing one included); the error is thrown on to read_json.
  template <class Exception>
  bool parse_error(std::size_t chars_read, const std::string&, const Exception& ex) {
    error_at_ = chars_read;
    throw ex;
  }

  std::size_t error_at() const { return error_at_; }

 private:
  struct Level {
    Json* value;
    std::optional<qz_base::JsonObjectBuilder> members;  // objects only
  };

  template <class V>
  bool put(V&& v) {
    place(std::forward<V>(v));
    return true;
  }

  // Where the next value goes: the root, the end of the open array, or the
  // member slot the last key chose.
  template <class V>
  Json& place(V&& v) {
    if (stack_.empty()) {
      root_ = Json(std::forward<V>(v));
      return root_;
    }
    Level& open = stack_.back();
    if (!open.members) {
      auto& items = open.value->get_ref<Json::array_t&>();
      items.emplace_back(std::forward<V>(v));
      return items.back();
    }
    *slot_ = Json(std::forward<V>(v));
    return *slot_;
  }

  Json& root_;
  std::size_t max_depth_;
  std::vector<Level> stack_;
  Json* slot_ = nullptr;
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
  DepthLimitedBuilder sax(root, max_depth);
  try {
    // The builder throws its errors; the only quiet stop is the depth limit.
    if (!Json::sax_parse(text, &sax)) {
      return std::unexpected(JsonReadError{"nesting deeper than " + std::to_string(max_depth) + " levels",
                                           too_deep_index(text, max_depth), true});
    }
  } catch (const Json::exception& ex) {
    release_json(root);
    const std::size_t at = sax.error_at();
    return std::unexpected(JsonReadError{clean_message(ex.what()), at == 0 ? 0 : at - 1, false});
  } catch (...) {
    // Out of memory, most likely: what was built goes without allocating.
    release_json(root);
    throw;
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
