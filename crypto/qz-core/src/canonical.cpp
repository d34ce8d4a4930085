#include "qz_core/canonical.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include "qz_base/codec.hpp"

namespace qz_core::canonical {
namespace {

// Appending to either kind of output buffer.
using qz_base::json_detail::put;

using Member = Json::object_t::value_type;

bool key_less(const Member* a, const Member* b) { return a->first < b->first; }

template <class Out>
[[nodiscard]] Status encode_impl(const Json& v, Out& out) {
  switch (v.type()) {
    case Json::value_t::null: put(out, "null"); return {};
    case Json::value_t::boolean: put(out, v.get<bool>() ? "true" : "false"); return {};
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float: {
      if (v.is_number_float() && !std::isfinite(v.get<double>())) {
        return std::unexpected(Error::invalid_config(std::string(kNonFiniteReason)));
      }
      NumberBuffer buf;
      put(out, format_number(v, buf));
      return {};
    }
    case Json::value_t::string: qz_base::write_json_string(v.get_ref<const std::string&>(), out); return {};
    case Json::value_t::array: {
      put(out, '[');
      bool first = true;
      for (const Json& e : v.get_ref<const Json::array_t&>()) {
        if (!first) put(out, ',');
        first = false;
        if (auto s = encode_impl(e, out); !s) return s;
      }
      put(out, ']');
      return {};
    }
    case Json::value_t::object: {
      const auto& obj = v.get_ref<const Json::object_t&>();
      // std::string's ordering is char_traits<char>::compare, which compares
      // as unsigned char: exactly the UTF-8 byte order we need.
      std::array<const Member*, 16> small;
      std::vector<const Member*> large;
      const Member** begin = small.data();
      if (obj.size() > small.size()) {
        large.resize(obj.size());
        begin = large.data();
      }
      const Member** end = begin;
      for (const Member& m : obj) *end++ = &m;
      if (!std::is_sorted(begin, end, key_less)) std::sort(begin, end, key_less);
      put(out, '{');
      for (const Member** it = begin; it != end; ++it) {
        if (it != begin) put(out, ',');
        qz_base::write_json_string((*it)->first, out);
        put(out, ':');
        if (auto s = encode_impl((*it)->second, out); !s) return s;
      }
      put(out, '}');
      return {};
    }
    case Json::value_t::binary:
    case Json::value_t::discarded:
      break;
  }
  // The engine never builds binary or discarded values; treat them as null
  // rather than emit bytes a reader could not parse.
  put(out, "null");
  return {};
}

}  // namespace

Result<Bytes> canonical_bytes(const Json& value) {
  Bytes out;
  // Most values are small; skip the first few doublings of the buffer.
  if (value.is_structured()) out.reserve(128);
  if (auto s = encode_impl(value, out); !s) return std::unexpected(std::move(s.error()));
  return out;
}

Status encode(const Json& value, Bytes& out) { return encode_impl(value, out); }
Status encode(const Json& value, std::string& out) { return encode_impl(value, out); }

void write_json_string(std::string_view text, Bytes& out) { qz_base::write_json_string(text, out); }
void write_json_string(std::string_view text, std::string& out) { qz_base::write_json_string(text, out); }

}  // namespace qz_core::canonical
