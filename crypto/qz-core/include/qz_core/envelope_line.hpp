#pragma once
// The envelope line: one compact JSON object and a line feed. Nine header
// members in fixed order, then the public fields in their insertion order,
// then one object per encrypted group in ascending name order.
#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <string_view>

#include "qz_core/chain.hpp"
#include "qz_core/error.hpp"
#include "qz_core/json.hpp"

namespace qz_core::envelope {

inline constexpr std::array<std::string_view, 9> kHeaderKeys = {
    "device_identity", "timestamp", "event_id", "event_type", "level", "sequence", "prev_hash", "row_hash", "signature"};

bool is_header_key(std::string_view key);

// Group name -> its ciphertext and index tokens, written as the group's
// payload object by write_group_payload.
using Payloads = RowHashGroups;

// Appends a group's payload object: {"ciphertext":"<standard base64>",
// "field_hashes":{<name>:"<token>",...}}, the names in the map's (ascending)
// order as escaped JSON strings; no blanks.
void write_group_payload(std::string& out, std::span<const std::uint8_t> ciphertext,
                         const std::map<std::string, std::string, std::less<>>& field_hashes);

// The eight header texts must be safe (is_safe_header_text): they are
// written between quotes without escaping.
struct EnvelopeHeader {
  std::string_view device_identity;
  std::string_view timestamp;
  std::string_view event_id;
  std::string_view event_type;
  std::string_view level;
  std::uint64_t sequence = 0;
  std::string_view prev_hash;
  std::string_view row_hash;
  std::string_view signature;
};

struct EnvelopeInput {
  EnvelopeHeader header;
  const Json* public_fields = nullptr;  // an object, or null for none
  const Payloads* payloads = nullptr;   // group names must be safe texts
};

// Appends the members after the header: each public field (a field named
// like a header key is left out) and each group's payload object, every
// member preceded by a comma. Fails only when a value cannot be written as JSON
// (a string that is not UTF-8), with Error::Json.
[[nodiscard]] Status write_body(std::string& out, const Json* public_fields, const Payloads* payloads);

// Appends the whole line: "{", the header, `body` as written by write_body,
// "}" and the line feed.
void write_line(std::string& out, const EnvelopeHeader& header, std::string_view body);

// write_body and write_line in one.
[[nodiscard]] Result<std::string> build_line(const EnvelopeInput& input);

}  // namespace qz_core::envelope
