// Entries as the admin fold sees them: one object of header, public and
// decrypted group members.
#include <utility>

#include "qz_base/json_object_builder.hpp"
#include "qz_core/runtime/read.hpp"

namespace qz_core::read {
namespace {

Json merged_into(Json out, const PlaintextMap& plaintext) {
  // The object's operator[] scans its members at every field: the builder
  // keeps the merge linear in the field count, with the same outcome (a
  // name met again keeps its first place and takes its last value). The
  // envelope's members are distinct, as every reader of a line keeps them.
  qz_base::JsonObjectBuilder members(out.get_ref<Json::object_t&>());
  for (const auto& [group, value] : plaintext) {
    if (!value.is_object()) continue;
    for (const auto& [key, member] : value.items()) members.slot(key) = member;
  }
  return out;
}

}  // namespace

Json merge_envelope(const ReadEntry& entry) {
  return merged_into(entry.envelope.is_object() ? entry.envelope : Json::object(), entry.plaintext);
}

Json merge_envelope(ReadEntry&& entry) {
  Json base = entry.envelope.is_object() ? std::move(entry.envelope) : Json::object();
  return merged_into(std::move(base), entry.plaintext);
}

Json apply_schema_defaults(std::string_view event_type, Json object) {
  if (!object.is_object()) return object;
  if (event_type == "qz.recipient.revoked") {
    if (!object.contains("recipient_identity")) object["recipient_identity"] = nullptr;
  } else if (event_type == "qz.recipient.added") {
    if (!object.contains("cipher")) object["cipher"] = "ryx";
  }
  return object;
}

}  // namespace qz_core::read
