/*
 * Holds the YAML value model together with its reader and writer. parse feeds yaml-cpp's events to
 * Builder, which resolves each scalar by its tag or by the core schema (resolve_plain over
 * int_value and float_value). Builder assembles collections on a stack of frames, expands aliases
 * under a node-count limit and a depth limit, and refuses duplicate keys and further documents.
 * write and flow_text go the other way: they quote any string whose plain form would resolve to
 * another type and spell floats so they stay floats. Mapping keeps insertion order and looks up
 * string keys only.
 */
#include "qz_core/yaml_value.hpp"

#include <locale.h>
#include <stdlib.h>
#include <yaml-cpp/depthguard.h>
#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/exceptions.h>
#include <yaml-cpp/mark.h>
#include <yaml-cpp/parser.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdio>
#include <cmath>
#include <limits>
#include <new>
#include <sstream>
#include <unordered_set>

#include "qz_base/utf8.hpp"

namespace qz_core::yaml {

// ---------------------------------------------------------------- Mapping

std::optional<std::size_t> Mapping::index_of(std::string_view key) const {
  // A linear scan that returns the first match. Entries whose key is not a string never match, so
  // find, set and erase cannot reach them.
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    const std::string* k = entries_[i].first.as_string();
    if (k && *k == key) return i;
  }
  return std::nullopt;
}

const Value* Mapping::find(std::string_view key) const {
  auto i = index_of(key);
  return i ? &entries_[*i].second : nullptr;
}

Value* Mapping::find(std::string_view key) {
  auto i = index_of(key);
  return i ? &entries_[*i].second : nullptr;
}

// Replacing keeps the key's position; a new key is appended last.
void Mapping::set(std::string_view key, Value value) {
  if (Value* v = find(key)) {
    *v = std::move(value);
  } else {
    entries_.emplace_back(Value(key), std::move(value));
  }
}

// No duplicate check here; the reader's Builder refuses repeated keys before appending.
void Mapping::push_back(Value key, Value value) { entries_.emplace_back(std::move(key), std::move(value)); }

bool Mapping::erase(std::string_view key) {
  auto i = index_of(key);
  if (!i) return false;
  // Removes one entry; the entries after it keep their relative order.
  entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(*i));
  return true;
}

// Compares entries in order, so {a: 1, b: 2} and {b: 2, a: 1} are unequal.
bool Mapping::operator==(const Mapping& other) const { return entries_ == other.entries_; }

// ---------------------------------------------------------------- Value

Value Value::boolean(bool b) {
  Value v;
  v.v_ = b;
  return v;
}

// Non-negative values go into the unsigned alternative so that integer(7) and unsigned_integer(7)
// are equal; only negatives use NegInt.
Value Value::integer(std::int64_t i) {
  Value v;
  if (i >= 0) {
    v.v_ = static_cast<std::uint64_t>(i);
  } else {
    v.v_ = NegInt{i};
  }
  return v;
}

Value Value::unsigned_integer(std::uint64_t u) {
  Value v;
  v.v_ = u;
  return v;
}

Value Value::floating(double d) {
  Value v;
  v.v_ = d;
  return v;
}

// Both integer alternatives (indices 2 and 3) report Int. The switch depends on the variant
// listing null, bool, unsigned, NegInt, double, string, sequence and mapping in that order.
Value::Type Value::type() const {
  switch (v_.index()) {
    case 0: return Type::Null;
    case 1: return Type::Bool;
    case 2:
    case 3: return Type::Int;
    case 4: return Type::Float;
    case 5: return Type::String;
    case 6: return Type::Sequence;
    default: return Type::Mapping;
  }
}

std::optional<bool> Value::as_bool() const {
  if (const bool* b = std::get_if<bool>(&v_)) return *b;
  return std::nullopt;
}

std::optional<std::uint64_t> Value::as_u64() const {
  if (const std::uint64_t* u = std::get_if<std::uint64_t>(&v_)) return *u;
  return std::nullopt;
}

