/*
 * A fixed table of admin event types lists the fields each must carry and each field's type, and
 * validate_emit checks a JSON object against the entry for one event type. kind_for finds an entry
 * by exact, case-sensitive match of the type string, and catalog() exposes the whole table in its
 * written order. Validation stops at the first field that is missing or of the wrong type, so one
 * error is reported at most. That error is a ValidateError whose message() turns it into text,
 * using display_name for the expected type. wire_name gives a second, lower-case spelling of each
 * field type.
 */
#include "qz_core/admin_catalog.hpp"

#include "qz_core/error.hpp"

namespace qz_core::admin_catalog {
namespace {

using enum FieldType;

// Fields are checked in the order listed here, so with several faults the earliest listed is the
// one reported; for example, a group.added object lacking both "group" and "cipher" fails with
// MissingField{"group"}.
constexpr AdminFieldSpec kCeremonyInit[] = {
    {"ceremony_id", String}, {"cipher", String}, {"created_at", Iso8601}};
constexpr AdminFieldSpec kGroupAdded[] = {
    {"group", String}, {"cipher", String}, {"publisher_identity", String}, {"added_at", Iso8601}};
constexpr AdminFieldSpec kRecipientAdded[] = {{"group", String},
                                              {"leaf_index", OptionalInt},
                                              {"recipient_identity", OptionalString},
                                              {"kit_sha256", String},
                                              {"cipher", String}};
constexpr AdminFieldSpec kRecipientRevoked[] = {
    {"group", String}, {"leaf_index", OptionalInt}, {"recipient_identity", OptionalString}};
constexpr AdminFieldSpec kCouponIssued[] = {
    {"group", String}, {"slot", Int}, {"recipient_identity", String}, {"issued_to", String}};
constexpr AdminFieldSpec kRotationCompleted[] = {{"group", String},
                                                 {"cipher", String},
                                                 {"generation", Int},
                                                 {"previous_kit_sha256", String},
                                                 {"old_pool_size", OptionalInt},
                                                 {"new_pool_size", OptionalInt},
                                                 {"rotated_at", Iso8601}};
constexpr AdminFieldSpec kEnrolmentCompiled[] = {
    {"group", String}, {"peer_identity", String}, {"package_sha256", String}, {"compiled_at", Iso8601}};
constexpr AdminFieldSpec kEnrolmentAbsorbed[] = {
    {"group", String}, {"publisher_identity", String}, {"package_sha256", String}, {"absorbed_at", Iso8601}};
constexpr AdminFieldSpec kVaultLinked[] = {
    {"vault_identity", String}, {"project_id", String}, {"linked_at", Iso8601}};
constexpr AdminFieldSpec kVaultUnlinked[] = {
    {"vault_identity", String}, {"project_id", String}, {"reason", OptionalString}, {"unlinked_at", Iso8601}};
constexpr AdminFieldSpec kPolicyPublished[] = {
    {"policy_uri", String}, {"version", String}, {"content_hash", String}, {"policy_text", String}};
constexpr AdminFieldSpec kTamperedRowSkipped[] = {{"envelope_event_id", String},
                                                  {"envelope_device_identity", String},
                                                  {"envelope_event_type", String},
                                                  {"envelope_sequence", OptionalInt}};

// kind_for scans these entries front to back and returns the first exact match.
constexpr AdminKindSpec kCatalog[] = {
    {"qz.ceremony.init", kCeremonyInit, true, true},
    {"qz.group.added", kGroupAdded, true, true},
    {"qz.recipient.added", kRecipientAdded, true, true},
    {"qz.recipient.revoked", kRecipientRevoked, true, true},
    {"qz.coupon.issued", kCouponIssued, true, true},
    {"qz.rotation.completed", kRotationCompleted, true, true},
    {"qz.enrolment.compiled", kEnrolmentCompiled, true, true},
    {"qz.enrolment.absorbed", kEnrolmentAbsorbed, true, true},
    {"qz.vault.linked", kVaultLinked, true, true},
    {"qz.vault.unlinked", kVaultUnlinked, true, true},
    {"qz.agents.policy_published", kPolicyPublished, true, true},
    {"qz.read.tampered_row_skipped", kTamperedRowSkipped, true, false},
};

// Negative integers and all floating-point numbers fail, so a slot of -1 or 2.0 is a type mismatch
// for Int.
bool is_unsigned_integer(const Json& v) {
  if (v.is_number_unsigned()) return true;
  return v.is_number_integer() && v.get<std::int64_t>() >= 0;
}

// String and Iso8601 share one test: a non-empty string. The text of an Iso8601 field is not
// parsed here. The optional types accept null, but the key must still be present, because
// validate_emit reports MissingField before it calls this.
bool matches(const Json& v, FieldType type) {
  switch (type) {
    case String:
    case Iso8601: return v.is_string() && !v.get_ref<const std::string&>().empty();
    case OptionalString: return v.is_null() || v.is_string();
    case Int: return is_unsigned_integer(v);
    case OptionalInt: return v.is_null() || is_unsigned_integer(v);
  }
  // Reached only for a FieldType value outside the listed enumerators.
  return false;
}

}  // namespace

std::string_view display_name(FieldType type) {
  switch (type) {
    case String: return "String";
    case OptionalString: return "OptionalString";
    case Int: return "Int";
    case OptionalInt: return "OptionalInt";
    case Iso8601: return "Iso8601";
  }
  // A value outside the listed enumerators falls back to the plain String spelling, as wire_name
  // does too.
  return "String";
}

std::string_view wire_name(FieldType type) {
  switch (type) {
    case String: return "string";
    case OptionalString: return "optional_string";
    case Int: return "int";
    case OptionalInt: return "optional_int";
    case Iso8601: return "iso8601";
  }
  return "string";
}

std::span<const AdminKindSpec> catalog() { return kCatalog; }

const AdminKindSpec* kind_for(std::string_view event_type) {
  for (const AdminKindSpec& k : kCatalog) {
    if (k.event_type == event_type) return &k;
  }
  return nullptr;
}

// Each error kind is rendered by its own overload; a TypeMismatch shows the expected type's
// display name and the offending value as compact JSON text.
std::string ValidateError::message() const {
  struct Render {
    std::string operator()(const UnknownKind& e) const {
      return "unknown admin event_type " + qz_core::quoted(e.event_type);
    }
    std::string operator()(const MissingField& e) const {
      return "missing required field " + qz_core::quoted(e.field);
    }
    std::string operator()(const TypeMismatch& e) const {
      return "field " + qz_core::quoted(e.field) + ": expected " + std::string(display_name(e.expected)) +
             ", got " + e.got;
    }
  };
  return std::visit(Render{}, kind);
}

// Keys not listed for the type are ignored, so a whole envelope with extra members such as
// row_hash can be checked directly. A non-object input fails with MissingField naming the type's
// first field.
std::expected<void, ValidateError> validate_emit(std::string_view event_type, const Json& fields) {
  const AdminKindSpec* spec = kind_for(event_type);
  if (!spec) return std::unexpected(ValidateError{ValidateError::UnknownKind{std::string(event_type)}});
  for (const AdminFieldSpec& f : spec->fields) {
    if (!fields.is_object()) return std::unexpected(ValidateError{ValidateError::MissingField{f.name}});
    auto it = fields.find(f.name);
    if (it == fields.end()) return std::unexpected(ValidateError{ValidateError::MissingField{f.name}});
    if (!matches(*it, f.type)) {
      // dump with error_handler_t::replace substitutes invalid UTF-8 in the offending value
      // instead of throwing, so building the error message cannot itself fail on bad text.
      return std::unexpected(ValidateError{ValidateError::TypeMismatch{
          f.name, f.type, it->dump(-1, ' ', false, Json::error_handler_t::replace)}});
    }
  }
  return {};
}

}  // namespace qz_core::admin_catalog
