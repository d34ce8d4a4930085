#include "qz_core/json.hpp"
#include "qz_core/json_text_reader.hpp"

#include <simdjson.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <string>

#include "qz_base/json_object_builder.hpp"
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

// ---- the reader of many texts ----

namespace qz_core {

namespace {

namespace dom = simdjson::dom;

// Builds the engine's value of a document simdjson validated. `zero` is set
// when an integer 0 was met: simdjson reads "-0" as that too, where
// parse_json keeps it signed, so the caller looks at the text again.
//
// Each member's place is taken before its value is built, so that a failure
// leaves no built value outside `out`; on a failure `out` goes without
// allocating (see release_json).
Json value_of(dom::element e, bool& zero) {
  switch (e.type()) {
    case dom::element_type::OBJECT: {
      Json out(Json::value_t::object);
      try {
        auto& members = out.get_ref<Json::object_t&>();
        const dom::object object = e.get_object().value_unsafe();
        members.reserve(object.size());
        // A repeated key keeps its first place and takes the last value, as
        // parse_json has it.
        qz_base::JsonObjectBuilder builder(members);
        for (const dom::key_value_pair member : object) {
          Json& slot = builder.slot(member.key);
          slot = value_of(member.value, zero);
        }
      } catch (...) {
        qz_base::release_json(out);
        throw;
      }
      return out;
    }
    case dom::element_type::ARRAY: {
      Json out(Json::value_t::array);
      try {
        auto& items = out.get_ref<Json::array_t&>();
        const dom::array array = e.get_array().value_unsafe();
        items.reserve(array.size());
        for (const dom::element item : array) {
          Json& slot = items.emplace_back();
          slot = value_of(item, zero);
        }
      } catch (...) {
        qz_base::release_json(out);
        throw;
      }
      return out;
    }
    case dom::element_type::STRING:
      return Json(std::string(e.get_string().value_unsafe()));
    case dom::element_type::INT64: {
      const std::int64_t v = e.get_int64().value_unsafe();
      if (v < 0) return Json(v);
      if (v == 0) zero = true;
      return Json(static_cast<std::uint64_t>(v));
    }
    case dom::element_type::UINT64:
      return Json(e.get_uint64().value_unsafe());
    case dom::element_type::DOUBLE:
      return Json(e.get_double().value_unsafe());
    case dom::element_type::BOOL:
      return Json(e.get_bool().value_unsafe());
    case dom::element_type::NULL_VALUE:
      return Json(nullptr);
  }
  return Json(nullptr);
}

// Whether the text may hold the number "-0" (a minus, a zero, then no
// digit, fraction or exponent); only read when a zero was met.
bool may_hold_minus_zero(std::string_view text) {
  for (std::size_t at = text.find("-0"); at != std::string_view::npos; at = text.find("-0", at + 1)) {
    const char next = at + 2 < text.size() ? text[at + 2] : ' ';
    if (next != '.' && next != 'e' && next != 'E' && (next < '0' || next > '9')) return true;
  }
  return false;
}

}  // namespace

struct JsonTextReader::Impl {
  Impl() {
    // What nests deeper than parse_json allows is refused here and left to
    // parse_json, which gives its own error.
    if (parser.allocate(1 << 12, kJsonMaxDepth) != simdjson::SUCCESS) throw std::bad_alloc();
  }
  dom::parser parser;
  std::vector<char> copy;  // a padded copy of a text handed without padding
};

JsonTextReader::JsonTextReader() : impl_(std::make_unique<Impl>()) {}
JsonTextReader::~JsonTextReader() = default;

std::size_t JsonTextReader::padding() { return simdjson::SIMDJSON_PADDING; }

std::expected<Json, JsonError> JsonTextReader::parse(std::string_view text) {
  const std::size_t need = text.size() + padding();
  if (impl_->copy.size() < need) impl_->copy.resize(need);
  if (!text.empty()) std::memcpy(impl_->copy.data(), text.data(), text.size());
  return parse_padded(std::string_view(impl_->copy.data(), text.size()));
}

std::expected<Json, JsonError> JsonTextReader::parse_padded(std::string_view text) {
  dom::element root;
  if (impl_->parser.parse(text.data(), text.size(), false).get(root) == simdjson::SUCCESS) {
    bool zero = false;
    Json value = value_of(root, zero);
    if (!zero || !may_hold_minus_zero(text)) return value;
  }
  return parse_json(text);
}

}  // namespace qz_core
