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

// Room for the longest number text.
using NumberBuffer = std::array<char, 32>;

// The text of a finite double: the shortest digits that read back to the
// same value, written plainly for decimal exponents -5 to 15 ("1.0",
// "0.00001", "1000000000000000.0", "12.5") and in scientific form otherwise
// ("1e+16", "1e-6", "1.5e-7"); zero is "0.0" or "-0.0". Returns a view into
// `buf`. A non-finite value gives "NaN", "inf" or "-inf" (callers refuse or
// replace those before asking).
std::string_view format_double(double v, NumberBuffer& buf);

// The text of a number value: integers in plain decimal, floats as
// format_double. `number` must be a number.
std::string_view format_number(const Json& number, NumberBuffer& buf);

}  // namespace qz_core::canonical