// An unsigned value above INT64_MAX, such as 2^63, gives nothing; so does any non-integer.
std::optional<std::int64_t> Value::as_i64() const {
  if (const std::uint64_t* u = std::get_if<std::uint64_t>(&v_)) {
    if (*u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return static_cast<std::int64_t>(*u);
    }
    return std::nullopt;
  }
  if (const NegInt* n = std::get_if<NegInt>(&v_)) return n->v;
  return std::nullopt;
}

// Only the double alternative answers; integers are not widened.
std::optional<double> Value::as_f64() const {
  if (const double* d = std::get_if<double>(&v_)) return *d;
  return std::nullopt;
}

// Gives nullptr when this value is not a mapping or the key is absent.
const Value* Value::get(std::string_view key) const {
  const Mapping* m = as_mapping();
  return m ? m->find(key) : nullptr;
}

bool Value::operator==(const Value& other) const {
  // Values of different alternatives are unequal, so the integer 1 and the float 1.0 differ.
  if (v_.index() != other.v_.index()) return false;
  switch (v_.index()) {
    case 0: return true;
    case 1: return std::get<bool>(v_) == std::get<bool>(other.v_);
    case 2: return std::get<std::uint64_t>(v_) == std::get<std::uint64_t>(other.v_);
    case 3: return std::get<NegInt>(v_).v == std::get<NegInt>(other.v_).v;
    // Uses plain double ==, so a NaN value is not equal even to itself.
    case 4: return std::get<double>(v_) == std::get<double>(other.v_);
    case 5: return std::get<std::string>(v_) == std::get<std::string>(other.v_);
    case 6: return std::get<Sequence>(v_) == std::get<Sequence>(other.v_);
    default: return std::get<Mapping>(v_) == std::get<Mapping>(other.v_);
  }
}

// ---------------------------------------------------------------- scalar resolution

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_alnum(char c) { return is_digit(c) || is_alpha(c); }

