#pragma once
// Canonical JSON: the one byte form of a JSON value that the engine hashes,
// signs, encrypts and MACs. Object members are ordered by the UTF-8 bytes of
// their keys, there is no whitespace, strings carry only the escapes JSON
// requires, and numbers have one fixed text (floats always show a fraction
// or an exponent, and exponents always carry a sign).
#include <array>
#include <cstddef>
#include <string>
#include <string_view>

#include "qz_base/json_writer.hpp"
#include "qz_core/error.hpp"
#include "qz_core/json.hpp"
#include "qz_core/storage.hpp"

namespace qz_core::canonical {

// The reason of the one encoding failure (an Error::InvalidConfig).
inline constexpr std::string_view kNonFiniteReason = "float NaN/inf not supported in canonical form";

// The canonical bytes of `value`, or the error of encode (nothing partial).
[[nodiscard]] Result<Bytes> canonical_bytes(const Json& value);

// Appends the canonical form of `value` to `out`. Fails on the first
// non-finite float in document order; `out` then holds a partial form.
[[nodiscard]] Status encode(const Json& value, Bytes& out);
[[nodiscard]] Status encode(const Json& value, std::string& out);

// Appends one JSON string literal for `text`: quote and backslash escaped,
// \b \t \n \f \r, other bytes below 0x20 as \u00xx, everything else (DEL,
// "/", non-ASCII) copied unchanged.
void write_json_string(std::string_view text, Bytes& out);
void write_json_string(std::string_view text, std::string& out);

// ---- number text, shared with the row hash ----

// The one number writer of the system (qz_base): shortest round-trip
// digits, plain for decimal exponents -5 to 15, scientific otherwise.
using qz_base::format_double;
using qz_base::format_number;
using qz_base::NumberBuffer;

}  // namespace qz_core::canonical
