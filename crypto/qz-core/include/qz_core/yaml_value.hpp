#pragma once
// Our YAML value model. yaml-cpp only tokenises; scalar resolution (YAML 1.2
// core schema), duplicate-key and multi-document refusal and the writer are
// ours, so that what a configuration means never depends on the parser's
// own conversions.
//
// Resolution: a plain scalar is null (empty, "~", "null", "Null", "NULL"),
// a boolean (only "true"/"True"/"TRUE"/"false"/"False"/"FALSE"), an integer
// ([-+]?[0-9]+, 0o[0-7]+, 0x[0-9a-fA-F]+), a float, or else a string; a
// quoted or block scalar is always a string. The core tags (!!null, !!bool,
// !!int, !!float, !!str, !!seq, !!map) are honoured; any other tag is
// transparent: the node reads as if it carried none, and is not kept.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "qz_core/error.hpp"

namespace qz_core::yaml {

class Value;
using Sequence = std::vector<Value>;

// A mapping in document order. Keys may be any value; the helpers taking a
// string_view look at string keys only.
class Mapping {
 public:
  using Entry = std::pair<Value, Value>;

  Mapping() = default;

  std::vector<Entry>& entries() { return entries_; }
  const std::vector<Entry>& entries() const { return entries_; }
  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }

  // Index of the entry whose key is the string `key`.
  std::optional<std::size_t> index_of(std::string_view key) const;
  const Value* find(std::string_view key) const;
  Value* find(std::string_view key);
  bool contains(std::string_view key) const { return index_of(key).has_value(); }
  // Replaces the value of `key` in place, or appends a new entry.
  void set(std::string_view key, Value value);
  void push_back(Value key, Value value);
  // Removes the entry of `key`, keeping the order of the others.
  bool erase(std::string_view key);

  bool operator==(const Mapping& other) const;

 private:
  std::vector<Entry> entries_;
};

class Value {
 public:
  enum class Type : std::uint8_t { Null, Bool, Int, Float, String, Sequence, Mapping };

  Value() = default;  // null
  Value(std::string s) : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(Sequence s) : v_(std::move(s)) {}
  Value(Mapping m) : v_(std::move(m)) {}

  static Value null() { return Value(); }
  static Value boolean(bool b);
  static Value integer(std::int64_t i);
  static Value unsigned_integer(std::uint64_t u);
  static Value floating(double d);

  Type type() const;
  bool is_null() const { return type() == Type::Null; }
  bool is_bool() const { return type() == Type::Bool; }
  bool is_int() const { return type() == Type::Int; }
  bool is_float() const { return type() == Type::Float; }
  bool is_string() const { return type() == Type::String; }
  bool is_sequence() const { return type() == Type::Sequence; }
  bool is_mapping() const { return type() == Type::Mapping; }

  std::optional<bool> as_bool() const;
  // Integers: non-negative ones answer as_u64, negative ones only as_i64.
  std::optional<std::uint64_t> as_u64() const;
  std::optional<std::int64_t> as_i64() const;
  std::optional<double> as_f64() const;  // floats only
  const std::string* as_string() const { return std::get_if<std::string>(&v_); }
  const Sequence* as_sequence() const { return std::get_if<Sequence>(&v_); }
  Sequence* as_sequence() { return std::get_if<Sequence>(&v_); }
  const Mapping* as_mapping() const { return std::get_if<Mapping>(&v_); }
  Mapping* as_mapping() { return std::get_if<Mapping>(&v_); }

  // Member `key` of a mapping (string keys only); null pointer otherwise.
  const Value* get(std::string_view key) const;

  // Structural equality; floats compare as numbers (so NaN differs from
  // itself), an integer never equals a float.
  bool operator==(const Value& other) const;

 private:
  struct NegInt {
    std::int64_t v;
  };
  std::variant<std::monostate, bool, std::uint64_t, NegInt, double, std::string, Sequence, Mapping> v_;
};

// Nesting this deep is refused by `parse` (yaml-cpp stops at the same
// depth; aliases could otherwise go deeper), so the recursive walkers
// (writer, comparison, conversion) never exhaust the stack.
inline constexpr std::size_t kMaxDepth = 500;
// Nodes that aliases may add to a document; stops exponential expansion.
inline constexpr std::size_t kMaxAliasNodes = 100000;

// Parses exactly one YAML document. An empty stream is null. Syntax errors,
// duplicate keys, more than one document, a core tag on a value it cannot
// describe, recursive aliases and invalid UTF-8 give Error::Yaml.
[[nodiscard]] Result<Value> parse(std::string_view text);

// The value a plain (unquoted, untagged) scalar with this text reads as.
Value resolve_plain(std::string_view text);

// The block-style document text of `value`: every top-level key at the
// start of a line; a non-empty mapping or sequence value on the lines after
// its key, indented by two; scalars, "{}", "[]" and "null" on the key's own
// line. Strings are quoted whenever plain text would read back as something
// else. `parse(write(v)) == v` for every value `parse` returns.
std::string write(const Value& value);

// A one-line flow rendering, used for diagnostics (`[a, "1", {k: v}]`).
std::string flow_text(const Value& value);

// The value as named in "invalid type" messages: `string "x"`,
// "integer `42`", "floating point `2.5`", "boolean `true`", "null",
// "sequence", "map".
std::string describe(const Value& value);

// Text of a float that reads back as the same float (".inf", "2.0").
std::string float_text(double d);

}  // namespace qz_core::yaml