// An empty scalar counts as null, as do "~" and the three spellings of null.
bool is_null_text(std::string_view s) { return s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL"; }

// Only the lower, capitalized and upper spellings are accepted; "yes" and "On" stay strings.
std::optional<bool> bool_text(std::string_view s) {
  if (s == "true" || s == "True" || s == "TRUE") return true;
  if (s == "false" || s == "False" || s == "FALSE") return false;
  return std::nullopt;
}

// Decimal text to double, independent of the process locale. Overflow
// gives an infinity and underflow zero, as a YAML reader should.
double decimal_to_double(std::string_view s) {
  double d = 0;
  // This succeeds only when from_chars parses the whole text. Out-of-range input such as "1e999"
  // falls through to strtod_l, which saturates it to infinity.
  auto r = std::from_chars(s.data(), s.data() + s.size(), d, std::chars_format::general);
  if (r.ec == std::errc() && r.ptr == s.data() + s.size()) return d;
  // Built once and then shared by every later call; "C" keeps '.' as the decimal point whatever
  // the process locale.
  static locale_t c_locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  const std::string copy(s);
  return strtod_l(copy.c_str(), nullptr, c_locale);
}

// [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?
bool is_float_syntax(std::string_view s) {
  // Accepts "-.5", "5." and "2E-3"; refuses ".", "e5", "1e" and "+".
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
  // The whole text must match, so "3.0 " with a trailing space is refused.
  return i == n;
}

std::optional<double> float_value(std::string_view s) {
  // Only unsigned NaN spellings are accepted; "-.nan" later fails the syntax check.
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
  // The syntax is checked with the sign still present; after this, body holds the text without it.
  if (!is_float_syntax(s)) return std::nullopt;
  // from_chars takes no '+' and no lone trailing '.', which the syntax allows.
  std::string text(body);
  // "7." becomes "7", and the next step turns "2.E5" into "2E5".
  if (!text.empty() && text.back() == '.') text.pop_back();
  const auto dot_e = text.find(".e") != std::string::npos ? text.find(".e") : text.find(".E");
  if (dot_e != std::string::npos) text.erase(dot_e, 1);
  const double d = decimal_to_double(text);
  // The sign is applied after conversion, so "-0" as a float text gives -0.0.
  return negative ? -d : d;
}

// Integer forms of the core schema; values beyond 64 bits become floats.
std::optional<Value> int_value(std::string_view s) {
  // The "0o" and "0x" forms take no sign and need a digit after the prefix; "0x" alone falls to
  // the decimal path, which refuses it.
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'o' || s[1] == 'x')) {
    const int base = s[1] == 'o' ? 8 : 16;
    const std::string_view digits = s.substr(2);
    for (char c : digits) {
      const bool ok = base == 8 ? (c >= '0' && c <= '7') : std::isxdigit(static_cast<unsigned char>(c)) != 0;
      // Any byte outside the base's digits makes the text a non-integer, e.g. "0o8" or "0xG".
      if (!ok) return std::nullopt;
    }
    std::uint64_t u = 0;
    auto r = std::from_chars(digits.data(), digits.data() + digits.size(), u, base);
    if (r.ec == std::errc() && r.ptr == digits.data() + digits.size()) return Value::unsigned_integer(u);
    // Reached only on overflow, since the digits were already checked. The value is then
    // accumulated as a double: "0x1" followed by sixteen zeros gives 2^64.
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
  // "+" or "-" alone is not an integer.
  if (digits.empty()) return std::nullopt;
  for (char c : digits) {
    if (!is_digit(c)) return std::nullopt;
  }
  std::uint64_t u = 0;
  auto r = std::from_chars(digits.data(), digits.data() + digits.size(), u, 10);
  if (r.ec == std::errc()) {
    if (!negative) return Value::unsigned_integer(u);
    constexpr std::uint64_t kMinMagnitude = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1;
    // "-0" yields unsigned 0, equal to "0".
    if (u == 0) return Value::unsigned_integer(0);
    // Magnitudes from 1 to 2^63 - 1 negate safely as int64.
    if (u < kMinMagnitude) return Value::integer(-static_cast<std::int64_t>(u));
    // 2^63 is exactly INT64_MIN, which has no positive int64 counterpart and is set directly.
    if (u == kMinMagnitude) return Value::integer(std::numeric_limits<std::int64_t>::min());
  }
  // Magnitudes too big for 64 bits, and negatives past 2^63, become floats: "18446744073709551616"
  // gives about 1.8e19.
  const double d = decimal_to_double(digits);
  return Value::floating(negative ? -d : d);
}

}  // namespace

// Tries null, bool, int and float in that order; the rest stay strings. So "0x1F" is 31, "1e3" is
// 1000.0 and "1.2.3" is a string.
Value resolve_plain(std::string_view s) {
  if (is_null_text(s)) return Value::null();
  if (auto b = bool_text(s)) return Value::boolean(*b);
  if (auto i = int_value(s)) return std::move(*i);
  if (auto f = float_value(s)) return Value::floating(*f);
  return Value(s);
}

// ---------------------------------------------------------------- parsing

