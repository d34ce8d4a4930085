/*
 * Checks header text for control characters, double quotes and backslashes, and writes a header
 * field that copies text into JSON unescaped.
 */
#include "qz_core/envelope.hpp"

#include <algorithm>

namespace qz_core::envelope {

bool is_safe_header_text(std::string_view text) {
  return std::none_of(text.begin(), text.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return c < 0x20 || c == '"' || c == '\\';
  });
}

void write_safe_string_field(std::string& out, std::string_view key, std::string_view value) {
  out.push_back('"');
  out.append(key);
  out.append("\":\"", 3);
  out.append(value);
  out.push_back('"');
}

}  // namespace qz_core::envelope
