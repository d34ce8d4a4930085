/*
 * Writes nlohmann ordered_json values as compact JSON text, members in stored order, formatting
 * numbers itself. Integers go through to_chars; doubles take the shortest round-trip digits, laid
 * out plainly for decimal exponents from -5 to 15 and in scientific form otherwise, always with a
 * point or an exponent. write_compact_json recurses through arrays and objects and stops at the
 * first string or key that is not UTF-8, or at a non-finite float under Refuse.
 */
#include "qz_base/json_writer.hpp"

#include <charconv>
#include <cmath>
#include <cstring>

#include "qz_base/utf8.hpp"

namespace qz_base {
namespace {

using Json = nlohmann::ordered_json;

}  // namespace

std::string_view format_double(double v, NumberBuffer& buf) {
  char* const out = buf.data();
  // Zero compares equal for -0.0 too; signbit keeps its sign.
  if (v == 0) {
    const std::string_view z = std::signbit(v) ? "-0.0" : "0.0";
    std::memcpy(out, z.data(), z.size());
    return {out, z.size()};
  }
  // write_compact_json handles non-finite floats before calling format_number, so these spellings
  // never come from it.
  if (!std::isfinite(v)) {
    const std::string_view t = std::isnan(v) ? "NaN" : (v < 0 ? "-inf" : "inf");
    std::memcpy(out, t.data(), t.size());
    return {out, t.size()};
  }

  // Shortest round-trip digits in scientific form: [-]d[.ddd]e(+|-)xx.
  char sci[32];
  // Without a precision, to_chars gives the shortest digits that read back exactly, e.g. 1234.5
  // becomes "1.2345e+03".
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
  // from_chars rejects a leading '+', so it is skipped; "-07" parses as -7.
  std::from_chars(*p == '+' ? p + 1 : p, r.ptr, e);

  if (e >= -5 && e <= 15) {
    const auto ni = static_cast<int>(n);
    // E.g. 1e15: one digit, e=15, written as 1 followed by 15 zeros and ".0".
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
      // E.g. 0.00012: digits "12", e=-4, giving "0." then three zeros then "12".
      for (int i = 0; i < -e - 1; ++i) *w++ = '0';
      std::memcpy(w, digits, n);
      w += n;
    } else {
      // E.g. 1234.5: digits "12345", e=3, so four digits go before the point: "1234.5".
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
    // Outside the plain range, e.g. 1.5e20 becomes "1.5e+20" and 1e-7 becomes "1e-7", the exponent
    // without leading zeros.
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

WriteFailure write_compact_json(const Json& value, std::string& out, NonFinite non_finite) {
  switch (value.type()) {
    case Json::value_t::null: out.append("null"); return WriteFailure::None;
    case Json::value_t::boolean: out.append(value.get<bool>() ? "true" : "false"); return WriteFailure::None;
    case Json::value_t::number_float:
      if (!std::isfinite(value.get<double>())) {
        if (non_finite == NonFinite::Refuse) return WriteFailure::NonFinite;
        out.append("null");
        return WriteFailure::None;
      }
      [[fallthrough]];
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: {
      NumberBuffer buf;
      out.append(format_number(value, buf));
      return WriteFailure::None;
    }
    case Json::value_t::string: {
      const std::string& s = value.get_ref<const std::string&>();
      if (!is_utf8(s)) return WriteFailure::NotUtf8;
      write_json_string(s, out);
      return WriteFailure::None;
    }
    case Json::value_t::array: {
      out.push_back('[');
      bool first = true;
      for (const Json& e : value.get_ref<const Json::array_t&>()) {
        if (!first) out.push_back(',');
        first = false;
        // A failure returns at once, leaving the partly written text in out.
        if (const auto f = write_compact_json(e, out, non_finite); f != WriteFailure::None) return f;
      }
      out.push_back(']');
      return WriteFailure::None;
    }
    case Json::value_t::object: {
      out.push_back('{');
      bool first = true;
      for (const auto& [key, member] : value.get_ref<const Json::object_t&>()) {
        if (!first) out.push_back(',');
        first = false;
        // Keys are checked like string values.
        if (!is_utf8(key)) return WriteFailure::NotUtf8;
        write_json_string(key, out);
        out.push_back(':');
        if (const auto f = write_compact_json(member, out, non_finite); f != WriteFailure::None) return f;
      }
      out.push_back('}');
      return WriteFailure::None;
    }
    case Json::value_t::binary:
    case Json::value_t::discarded:
      break;
  }
  // No qz value is binary or discarded; null keeps the text readable.
  out.append("null");
  return WriteFailure::None;
}

}  // namespace qz_base