namespace {

// The expansion of the "!!" handle; core_tag looks for this prefix.
constexpr std::string_view kCorePrefix = "tag:yaml.org,2002:";

// Carries a message and a position out of the handlers; parse converts it to Error::yaml.
struct BuildError {
  std::string message;
  YAML::Mark mark;
};

std::string at(const YAML::Mark& m) {
  if (m.line < 0) return {};
  return " at line " + std::to_string(m.line + 1) + " column " + std::to_string(m.column + 1);
}

// Core tag suffix ("str", "int"...), or empty for every other tag.
std::string_view core_tag(const std::string& tag) {
  // The prefix alone, or a core name outside these seven, gives empty, so such a tag is treated
  // like a local one.
  if (tag.size() <= kCorePrefix.size() || tag.compare(0, kCorePrefix.size(), kCorePrefix) != 0) return {};
  const std::string_view suffix = std::string_view(tag).substr(kCorePrefix.size());
  if (suffix == "null" || suffix == "bool" || suffix == "int" || suffix == "float" || suffix == "str" ||
      suffix == "seq" || suffix == "map") {
    return suffix;
  }
  return {};
}

// Counts a value plus all nodes beneath it, keys included: {a: [1, 2]} is 1 + 1 + (1 + 1 + 1) = 5.
std::size_t node_count(const Value& v) {
  std::size_t n = 1;
  if (const Sequence* s = v.as_sequence()) {
    for (const Value& e : *s) n += node_count(e);
  } else if (const Mapping* m = v.as_mapping()) {
    for (const auto& [k, e] : m->entries()) n += node_count(k) + node_count(e);
  }
  return n;
}

// Scalars have depth 0 and each enclosing collection adds 1: {a: [1]} has depth 2.
std::size_t node_depth(const Value& v) {
  std::size_t d = 0;
  if (const Sequence* s = v.as_sequence()) {
    for (const Value& e : *s) d = std::max(d, node_depth(e));
    return d + 1;
  }
  if (const Mapping* m = v.as_mapping()) {
    for (const auto& [k, e] : m->entries()) d = std::max({d, node_depth(k), node_depth(e)});
    return d + 1;
  }
  return 0;
}

// Turns the parser's events into one Value. Open collections live as frames on stack_ until their
// end event; every completed node then goes through add into its parent or root_. Anchored nodes
// are kept as copies in anchors_ for later aliases.
class Builder final : public YAML::EventHandler {
 public:
  explicit Builder(std::string_view src) : src_(src) {}

  // Nothing built (no events) gives a default Value.
  Value take_root() { return std::move(root_).value_or(Value()); }

  void OnDocumentStart(const YAML::Mark&) override {}
  void OnDocumentEnd() override {}

  void OnNull(const YAML::Mark& mark, YAML::anchor_t anchor) override { add(Value(), mark, anchor); }

  void OnAlias(const YAML::Mark& mark, YAML::anchor_t anchor) override {
    // An empty or missing slot means the anchored collection has not closed yet, which is the case
    // for a self-reference such as "&a [*a]".
    if (anchor >= anchors_.size() || !anchors_[anchor]) {
      throw BuildError{"alias refers to a node that is not complete (recursive alias)", mark};
    }
    const Value& target = *anchors_[anchor];
    // The total covers all aliases in the document, so repeated or nested aliases cannot multiply
    // past kMaxAliasNodes.
    alias_nodes_ += node_count(target);
    if (alias_nodes_ > kMaxAliasNodes) {
      throw BuildError{"aliases expand to more than " + std::to_string(kMaxAliasNodes) + " nodes", mark};
    }
    // The alias's content sits under the current open frames, so its depth is added to theirs.
    if (stack_.size() + node_depth(target) > kMaxDepth) {
      throw BuildError{"nesting deeper than " + std::to_string(kMaxDepth) + " levels", mark};
    }
    // The copy is added with anchor 0, which add treats as none.
    add(Value(target), mark, 0);
  }

  void OnScalar(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                const std::string& text) override {
    // Invalid UTF-8 is refused here; later code decodes strings by code point.
    if (!qz_base::is_utf8(text)) throw BuildError{"scalar is not valid UTF-8", mark};
    add(scalar(mark, tag, text), mark, anchor);
  }

  void OnSequenceStart(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                       YAML::EmitterStyle::value) override {
    check_collection_tag(mark, tag, "seq");
    open(Value(Sequence{}), mark, anchor);
  }
  void OnSequenceEnd() override { close(); }

  void OnMapStart(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                  YAML::EmitterStyle::value) override {
    check_collection_tag(mark, tag, "map");
    open(Value(Mapping{}), mark, anchor);
  }
  void OnMapEnd() override { close(); }

 private:
  // Per open collection: the value being filled, its start mark and anchor, and for a mapping the
  // pending key, that key's mark and the flow texts of the keys already used.
  struct Frame {
    Value value;
    YAML::Mark mark;
    YAML::anchor_t anchor = 0;
    std::optional<Value> key;
    YAML::Mark key_mark;
    std::unordered_set<std::string> keys;  // flow texts of the keys seen
  };

