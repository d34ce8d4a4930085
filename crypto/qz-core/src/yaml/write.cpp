// Writing the value model back as block-style YAML that reads back as the
// same value, and the short descriptions used in schema errors.
#include <charconv>
#include <cmath>

#include "qz_base/utf8.hpp"
#include "qz_core/yaml_value.hpp"
#include "yaml/scalar.hpp"

namespace qz_core::yaml {

using namespace scalar;

// ---------------------------------------------------------------- writing

std::string float_text(double d) {
  // The YAML special spellings, which float_value reads back.
  if (std::isnan(d)) return ".nan";
  if (std::isinf(d)) return d < 0 ? "-.inf" : ".inf";
  char buf[64];
  // to_chars without a format gives the shortest text that reads back to the same double.
  auto r = std::to_chars(buf, buf + sizeof buf, d);
  std::string s(buf, r.ptr);
  // 3.0 prints as "3", which would read back as an integer, so ".0" is added; "1e+20" already
  // contains an 'e' and stays as it is.
  if (s.find_first_of(".e") == std::string::npos) s += ".0";
  return s;
}

namespace {

// Whether `s` can be written without quotes and read back as the same
// string. Deliberately narrow: anything unusual is double-quoted.
bool plain_ok(std::string_view s, bool flow) {
  // An empty plain scalar reads as null, so the empty string is always quoted.
  if (s.empty()) return false;
  const char first = s.front();
  // Indicator characters such as '-', '"', '#', '&' or '[' never start a plain string here.
  if (!(is_alnum(first) || first == '_' || first == '.' || first == '/')) return false;
  // "..." at the start of a line ends a document.
  if (s.starts_with("...")) return false;
  // A trailing space would be lost on reading, and a trailing ':' would make the text a key.
  if (s.back() == ' ' || s.back() == ':') return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (is_alnum(c)) continue;
    switch (c) {
      case '_': case '-': case '.': case '/': case '@': case '+': case '=': case '$': case '^': case '(':
      case ')': case '<': case ';': case '?': case '\\':
        continue;
      case ' ':
        if (flow) return false;
        continue;
      case ':':
        // In block context a ':' is allowed unless a space follows it, so "a:b" stays plain and
        // "a: b" is quoted. In flow context any ':' is quoted.
        if (flow || (i + 1 < s.size() && s[i + 1] == ' ')) return false;
        continue;
      default:
        return false;
    }
  }
  // Text that would resolve to another type is quoted: "true", "12", "null" and ".inf" read back
  // as strings only when quoted.
  return resolve_plain(s).is_string();
}

void append_double_quoted(std::string& out, std::string_view s) {
  out.push_back('"');
  std::size_t i = 0;
  while (i < s.size()) {
    // Decodes one code point and advances i past its bytes.
    const char32_t cp = qz_base::next_code_point(s, i);
    switch (cp) {
      case U'"': out += "\\\""; continue;
      case U'\\': out += "\\\\"; continue;
      case U'\n': out += "\\n"; continue;
      case U'\t': out += "\\t"; continue;
      case U'\r': out += "\\r"; continue;
      case U'\0': out += "\\0"; continue;
      default: break;
    }
    // Escape everything YAML does not allow raw (or treats as a line
    // break or a byte-order mark); pass other printable text through.
    const bool printable = (cp >= 0x20 && cp <= 0x7E) || (cp >= 0xA0 && cp <= 0xD7FF && cp != 0x2028 && cp != 0x2029) ||
                           (cp >= 0xE000 && cp <= 0xFFFD && cp != 0xFEFF) || (cp >= 0x10000 && cp <= 0x10FFFF);
    if (printable) {
      qz_base::append_utf8(out, cp);
    } else {
      char buf[16];
      if (cp <= 0xFFFF) {
        std::snprintf(buf, sizeof buf, "\\u%04X", static_cast<unsigned>(cp));
      } else {
        std::snprintf(buf, sizeof buf, "\\U%08X", static_cast<unsigned>(cp));
      }
      out += buf;
    }
  }
  out.push_back('"');
}

void append_string(std::string& out, std::string_view s, bool flow) {
  if (plain_ok(s, flow)) {
    out += s;
  } else {
    append_double_quoted(out, s);
  }
}

// Writes any value on one line. It is used for strings in flow context, for explicit keys and for
// flow_text.
void append_flow(std::string& out, const Value& v) {
  switch (v.type()) {
    case Value::Type::Null: out += "null"; return;
    case Value::Type::Bool: out += *v.as_bool() ? "true" : "false"; return;
    case Value::Type::Int:
      // Non-negative integers are stored as unsigned; the rest are NegInt and are read through
      // as_i64.
      if (auto u = v.as_u64()) {
        out += std::to_string(*u);
      } else {
        out += std::to_string(*v.as_i64());
      }
      return;
    case Value::Type::Float: out += float_text(*v.as_f64()); return;
    case Value::Type::String: append_string(out, *v.as_string(), true); return;
    case Value::Type::Sequence: {
      out.push_back('[');
      bool first = true;
      for (const Value& e : *v.as_sequence()) {
        if (!first) out += ", ";
        first = false;
        append_flow(out, e);
      }
      out.push_back(']');
      return;
    }
    case Value::Type::Mapping: {
      out.push_back('{');
      bool first = true;
      for (const auto& [k, e] : v.as_mapping()->entries()) {
        if (!first) out += ", ";
        first = false;
        append_flow(out, k);
        out += ": ";
        append_flow(out, e);
      }
      out.push_back('}');
      return;
    }
  }
}

// Only non-empty collections use block layout; empty ones are written inline as "[]" or "{}".
bool is_block(const Value& v) {
  if (const Sequence* s = v.as_sequence()) return !s->empty();
  if (const Mapping* m = v.as_mapping()) return !m->empty();
  return false;
}

// A scalar or an empty collection, on the current line.
void append_inline(std::string& out, const Value& v) {
  if (const std::string* s = v.as_string()) {
    append_string(out, *s, false);
  } else {
    append_flow(out, v);
  }
}

void append_block(std::string& out, const Value& v, std::size_t indent);

// What follows a "key:" or "-" indicator.
void append_after_indicator(std::string& out, const Value& v, std::size_t indent) {
  // A non-empty collection starts on the next line, indented two spaces past its indicator: "key:"
  // followed by "  - a".
  if (is_block(v)) {
    out.push_back('\n');
    append_block(out, v, indent + 2);
  } else {
    out.push_back(' ');
    append_inline(out, v);
    out.push_back('\n');
  }
}

// Implicit keys must be single-line scalars of bounded length.
constexpr std::size_t kMaxImplicitKey = 1000;

// Expects a non-empty sequence or mapping; anything that is not a sequence is read as a mapping.
void append_block(std::string& out, const Value& v, std::size_t indent) {
  const std::string pad(indent, ' ');
  if (const Sequence* s = v.as_sequence()) {
    for (const Value& e : *s) {
      out += pad;
      out.push_back('-');
      append_after_indicator(out, e, indent);
    }
    return;
  }
  for (const auto& [k, e] : v.as_mapping()->entries()) {
    std::string key;
    // Scalar keys are first written into a buffer with block rules, so their length can be
    // checked.
    const bool scalar_key = !k.is_sequence() && !k.is_mapping();
    if (scalar_key) append_inline(key, k);
    out += pad;
    if (scalar_key && key.size() <= kMaxImplicitKey) {
      out += key;
      out.push_back(':');
    } else {
      // Collection keys, and scalar keys longer than kMaxImplicitKey bytes, use the explicit form:
      // "? [1, 2]" on one line, then ":" at the same indentation followed by the value.
      out += "? ";
      append_flow(out, k);
      out.push_back('\n');
      out += pad;
      out.push_back(':');
    }
    append_after_indicator(out, e, indent);
  }
}

}  // namespace

// A scalar or an empty collection at the top becomes a single line ending in a newline.
std::string write(const Value& value) {
  std::string out;
  if (is_block(value)) {
    append_block(out, value, 0);
  } else {
    append_inline(out, value);
    out.push_back('\n');
  }
  return out;
}

// Besides display, this text identifies a key when duplicate mapping keys are detected during
// reading.
std::string flow_text(const Value& value) {
  std::string out;
  append_flow(out, value);
  return out;
}

// A short type-and-value text for error messages: -5 gives "integer `-5`" and 2.0 gives "floating
// point `2.0`".
std::string describe(const Value& v) {
  switch (v.type()) {
    case Value::Type::Null: return "null";
    case Value::Type::Bool: return std::string("boolean `") + (*v.as_bool() ? "true" : "false") + "`";
    case Value::Type::Int: return "integer `" + flow_text(v) + "`";
    case Value::Type::Float: return "floating point `" + float_text(*v.as_f64()) + "`";
    case Value::Type::String: return "string " + qz_core::quoted(*v.as_string());
    case Value::Type::Sequence: return "sequence";
    case Value::Type::Mapping: return "map";
  }
  return {};
}

}  // namespace qz_core::yaml
