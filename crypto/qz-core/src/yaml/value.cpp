// The YAML value model: mappings that keep their key order and values
// with their type accessors.
#include <cmath>

#include "qz_core/yaml_value.hpp"

namespace qz_core::yaml {

// ---------------------------------------------------------------- Mapping

std::optional<std::size_t> Mapping::index_of(std::string_view key) const {
  // A linear scan that returns the first match. Only string keys can match, so entries with
  // integer or collection keys are invisible to find, set and erase.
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

// An existing key keeps its position and takes the new value; a new key goes to the end.
void Mapping::set(std::string_view key, Value value) {
  if (Value* v = find(key)) {
    *v = std::move(value);
  } else {
    entries_.emplace_back(Value(key), std::move(value));
  }
}

// Appends without checking for duplicates; parse's builder refuses duplicates before it gets here.
void Mapping::push_back(Value key, Value value) { entries_.emplace_back(std::move(key), std::move(value)); }

bool Mapping::erase(std::string_view key) {
  auto i = index_of(key);
  if (!i) return false;
  // Later entries shift down and keep their order.
  entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(*i));
  return true;
}

// Order matters: the same entries in a different order compare unequal.
bool Mapping::operator==(const Mapping& other) const { return entries_ == other.entries_; }

// ---------------------------------------------------------------- Value

Value Value::boolean(bool b) {
  Value v;
  v.v_ = b;
  return v;
}

// Non-negative values are stored as unsigned, so integer(5) == unsigned_integer(5); only negatives
// use NegInt.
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

// The variant's alternatives are, in index order, null, bool, unsigned, NegInt, double, string,
// sequence and mapping. Both type and operator== depend on that order.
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

// Unsigned values above INT64_MAX give nothing, as does every non-integer; floats are never
// converted.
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

// Integers give nothing here, even when their value is exact as a double.
std::optional<double> Value::as_f64() const {
  if (const double* d = std::get_if<double>(&v_)) return *d;
  return std::nullopt;
}

// A value that is not a mapping, or a missing key, gives nullptr.
const Value* Value::get(std::string_view key) const {
  const Mapping* m = as_mapping();
  return m ? m->find(key) : nullptr;
}

bool Value::operator==(const Value& other) const {
  // Different alternatives never compare equal, so 1 and 1.0 differ.
  if (v_.index() != other.v_.index()) return false;
  switch (v_.index()) {
    case 0: return true;
    case 1: return std::get<bool>(v_) == std::get<bool>(other.v_);
    case 2: return std::get<std::uint64_t>(v_) == std::get<std::uint64_t>(other.v_);
    case 3: return std::get<NegInt>(v_).v == std::get<NegInt>(other.v_).v;
    // Plain double comparison: NaN never equals itself, and 0.0 equals -0.0.
    case 4: return std::get<double>(v_) == std::get<double>(other.v_);
    case 5: return std::get<std::string>(v_) == std::get<std::string>(other.v_);
    case 6: return std::get<Sequence>(v_) == std::get<Sequence>(other.v_);
    default: return std::get<Mapping>(v_) == std::get<Mapping>(other.v_);
  }
}

}  // namespace qz_core::yaml