  static void check_collection_tag(const YAML::Mark& mark, const std::string& tag, std::string_view kind) {
    const std::string_view core = core_tag(tag);
    // Local and unknown tags on collections are allowed; only a core tag for another kind, such as
    // "!!int", is refused.
    if (!core.empty() && core != kind) {
      throw BuildError{"tag !!" + std::string(core) + " cannot describe a " +
                           (kind == "seq" ? std::string("sequence") : std::string("mapping")),
                       mark};
    }
  }

  // Whether the scalar whose node starts at `mark` is written plain: skip
  // its properties (tags, anchors) and look at the first content byte.
  bool written_plain(const YAML::Mark& mark) const {
    // Without a position the bytes cannot be inspected, so the scalar counts as plain.
    if (mark.pos < 0) return true;
    std::size_t i = static_cast<std::size_t>(mark.pos);
    while (i < src_.size()) {
      const char c = src_[i];
      if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
        ++i;
      } else if (c == '#') {
        while (i < src_.size() && src_[i] != '\n') ++i;
      } else if (c == '!' && i + 1 < src_.size() && src_[i + 1] == '<') {
        while (i < src_.size() && src_[i] != '>') ++i;
        // Moves past the '>' that closes a verbatim tag.
        ++i;
      } else if (c == '!' || c == '&') {
        while (i < src_.size() && src_[i] != ' ' && src_[i] != '\t' && src_[i] != '\r' && src_[i] != '\n' &&
               src_[i] != ',' && src_[i] != ']' && src_[i] != '}') {
          ++i;
        }
      } else {
        // A leading quote, '|' or '>' marks a quoted or block scalar; anything else begins plain
        // text.
        return !(c == '"' || c == '\'' || c == '|' || c == '>');
      }
    }
    return true;
  }

  Value scalar(const YAML::Mark& mark, const std::string& tag, const std::string& text) const {
    // "?" makes the scalar resolve by the core schema; "!" keeps it a string.
    if (tag == "?") return resolve_plain(text);
    if (tag == "!") return Value(text);
    const std::string_view core = core_tag(tag);
    // For other tags the source decides: "!x true" gives a boolean, "!x 'true'" the string.
    if (core.empty()) return written_plain(mark) ? resolve_plain(text) : Value(text);
    if (core == "str") return Value(text);
    auto bad = [&]() -> BuildError {
      return BuildError{"invalid value " + qz_core::quoted(text) + " for tag !!" + std::string(core), mark};
    };
    if (core == "null") {
      if (!is_null_text(text)) throw bad();
      return Value();
    }
    if (core == "bool") {
      auto b = bool_text(text);
      if (!b) throw bad();
      return Value::boolean(*b);
    }
    // "!!int 0o17" gives 15; a float text such as "2.5" is refused.
    if (core == "int") {
      auto i = int_value(text);
      if (!i) throw bad();
      return std::move(*i);
    }
    if (core == "float") {
      // float_value also takes decimal integers, so "!!float 3" is 3.0. Hex and octal then go
      // through int_value: "!!float 0x10" gives 16.0.
      if (auto f = float_value(text)) return Value::floating(*f);
      if (auto i = int_value(text)) {
        if (auto u = i->as_u64()) return Value::floating(static_cast<double>(*u));
        if (auto s = i->as_i64()) return Value::floating(static_cast<double>(*s));
        return std::move(*i);  // already a float (beyond 64 bits)
      }
      throw bad();
    }
    // Only "seq" and "map" reach this, since every other core name is handled above.
    throw BuildError{"tag !!" + std::string(core) + " cannot describe a scalar", mark};
  }

  void open(Value v, const YAML::Mark& mark, YAML::anchor_t anchor) {
    // Once kMaxDepth collections are open, any further one is refused.
    if (stack_.size() >= kMaxDepth) {
      throw BuildError{"nesting deeper than " + std::to_string(kMaxDepth) + " levels", mark};
    }
    // The slot is cleared first, so an alias inside this collection counts as recursive rather
    // than reaching an older node of the same anchor.
    if (anchor != 0) mark_anchor_open(anchor);
    stack_.push_back(Frame{std::move(v), mark, anchor, std::nullopt, {}, {}});
  }

