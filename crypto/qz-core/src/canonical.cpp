#include "qz_core/canonical.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <vector>

#include "qz_base/codec.hpp"

namespace qz_core::canonical {
namespace {

// Appending to either kind of output buffer.
inline void put(std::string& out, std::string_view s) { out.append(s); }
inline void put(Bytes& out, std::string_view s) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(s.data());
  out.insert(out.end(), p, p + s.size());
}
inline void put(std::string& out, char c) { out.push_back(c); }
inline void put(Bytes& out, char c) { out.push_back(static_cast<std::uint8_t>(c)); }


template <class Out>
void write_string_impl(std::string_view text, Out& out) {
  put(out, '"');
  std::size_t run = 0;  // start of the pending run of bytes copied unchanged
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    put(out, text.substr(run, i - run));
    run = i + 1;
    switch (c) {
      case '"': put(out, "\\\""); break;
      case '\\': put(out, "\\\\"); break;
      case '\b': put(out, "\\b"); break;
      case '\t': put(out, "\\t"); break;
      case '\n': put(out, "\\n"); break;
      case '\f': put(out, "\\f"); break;
      case '\r': put(out, "\\r"); break;
      default: {
        const char esc[6] = {'\\', 'u', '0', '0', qz_base::hex_digit(c >> 4), qz_base::hex_digit(c)};
        put(out, std::string_view(esc, 6));
      }
    }
  }
  put(out, text.substr(run));
  put(out, '"');
}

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
    case Json::value_t::string: write_string_impl(v.get_ref<const std::string&>(), out); return {};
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
        write_string_impl((*it)->first, out);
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

std::string_view format_double(double v, NumberBuffer& buf) {
  char* const out = buf.data();
  if (v == 0) {
    const std::string_view z = std::signbit(v) ? "-0.0" : "0.0";
    std::memcpy(out, z.data(), z.size());
    return {out, z.size()};
  }
  if (!std::isfinite(v)) {
    const std::string_view t = std::isnan(v) ? "NaN" : (v < 0 ? "-inf" : "inf");
    std::memcpy(out, t.data(), t.size());
    return {out, t.size()};
  }

  // Shortest round-trip digits in scientific form: [-]d[.ddd]e(+|-)xx.
  char sci[32];
  const auto r = std::to_chars(sci, sci + sizeof sci, v, std::chars_format::scientific);
  const char* p = sci;
  char* w = out;
  if (*p == '-') *w++ = *p++;
  char digits[20];
  std::size_t n = 0;
  for (; *p != 'e'; ++p) {
    if (*p != '.') digits[n++] = *p;
  }
  ++p;  // 'e'
  int e = 0;
  std::from_chars(*p == '+' ? p + 1 : p, r.ptr, e);

  if (e >= -5 && e <= 15) {
    const auto ni = static_cast<int>(n);
    if (e >= ni - 1) {
      // All digits left of the point: digits, zeros up to the point, ".0".
      std::memcpy(w, digits, n);
      w += n;
      for (int i = 0; i < e - (ni - 1); ++i) *w++ = '0';
      *w++ = '.';
      *w++ = '0';
    } else if (e < 0) {
      *w++ = '0';
      *w++ = '.';
      for (int i = 0; i < -e - 1; ++i) *w++ = '0';
      std::memcpy(w, digits, n);
      w += n;
    } else {
      const auto left = static_cast<std::size_t>(e + 1);
      std::memcpy(w, digits, left);
      w += left;
      *w++ = '.';
      std::memcpy(w, digits + left, n - left);
      w += n - left;
    }
  } else {
    *w++ = digits[0];
    if (n > 1) {
      *w++ = '.';
      std::memcpy(w, digits + 1, n - 1);
      w += n - 1;
    }
    *w++ = 'e';
    *w++ = e < 0 ? '-' : '+';
    w = std::to_chars(w, out + buf.size(), e < 0 ? -e : e).ptr;
  }
  return {out, static_cast<std::size_t>(w - out)};
}

std::string_view format_number(const Json& number, NumberBuffer& buf) {
  char* const first = buf.data();
  char* const last = first + buf.size();
  switch (number.type()) {
    case Json::value_t::number_integer:
      return {first, static_cast<std::size_t>(
                         std::to_chars(first, last, number.get_ref<const Json::number_integer_t&>()).ptr - first)};
    case Json::value_t::number_unsigned:
      return {first, static_cast<std::size_t>(
                         std::to_chars(first, last, number.get_ref<const Json::number_unsigned_t&>()).ptr - first)};
    default:
      return format_double(number.get<double>(), buf);
  }
}

Result<Bytes> canonical_bytes(const Json& value) {
  Bytes out;
  // Most values are small; skip the first few doublings of the buffer.
  if (value.is_structured()) out.reserve(128);
  if (auto s = encode_impl(value, out); !s) return std::unexpected(std::move(s.error()));
  return out;
}

Status encode(const Json& value, Bytes& out) { return encode_impl(value, out); }
Status encode(const Json& value, std::string& out) { return encode_impl(value, out); }

void write_json_string(std::string_view text, Bytes& out) { write_string_impl(text, out); }
void write_json_string(std::string_view text, std::string& out) { write_string_impl(text, out); }

}  // namespace qz_core::canonical
