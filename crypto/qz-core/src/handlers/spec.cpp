/*
 * Reads string fields of a JSON envelope and tests an envelope against a filter whose unset
 * criteria each pass everything, so an empty FilterSpec admits every envelope.
 */
#include "qz_core/handlers/spec.hpp"

namespace qz_core {

std::string_view envelope_string(const Json& envelope, const char* key) {
  if (!envelope.is_object()) return {};
  const auto it = envelope.find(key);
  // A missing or non-string field reads as empty text, so a set criterion rejects an envelope
  // lacking it.
  if (it == envelope.end() || !it->is_string()) return {};
  return it->get_ref<const std::string&>();
}

bool FilterSpec::passes(const Json& envelope) const {
  const std::string_view type = envelope_string(envelope, "event_type");
  const std::string_view lvl = envelope_string(envelope, "level");
  if (event_type && type != *event_type) return false;
  if (event_type_prefix && !type.starts_with(*event_type_prefix)) return false;
  if (exclude_event_type_prefix && type.starts_with(*exclude_event_type_prefix)) return false;
  if (event_types && !event_types->contains(std::string(type))) return false;
  if (level && lvl != *level) return false;
  if (levels && !levels->contains(std::string(lvl))) return false;
  return true;
}

}  // namespace qz_core
