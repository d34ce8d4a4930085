/*
 * Turns one admin envelope into a typed StateDelta and turns a StateDelta back into a JSON object.
 * reduce rejects input with no string event_type, returns Unknown for types outside the catalog,
 * validates catalog types against their field specs, and only then runs the builder from
 * kVariants. Catalog types that have no builder here also end as Unknown. The builders read
 * members leniently: an absent text field gives an empty string, an absent count gives 0 and an
 * absent optional gives nullopt. to_json writes each alternative under a "kind" tag, and kind_of
 * gives the same tag from the variant index through kKinds.
 */
#include "qz_core/admin_reduce.hpp"

#include <array>
#include <utility>

namespace qz_core::admin_reduce {
namespace {

// A missing key and a non-string value both give nullopt, so an explicit null recipient_identity
// reduces to no identity.
std::optional<std::string> opt_text(const Json& m, std::string_view key) {
  const auto it = m.find(key);
  if (it == m.end() || !it->is_string()) return std::nullopt;
  return it->get_ref<const std::string&>();
}

// Accepts unsigned values and non-negative signed ones; -1, 3.5 and "7" all give nullopt.
std::optional<std::uint64_t> opt_u64(const Json& m, std::string_view key) {
  const auto it = m.find(key);
  if (it == m.end()) return std::nullopt;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(it->get<std::int64_t>());
  return std::nullopt;
}

// An absent or invalid value reads as 0, the same as an explicit 0; the required Int fields are
// validated before any builder uses this.
std::uint64_t u64(const Json& m, std::string_view key) { return opt_u64(m, key).value_or(0); }

// An empty optional is written as JSON null rather than left out, so optional keys always appear
// in to_json output.
Json opt(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }
Json opt(const std::optional<std::uint64_t>& v) { return v ? Json(*v) : Json(nullptr); }

using Builder = StateDelta (*)(const Json&);

struct Variant {
  std::string_view event_type;
  Builder build;
};

// The catalog types with a variant of their own; the catalog's other
// types reduce to Unknown once they passed the check.
constexpr std::array<Variant, 10> kVariants = {{
    {"qz.ceremony.init",
     [](const Json& m) -> StateDelta {
       return delta::CeremonyInit{s(m, "ceremony_id"), s(m, "cipher"), s(m, "device_identity"), s(m, "created_at")};
     }},
    {"qz.group.added",
     [](const Json& m) -> StateDelta {
       return delta::GroupAdded{s(m, "group"), s(m, "cipher"), s(m, "publisher_identity"), s(m, "added_at")};
     }},
    {"qz.recipient.added",
     [](const Json& m) -> StateDelta {
       return delta::RecipientAdded{s(m, "group"), opt_u64(m, "leaf_index"), opt_text(m, "recipient_identity"),
                                    s(m, "kit_sha256"), s(m, "cipher")};
     }},
    {"qz.recipient.revoked",
     [](const Json& m) -> StateDelta {
       return delta::RecipientRevoked{s(m, "group"), opt_u64(m, "leaf_index"), opt_text(m, "recipient_identity")};
     }},
    {"qz.coupon.issued",
     [](const Json& m) -> StateDelta {
       return delta::CouponIssued{s(m, "group"), u64(m, "slot"), s(m, "recipient_identity"), s(m, "issued_to")};
     }},
    {"qz.rotation.completed",
     [](const Json& m) -> StateDelta {
       return delta::RotationCompleted{s(m, "group"),
                                       s(m, "cipher"),
                                       u64(m, "generation"),
                                       s(m, "previous_kit_sha256"),
                                       opt_u64(m, "old_pool_size"),
                                       opt_u64(m, "new_pool_size"),
                                       s(m, "rotated_at")};
     }},
    {"qz.enrolment.compiled",
     [](const Json& m) -> StateDelta {
       return delta::EnrolmentCompiled{s(m, "group"), s(m, "peer_identity"), s(m, "package_sha256"),
                                       s(m, "compiled_at")};
     }},
    {"qz.enrolment.absorbed",
     [](const Json& m) -> StateDelta {
       return delta::EnrolmentAbsorbed{s(m, "group"), s(m, "publisher_identity"), s(m, "package_sha256"),
                                       s(m, "absorbed_at"), opt_text(m, "as_of")};
     }},
    {"qz.vault.linked",
     [](const Json& m) -> StateDelta {
       return delta::VaultLinked{s(m, "vault_identity"), s(m, "project_id"), s(m, "linked_at")};
     }},
    {"qz.vault.unlinked",
     [](const Json& m) -> StateDelta {
       return delta::VaultUnlinked{s(m, "vault_identity"), s(m, "project_id"), opt_text(m, "reason"),
                                   s(m, "unlinked_at")};
     }},
}};

// std::visit needs one overload per StateDelta alternative; each starts from head() so "kind" is
// present in every object, with the same tag kind_of returns.
struct Writer {
  Json operator()(const delta::CeremonyInit& d) const {
    Json o = head("ceremony_init");
    o["ceremony_id"] = d.ceremony_id;
    o["cipher"] = d.cipher;
    o["device_identity"] = d.device_identity;
    o["created_at"] = d.created_at;
    return o;
  }
  Json operator()(const delta::GroupAdded& d) const {
    Json o = head("group_added");
    o["group"] = d.group;
    o["cipher"] = d.cipher;
    o["publisher_identity"] = d.publisher_identity;
    o["added_at"] = d.added_at;
    return o;
  }
  Json operator()(const delta::RecipientAdded& d) const {
    Json o = head("recipient_added");
    o["group"] = d.group;
    o["leaf_index"] = opt(d.leaf_index);
    o["recipient_identity"] = opt(d.recipient_identity);
    o["kit_sha256"] = d.kit_sha256;
    o["cipher"] = d.cipher;
    return o;
  }
  Json operator()(const delta::RecipientRevoked& d) const {
    Json o = head("recipient_revoked");
    o["group"] = d.group;
    o["leaf_index"] = opt(d.leaf_index);
    o["recipient_identity"] = opt(d.recipient_identity);
    return o;
  }
  Json operator()(const delta::CouponIssued& d) const {
    Json o = head("coupon_issued");
    o["group"] = d.group;
    o["slot"] = d.slot;
    o["recipient_identity"] = d.recipient_identity;
    o["issued_to"] = d.issued_to;
    return o;
  }
  Json operator()(const delta::RotationCompleted& d) const {
    Json o = head("rotation_completed");
    o["group"] = d.group;
    o["cipher"] = d.cipher;
    o["generation"] = d.generation;
    o["previous_kit_sha256"] = d.previous_kit_sha256;
    o["old_pool_size"] = opt(d.old_pool_size);
    o["new_pool_size"] = opt(d.new_pool_size);
    o["rotated_at"] = d.rotated_at;
    return o;
  }
  Json operator()(const delta::EnrolmentCompiled& d) const {
    Json o = head("enrolment_compiled");
    o["group"] = d.group;
    o["peer_identity"] = d.peer_identity;
    o["package_sha256"] = d.package_sha256;
    o["compiled_at"] = d.compiled_at;
    return o;
  }
  Json operator()(const delta::EnrolmentAbsorbed& d) const {
    Json o = head("enrolment_absorbed");
    o["group"] = d.group;
    o["publisher_identity"] = d.publisher_identity;
    o["package_sha256"] = d.package_sha256;
    o["absorbed_at"] = d.absorbed_at;
    return o;
  }
  Json operator()(const delta::VaultLinked& d) const {
    Json o = head("vault_linked");
    o["vault_identity"] = d.vault_identity;
    o["project_id"] = d.project_id;
    o["linked_at"] = d.linked_at;
    return o;
  }
  Json operator()(const delta::VaultUnlinked& d) const {
    Json o = head("vault_unlinked");
    o["vault_identity"] = d.vault_identity;
    o["project_id"] = d.project_id;
    o["reason"] = opt(d.reason);
    o["unlinked_at"] = d.unlinked_at;
    return o;
  }
  Json operator()(const delta::Unknown& d) const {
    Json o = head("unknown");
    o["event_type"] = d.event_type;
    return o;
  }

