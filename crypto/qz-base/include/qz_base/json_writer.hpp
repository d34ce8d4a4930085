#pragma once
// One JSON writer for every qz library: compact text (no whitespace), object
// members in their stored order, only the escapes JSON requires, and one
// number form. Whoever writes a number into a line, a plaintext or a token
// writes it through here, so a value always has one text whoever wrote it.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace qz_base {

// Room for the longest number text.
using NumberBuffer = std::array<char, 32>;

// The text of a double: the shortest digits that read back to the same
// value (std::to_chars), written plainly for decimal exponents -5 to 15
// ("1.0", "0.00001", "1000000000000000.0", "12.5") and in scientific form
// otherwise ("1e+16", "1e-6", "1.5e-7"); zero is "0.0" or "-0.0". Returns a
// view into `buf`. A non-finite value gives "NaN", "inf" or "-inf" (callers
// refuse or replace those before asking).
std::string_view format_double(double v, NumberBuffer& buf);

// The text of a number value: integers in plain decimal, floats as
// format_double. `number` must be a number.
std::string_view format_number(const nlohmann::ordered_json& number, NumberBuffer& buf);

namespace json_detail {
inline void put(std::string& out, std::string_view s) { out.append(s); }
inline void put(std::vector<std::uint8_t>& out, std::string_view s) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(s.data());
  out.insert(out.end(), p, p + s.size());
}
inline void put(std::string& out, char c) { out.push_back(c); }
inline void put(std::vector<std::uint8_t>& out, char c) { out.push_back(static_cast<std::uint8_t>(c)); }
}  // namespace json_detail

// Appends one JSON string literal for `text` to a std::string or a byte
// vector: quote and backslash escaped, \b \t \n \f \r, other bytes below
// 0x20 as \u00xx, everything else (DEL, "/", non-ASCII) copied unchanged. The
// bytes are not checked for UTF-8.
template <class Out>
void write_json_string(std::string_view text, Out& out) {
  using json_detail::put;
  constexpr char kHex[] = "0123456789abcdef";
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
        const char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
        put(out, std::string_view(esc, 6));
      }
    }
  }
  put(out, text.substr(run));
  put(out, '"');
}

// What the compact writer does with a float that has no JSON text.
enum class NonFinite { WriteNull, Refuse };

// Appends the compact form of `value`: members in stored order, strings as
// write_json_string, numbers as format_number, non-finite floats as null or
// refused. Stops at the first string or key that is not valid UTF-8, or at a
// refused non-finite float, and says which (`out` then holds a partial form).
enum class WriteFailure { None, NotUtf8, NonFinite };
WriteFailure write_compact_json(const nlohmann::ordered_json& value, std::string& out,
                                NonFinite non_finite = NonFinite::WriteNull);

}  // namespace qz_base
