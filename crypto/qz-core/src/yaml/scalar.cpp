// Plain scalars resolved by the YAML 1.2 core schema: null, booleans,
// integers (decimal, octal "0o", hexadecimal "0x"; beyond 64 bits they read
// as floats), floats and their special values; anything else is a string.
#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>

#include "qz_core/yaml_value.hpp"
#include "yaml/scalar.hpp"

namespace qz_core::yaml {

namespace scalar {

// Only ASCII letters and digits count; the locale plays no part.
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_alnum(char c) { return is_digit(c) || is_alpha(c); }

// The core-schema nulls. The empty string counts, so an empty plain scalar is null.
bool is_null_text(std::string_view s) { return s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL"; }

// Only these three spellings of each are accepted; "yes", "on" and "tRUE" are not booleans.
std::optional<bool> bool_text(std::string_view s) {
  if (s == "true" || s == "True" || s == "TRUE") return true;
  if (s == "false" || s == "False" || s == "FALSE") return false;
  return std::nullopt;
}

// Decimal text to double, independent of the process locale. Overflow
// gives an infinity and underflow zero, as a YAML reader should.
double decimal_to_double(std::string_view s) {
  double d = 0;
  // from_chars must consume the whole text. If it rejects the text or reports it out of range,
  // strtod_l in the C locale decides instead, and that saturates overflow to infinity.
  auto r = std::from_chars(s.data(), s.data() + s.size(), d, std::chars_format::general);
  if (r.ec == std::errc() && r.ptr == s.data() + s.size()) return d;
  // Created once and reused by every later call.
  static locale_t c_locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  const std::string copy(s);
  return strtod_l(copy.c_str(), nullptr, c_locale);
}

// [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?
bool is_float_syntax(std::string_view s) {
  // ".5", "5." and "-1.5e+3" match; ".", "e5" and "1e" do not.
  std::size_t i = 0, n = s.size();
  if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
  if (i < n && s[i] == '.') {
    ++i;
    const std::size_t start = i;
    while (i < n && is_digit(s[i])) ++i;
    if (i == start) return false;
  } else {
    const std::size_t start = i;
    while (i < n && is_digit(s[i])) ++i;
    if (i == start) return false;
    if (i < n && s[i] == '.') {
      ++i;
      while (i < n && is_digit(s[i])) ++i;
    }
  }
  if (i < n && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
    const std::size_t start = i;
    while (i < n && is_digit(s[i])) ++i;
    if (i == start) return false;
  }
  // Trailing bytes mean no match, so "1.5x" is refused.
  return i == n;
}

std::optional<double> float_value(std::string_view s) {
  // NaN takes no sign. "-.nan" fails the syntax check below and so is not a float.
  if (s == ".nan" || s == ".NaN" || s == ".NAN") return std::numeric_limits<double>::quiet_NaN();
  std::string_view body = s;
  bool negative = false;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    negative = body[0] == '-';
    body.remove_prefix(1);
  }
  if (body == ".inf" || body == ".Inf" || body == ".INF") {
    return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  }
  // The syntax is checked on the signed text; the sign itself is already held in negative.
  if (!is_float_syntax(s)) return std::nullopt;
  // from_chars takes no '+' and no lone trailing '.', which the syntax allows.
  std::string text(body);
  // "5." becomes "5" and "1.e3" becomes "1e3" before conversion.
  if (!text.empty() && text.back() == '.') text.pop_back();
  const auto dot_e = text.find(".e") != std::string::npos ? text.find(".e") : text.find(".E");
  if (dot_e != std::string::npos) text.erase(dot_e, 1);
  const double d = decimal_to_double(text);
  // Negating after conversion keeps the sign of zero: "-0.0" gives -0.0.
  return negative ? -d : d;
}

// Integer forms of the core schema; values beyond 64 bits become floats.
std::optional<Value> int_value(std::string_view s) {
  // The prefixed forms take no sign and need at least one digit after "0o" or "0x". "0x" alone
  // falls to the decimal path, which refuses it.
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'o' || s[1] == 'x')) {
    const int base = s[1] == 'o' ? 8 : 16;
    const std::string_view digits = s.substr(2);
    for (char c : digits) {
      const bool ok = base == 8 ? (c >= '0' && c <= '7') : std::isxdigit(static_cast<unsigned char>(c)) != 0;
      // Digits are checked first, so a failing from_chars below can only mean the value needs more
      // than 64 bits.
      if (!ok) return std::nullopt;
    }
    std::uint64_t u = 0;
    auto r = std::from_chars(digits.data(), digits.data() + digits.size(), u, base);
    if (r.ec == std::errc() && r.ptr == digits.data() + digits.size()) return Value::unsigned_integer(u);
    // Accumulates the digits into a double: "0x1" followed by sixteen zeros gives 2^64, about
    // 1.8e19.
    double d = 0;
    for (char c : digits) {
      const int dv = is_digit(c) ? c - '0' : (std::tolower(static_cast<unsigned char>(c)) - 'a' + 10);
      d = d * base + dv;
    }
    return Value::floating(d);
  }
  std::size_t i = 0;
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    i = 1;
  }
  const std::string_view digits = s.substr(i);
  // A bare sign is not an integer.
  if (digits.empty()) return std::nullopt;
  for (char c : digits) {
    if (!is_digit(c)) return std::nullopt;
  }
  std::uint64_t u = 0;
  auto r = std::from_chars(digits.data(), digits.data() + digits.size(), u, 10);
  if (r.ec == std::errc()) {
    if (!negative) return Value::unsigned_integer(u);
    constexpr std::uint64_t kMinMagnitude = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1;
    // "-0" reads as unsigned 0, so it equals "0".
    if (u == 0) return Value::unsigned_integer(0);
    // Magnitudes up to 2^63 - 1 negate directly. 2^63 itself is INT64_MIN, which has no positive
    // counterpart to negate.
    if (u < kMinMagnitude) return Value::integer(-static_cast<std::int64_t>(u));
    if (u == kMinMagnitude) return Value::integer(std::numeric_limits<std::int64_t>::min());
  }
  // Reached when the magnitude needs more than 64 bits, or when a negative magnitude exceeds 2^63:
  // "-9223372036854775809" becomes a float of about -9.2e18.
  const double d = decimal_to_double(digits);
  return Value::floating(negative ? -d : d);
}

}  // namespace scalar

// Tries null, bool, int and float in that order, and anything matching none stays a string. So
// "1e3" is the float 1000.0, "0o17" is the integer 15, and "yes" is a string.
Value resolve_plain(std::string_view s) {
  using namespace scalar;
  if (is_null_text(s)) return Value::null();
  if (auto b = bool_text(s)) return Value::boolean(*b);
  if (auto i = int_value(s)) return std::move(*i);
  if (auto f = float_value(s)) return Value::floating(*f);
  return Value(s);
}

}  // namespace qz_core::yaml
