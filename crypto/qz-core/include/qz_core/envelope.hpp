#pragma once
// Pieces of the envelope line writer.
#include <string>
#include <string_view>

namespace qz_core::envelope {

// True when `text` can stand between double quotes in a JSON text without
// escaping: no double quote, no backslash, no byte below 0x20. Header texts
// that come from a caller must pass this before write_safe_string_field.
bool is_safe_header_text(std::string_view text);

// Appends "key":"value" with no escaping and no separator around it; the
// caller adds the commas. Both texts must be safe (is_safe_header_text);
// this function does not check.
void write_safe_string_field(std::string& out, std::string_view key, std::string_view value);

}  // namespace qz_core::envelope
