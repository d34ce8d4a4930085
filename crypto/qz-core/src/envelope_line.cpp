/*
 * Builds one JSON log line: build_line first renders the body (public fields, then one object per
 * group payload) into its own string, then write_line writes the header fields in a fixed order,
 * appends the body and closes the object with a newline. Each body entry begins with a comma, so
 * the body follows the last header field directly. Header values, group names and hash tokens are
 * copied unescaped, while public and hashed field names go through the canonical JSON string
 * writer and public values through nlohmann's serializer. A body failure returns before any header
 * is written.
 */
#include "qz_core/envelope_line.hpp"

#include <algorithm>
#include <charconv>

#include "qz_base/codec.hpp"
#include "qz_core/canonical.hpp"
#include "qz_core/envelope.hpp"

namespace qz_core::envelope {

bool is_header_key(std::string_view key) {
  return std::find(kHeaderKeys.begin(), kHeaderKeys.end(), key) != kHeaderKeys.end();
}

Status write_body(std::string& out, const Json* public_fields, const Payloads* payloads) {
  if (public_fields != nullptr && public_fields->is_object()) {
    for (const auto& [name, value] : public_fields->items()) {
      // A public field named like a header key is skipped, so the line never carries that key
      // twice.
      if (is_header_key(name)) continue;
      out.push_back(',');
      canonical::write_json_string(name, out);
      out.push_back(':');
      try {
        // The JSON writer straight into the line: compact, UTF-8 kept,
        // strings that are not UTF-8 refused.
        nlohmann::detail::serializer<Json> writer(nlohmann::detail::output_adapter<char, std::string>(out), ' ',
                                                  nlohmann::detail::error_handler_t::strict);
        // The strict error handler throws on strings that are not UTF-8; the catch below turns
        // that into an Error.
        writer.dump(value, false, false, 0);
      } catch (const Json::exception& e) {
        return std::unexpected(Error(JsonError{e.what()}));
      }
    }
  }
  if (payloads != nullptr) {
    for (const auto& [group, input] : *payloads) {
      out.append(",\"");
      out.append(group);
      out.append("\":");
      write_group_payload(out, input.ciphertext, input.field_hashes);
    }
  }
  return {};
}

void write_group_payload(std::string& out, std::span<const std::uint8_t> ciphertext,
                         const std::map<std::string, std::string, std::less<>>& field_hashes) {
  out.append("{\"ciphertext\":\"");
  qz_base::base64_append(out, ciphertext);
  out.append("\",\"field_hashes\":{");
  bool first = true;
  for (const auto& [name, token] : field_hashes) {
    if (!first) out.push_back(',');
    first = false;
    canonical::write_json_string(name, out);
    out.append(":\"");
    out.append(token);
    out.push_back('"');
  }
  out.append("}}");
}

void write_line(std::string& out, const EnvelopeHeader& h, std::string_view body) {
  // Only a sizing hint; the line grows past it as needed.
  out.reserve(out.size() + 400 + body.size());
  out.push_back('{');
  write_safe_string_field(out, "device_identity", h.device_identity);
  out.push_back(',');
  write_safe_string_field(out, "timestamp", h.timestamp);
  out.push_back(',');
  write_safe_string_field(out, "event_id", h.event_id);
  out.push_back(',');
  write_safe_string_field(out, "event_type", h.event_type);
  out.push_back(',');
  write_safe_string_field(out, "level", h.level);
  out.append(",\"sequence\":");
  char num[24];
  const auto r = std::to_chars(num, num + sizeof num, h.sequence);
  out.append(num, r.ptr);
  out.push_back(',');
  write_safe_string_field(out, "prev_hash", h.prev_hash);
  out.push_back(',');
  write_safe_string_field(out, "row_hash", h.row_hash);
  out.push_back(',');
  write_safe_string_field(out, "signature", h.signature);
  out.append(body);
  out.append("}\n");
}

Result<std::string> build_line(const EnvelopeInput& input) {
  std::string body;
  if (auto r = write_body(body, input.public_fields, input.payloads); !r) return std::unexpected(std::move(r.error()));
  std::string line;
  line.reserve(512);
  write_line(line, input.header, body);
  return line;
}

}  // namespace qz_core::envelope