  static Json head(std::string_view kind) {
    Json o = Json::object();
    o["kind"] = kind;
    return o;
  }
};

// Indexed by StateDelta::index(), so this order must follow the order of the variant's
// alternatives; the static_assert below checks only that the counts agree, not the order.
constexpr std::array<std::string_view, 11> kKinds = {
    "ceremony_init",      "group_added",        "recipient_added",    "recipient_revoked",
    "coupon_issued",      "rotation_completed", "enrolment_compiled", "enrolment_absorbed",
    "vault_linked",       "vault_unlinked",     "unknown"};
static_assert(std::variant_size_v<StateDelta> == kKinds.size());

}  // namespace

std::string_view kind_of(const StateDelta& d) { return kKinds[d.index()]; }

Json to_json(const StateDelta& d) { return std::visit(Writer{}, d); }

// Any kind other than SchemaViolation is treated as the missing-event-type case.
std::string ReduceError::message() const {
  if (const auto* v = std::get_if<SchemaViolation>(&kind)) return "schema violation: " + v->error.message();
  return "envelope missing event_type";
}

// A non-object map, a missing key and a non-string value all give an empty string.
std::string s(const Json& map, std::string_view key) {
  if (!map.is_object()) return {};
  const auto it = map.find(key);
  if (it == map.end() || !it->is_string()) return {};
  return it->get_ref<const std::string&>();
}

// Only a ceremony already held by this device can be kept, and only its own init may replace it.
// With own "d1": current "d1", incoming "d2" keeps the current one; current "d1", incoming "d1"
// replaces it; current "d2" is replaced by any incoming init.
bool ceremony_init_replaces(const std::string* current, std::string_view incoming, std::string_view own) {
  return current == nullptr || *current != own || incoming == own;
}

// The checks run in this order: object with a string event_type, catalog lookup, field validation,
// builder. For example, a coupon.issued envelope with "slot": -1 fails here with a SchemaViolation
// carrying TypeMismatch on slot.
std::expected<StateDelta, ReduceError> reduce(const Json& envelope) {
  if (!envelope.is_object()) return std::unexpected(ReduceError{ReduceError::MissingEventType{}});
  const auto type_it = envelope.find("event_type");
  if (type_it == envelope.end() || !type_it->is_string()) {
    return std::unexpected(ReduceError{ReduceError::MissingEventType{}});
  }
  const std::string& event_type = type_it->get_ref<const std::string&>();
  // Types outside the catalog are not validated, so any envelope with a string event_type can
  // reduce at least to Unknown.
  if (admin_catalog::kind_for(event_type) == nullptr) return delta::Unknown{event_type};
  if (auto checked = admin_catalog::validate_emit(event_type, envelope); !checked) {
    return std::unexpected(ReduceError{ReduceError::SchemaViolation{std::move(checked.error())}});
  }
  for (const Variant& v : kVariants) {
    if (v.event_type == event_type) return v.build(envelope);
  }
  // Reached by catalog types with no builder, such as qz.agents.policy_published, once they pass
  // validation.
  return delta::Unknown{event_type};
}

}  // namespace qz_core::admin_reduce