  // A closed collection is added to its parent exactly like a scalar, with its own start mark and
  // anchor.
  void close() {
    Frame f = std::move(stack_.back());
    stack_.pop_back();
    add(std::move(f.value), f.mark, f.anchor);
  }

  void mark_anchor_open(YAML::anchor_t anchor) {
    if (anchor >= anchors_.size()) anchors_.resize(anchor + 1);
    anchors_[anchor].reset();
  }

  // The one path for completed nodes: it records an anchor copy, then places the node as the root,
  // a sequence element, a pending key, or the value for a pending key.
  void add(Value v, const YAML::Mark& mark, YAML::anchor_t anchor) {
    if (anchor != 0) {
      if (anchor >= anchors_.size()) anchors_.resize(anchor + 1);
      // v is copied here because it is moved below; a later anchor with the same number overwrites
      // this entry.
      anchors_[anchor] = v;
    }
    if (stack_.empty()) {
      root_ = std::move(v);
      return;
    }
    Frame& top = stack_.back();
    if (Sequence* s = top.value.as_sequence()) {
      s->push_back(std::move(v));
      return;
    }
    // The first node of each pair becomes the key, and the next node is its value.
    if (!top.key) {
      top.key = std::move(v);
      top.key_mark = mark;
      return;
    }
    // Duplicates are judged by flow text: "0x10" and "16" both read as the integer 16 and collide,
    // but 1 and "1" differ.
    if (!top.keys.insert(flow_text(*top.key)).second) {
      const std::string* s = top.key->as_string();
      throw BuildError{"duplicate entry with key " + (s ? qz_core::quoted(*s) : flow_text(*top.key)), top.key_mark};
    }
    top.value.as_mapping()->push_back(std::move(*top.key), std::move(v));
    top.key.reset();
  }

  // Borrowed view of the source text; written_plain reads it at mark positions, so it must stay
  // valid while the builder is used.
  std::string_view src_;
  std::vector<Frame> stack_;
  std::optional<Value> root_;
  std::vector<std::optional<Value>> anchors_;
  // Nodes copied by aliases so far, compared against kMaxAliasNodes.
  std::size_t alias_nodes_ = 0;
};

// Refuses any document after the first.
class SecondDocument final : public YAML::EventHandler {
 public:
  // Throws as soon as another document starts; the error carries that document's position.
  void OnDocumentStart(const YAML::Mark& mark) override {
    throw BuildError{"more than one document in the stream; only one is supported", mark};
  }
  void OnDocumentEnd() override {}
  void OnNull(const YAML::Mark&, YAML::anchor_t) override {}
  void OnAlias(const YAML::Mark&, YAML::anchor_t) override {}
  void OnScalar(const YAML::Mark&, const std::string&, YAML::anchor_t, const std::string&) override {}
  void OnSequenceStart(const YAML::Mark&, const std::string&, YAML::anchor_t, YAML::EmitterStyle::value) override {}
  void OnSequenceEnd() override {}
  void OnMapStart(const YAML::Mark&, const std::string&, YAML::anchor_t, YAML::EmitterStyle::value) override {}
  void OnMapEnd() override {}
};

}  // namespace

// Returns the single document's Value, or an Error::yaml describing the first problem. Allocation
// failure is rethrown rather than returned.
Result<Value> parse(std::string_view text) {
  // Marks count from after a byte-order mark; drop it so that they index
  // `text` directly.
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  try {
    // The stream owns a copy of the text, while builder keeps viewing the caller's text for mark
    // lookups.
    std::istringstream in{std::string(text)};
    YAML::Parser parser(in);
    Builder builder(text);
    // With no document at all, the result is a default Value, not an error.
    if (!parser.HandleNextDocument(builder)) return Value();
    SecondDocument second;
    // A second call reveals any trailing document. SecondDocument throws at its start, and a true
    // return without that throw is refused here too.
    if (parser.HandleNextDocument(second)) {
      return std::unexpected(Error::yaml("more than one document in the stream; only one is supported"));
    }
    return builder.take_root();
  } catch (const BuildError& e) {
    return std::unexpected(Error::yaml(e.message + at(e.mark)));
  } catch (const YAML::DeepRecursion& e) {
    // Must come before the YAML::Exception handler, since DeepRecursion is one of them; this gives
    // the parser's depth failure the builder's wording.
    return std::unexpected(Error::yaml("nesting deeper than " + std::to_string(kMaxDepth) + " levels" + at(e.mark)));
  } catch (const YAML::Exception& e) {
    return std::unexpected(Error::yaml(e.msg + at(e.mark)));
  } catch (const std::bad_alloc&) {
    // Memory exhaustion propagates; the catch-all below must not turn it into a YAML error.
    throw;
  } catch (const std::exception& e) {
    return std::unexpected(Error::yaml(std::string("YAML reader failed: ") + e.what()));
  }
}

