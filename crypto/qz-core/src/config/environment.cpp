// Environment references in a configuration text: "${NAME}" and
// "${NAME:-default}" are replaced in one pass before the text is parsed,
// "$$" stands for "$".
#include <algorithm>
#include <cstdlib>

#include "qz_base/utf8.hpp"
#include "qz_core/config.hpp"

namespace qz_core::config {

// Scans left to right once, copying text into out; a substituted value is appended and never
// rescanned, so a value holding "${X}" stays literal. Errors carry the path and the line of the
// offending "$".
Result<std::string> substitute_env_vars(std::string_view text, const std::string& path) {
  std::string out;
  out.reserve(text.size());
  std::uint64_t line = 1;
  std::size_t counted = 0;  // line feeds before this offset are in `line`
  // Counts only the line feeds between the last counted offset and pos, so offsets must not
  // decrease; each error path calls it once.
  auto line_at = [&](std::size_t pos) {
    line += static_cast<std::uint64_t>(std::count(text.begin() + static_cast<std::ptrdiff_t>(counted),
                                                  text.begin() + static_cast<std::ptrdiff_t>(pos), '\n'));
    counted = pos;
    return line;
  };

  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (c != '$') {
      out.push_back(c);
      ++i;
      continue;
    }
    // Checked before "${", so "$${A}" yields the literal text "${A}".
    if (i + 1 < text.size() && text[i + 1] == '$') {
      out.push_back('$');
      i += 2;
      continue;
    }
    if (i + 1 >= text.size() || text[i + 1] != '{') {
      out.push_back('$');
      ++i;
      continue;
    }
    // The first "}" after "${" ends the reference, so a default value cannot contain "}".
    const std::size_t close = text.find('}', i + 2);
    if (close == std::string_view::npos) {
      // The token is the first 32 characters from the "$".
      std::size_t end = i;
      // Steps by code points so the reported token never cuts a multibyte character.
      for (int n = 0; n < 32 && end < text.size(); ++n) qz_base::next_code_point(text, end);
      return std::unexpected(Error::MalformedEnvVar{path, line_at(i), std::string(text.substr(i, end - i))});
    }
    const std::string_view body = text.substr(i + 2, close - i - 2);
    const std::size_t sep = body.find(":-");
    const std::string_view name = sep == std::string_view::npos ? body : body.substr(0, sep);
    bool valid = !name.empty() && !(name.front() >= '0' && name.front() <= '9');
    for (char ch : name) {
      valid = valid && (ch == '_' || (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z'));
    }
    if (!valid) {
      return std::unexpected(Error::MalformedEnvVar{path, line_at(i), std::string(text.substr(i, close - i + 1))});
    }
    const std::string name_str(name);
    const char* value = std::getenv(name_str.c_str());
    // A value that is not UTF-8 counts as unset; an empty but set value is still used.
    if (value && qz_base::is_utf8(value)) {
      out += value;
    } else if (sep != std::string_view::npos) {
      // For "${A:-}" with A unset this appends nothing.
      out += body.substr(sep + 2);
    } else {
      return std::unexpected(Error::MissingEnvVar{path, line_at(i), name_str});
    }
    i = close + 1;
  }
  return out;
}

}  // namespace qz_core::config
