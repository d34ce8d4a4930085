/*
 * Returns the canonical bytes of one group's entry inside a line's "qz_aad" field, which holds a
 * JSON object as text. A missing, non-string, empty, unparseable or non-object value at any step,
 * or an empty entry, yields nullopt rather than an error.
 */
#include "qz_core/sealed_object.hpp"

#include "qz_core/canonical.hpp"

namespace qz_core::sealed_object {

std::optional<Bytes> aad_bytes_for(const Json& line, std::string_view group) {
  if (!line.is_object()) return std::nullopt;
  const auto field = line.find("qz_aad");
  if (field == line.end() || !field->is_string()) return std::nullopt;
  const auto& text = field->get_ref<const std::string&>();
  if (text.empty()) return std::nullopt;

  const auto aad = parse_json(text);
  if (!aad || !aad->is_object()) return std::nullopt;
  const auto entry = aad->find(group);
  if (entry == aad->end() || !entry->is_object() || entry->empty()) return std::nullopt;

  auto bytes = canonical::canonical_bytes(*entry);
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

}  // namespace qz_core::sealed_object