// ---------------------------------------------------------------- writing

std::string float_text(double d) {
  if (std::isnan(d)) return ".nan";
  if (std::isinf(d)) return d < 0 ? "-.inf" : ".inf";
  char buf[64];
  // Shortest text that reads back as the same double.
  auto r = std::to_chars(buf, buf + sizeof buf, d);
  std::string s(buf, r.ptr);
  // Integral values get ".0" so they read back as floats: 2.0 is written "2.0", not "2".
  if (s.find_first_of(".e") == std::string::npos) s += ".0";
  return s;
}

namespace {

// Whether `s` can be written without quotes and read back as the same
// string. Deliberately narrow: anything unusual is double-quoted.
bool plain_ok(std::string_view s, bool flow) {
  // Empty text reads as null when plain, so it needs quotes.
  if (s.empty()) return false;
  const char first = s.front();
  // The first byte must be a letter, digit, '_', '.' or '/'; this excludes every indicator
  // character.
  if (!(is_alnum(first) || first == '_' || first == '.' || first == '/')) return false;
  // A line starting with "..." ends the document.
  if (s.starts_with("...")) return false;
  // A trailing space would be trimmed on reading; a trailing ':' would start a mapping.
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
        // In flow any ':' needs quotes; in block only ": " does, so "x:y" stays plain.
        if (flow || (i + 1 < s.size() && s[i + 1] == ' ')) return false;
        continue;
      default:
        return false;
    }
  }
  // The text is quoted when it would resolve to something else: "12", "false", "~" and ".5" all
  // become quoted strings.
  return resolve_plain(s).is_string();
}

void append_double_quoted(std::string& out, std::string_view s) {
  out.push_back('"');
  std::size_t i = 0;
  while (i < s.size()) {
    // Takes one code point and moves i past it.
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

// Writes a value on one line in flow style: strings follow the flow rules, collections become
// "[..]" and "{..}" with ", " between items.
void append_flow(std::string& out, const Value& v) {
  switch (v.type()) {
    case Value::Type::Null: out += "null"; return;
    case Value::Type::Bool: out += *v.as_bool() ? "true" : "false"; return;
    case Value::Type::Int:
      // Negative integers are not unsigned, so they go through as_i64.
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

// Decides the layout: only non-empty collections are written in block form.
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
  // A nested non-empty collection starts on the next line, two spaces deeper; anything else
  // follows the indicator after one space.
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

// Requires a non-empty sequence or mapping; any value that is not a sequence is treated as a
// mapping.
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
    // Only scalar keys are measured; a collection key goes straight to the explicit form.
    const bool scalar_key = !k.is_sequence() && !k.is_mapping();
    if (scalar_key) append_inline(key, k);
    out += pad;
    if (scalar_key && key.size() <= kMaxImplicitKey) {
      out += key;
      out.push_back(':');
    } else {
      // The explicit key form: "? " plus the key in flow style, then ":" on the next line at the
      // same indentation, followed by the value.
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

// Block output for non-empty collections; anything else is one inline line plus a newline, such as
// "{}\n" or "42\n".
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

// Single-line text of a value; the reader also uses it to compare mapping keys.
std::string flow_text(const Value& value) {
  std::string out;
  append_flow(out, value);
  return out;
}

// Wording for error messages: true gives "boolean `true`", -3 gives "integer `-3`" and 1.0 gives
// "floating point `1.0`".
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
