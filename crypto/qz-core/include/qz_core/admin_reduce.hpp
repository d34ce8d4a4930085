#pragma once
// The admin event reducer: one admin envelope (header keys and event fields
// side by side at the top level) to the change it makes to the admin state.
// Pure: it reads its argument and the static catalog, nothing else.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "qz_core/admin_catalog.hpp"
#include "qz_core/json.hpp"

namespace qz_core::admin_reduce {

namespace delta {

struct CeremonyInit {
  std::string ceremony_id;
  std::string cipher;
  std::string device_identity;  // from the envelope header, not a catalog field
  std::string created_at;
  bool operator==(const CeremonyInit&) const = default;
};
struct GroupAdded {
  std::string group;
  std::string cipher;
  std::string publisher_identity;
  std::string added_at;
  bool operator==(const GroupAdded&) const = default;
};
struct RecipientAdded {
  std::string group;
  std::optional<std::uint64_t> leaf_index;
  std::optional<std::string> recipient_identity;
  std::string kit_sha256;
  std::string cipher;
  bool operator==(const RecipientAdded&) const = default;
};
struct RecipientRevoked {
  std::string group;
  std::optional<std::uint64_t> leaf_index;
  std::optional<std::string> recipient_identity;
  bool operator==(const RecipientRevoked&) const = default;
};
struct CouponIssued {
  std::string group;
  std::uint64_t slot = 0;
  std::string recipient_identity;
  std::string issued_to;
  bool operator==(const CouponIssued&) const = default;
};
struct RotationCompleted {
  std::string group;
  std::string cipher;
  std::uint64_t generation = 0;
  std::string previous_kit_sha256;
  std::optional<std::uint64_t> old_pool_size;
  std::optional<std::uint64_t> new_pool_size;
  std::string rotated_at;
  bool operator==(const RotationCompleted&) const = default;
};
struct EnrolmentCompiled {
  std::string group;
  std::string peer_identity;
  std::string package_sha256;
  std::string compiled_at;
  bool operator==(const EnrolmentCompiled&) const = default;
};
struct EnrolmentAbsorbed {
  std::string group;
  std::string publisher_identity;
  std::string package_sha256;
  std::string absorbed_at;
  // The "as_of" of the package absorbed, when the line carries it (lines
  // written before it was recorded do not). Not part of the catalog's
  // fields: no fold reads it, only this device's own record of how new
  // the kits it took from a publisher are.
  std::optional<std::string> as_of;
  bool operator==(const EnrolmentAbsorbed&) const = default;
};
struct VaultLinked {
  std::string vault_identity;
  std::string project_id;
  std::string linked_at;
  bool operator==(const VaultLinked&) const = default;
};
struct VaultUnlinked {
  std::string vault_identity;
  std::string project_id;
  std::optional<std::string> reason;
  std::string unlinked_at;
  bool operator==(const VaultUnlinked&) const = default;
};
// Any event type without a variant of its own.
struct Unknown {
  std::string event_type;
  bool operator==(const Unknown&) const = default;
};

}  // namespace delta

using StateDelta =
    std::variant<delta::CeremonyInit, delta::GroupAdded, delta::RecipientAdded, delta::RecipientRevoked,
                 delta::CouponIssued, delta::RotationCompleted, delta::EnrolmentCompiled, delta::EnrolmentAbsorbed,
                 delta::VaultLinked, delta::VaultUnlinked, delta::Unknown>;

// "ceremony_init", "group_added", ..., "unknown".
std::string_view kind_of(const StateDelta& d);

// {"kind": ..., members in declaration order}; an optional member without
// a value is written as null.
Json to_json(const StateDelta& d);

struct ReduceError {
  struct MissingEventType {};
  struct SchemaViolation {
    admin_catalog::ValidateError error;
  };
  std::variant<MissingEventType, SchemaViolation> kind;

  // "envelope missing event_type" or "schema violation: <catalog text>".
  std::string message() const;
};

// The text under `key` when it holds a JSON string, else "".
std::string s(const Json& map, std::string_view key);

// One envelope to its delta. Not an object, or no string "event_type":
// MissingEventType. A type outside the catalog: Unknown, nothing else read.
// A catalog type the catalog refuses: SchemaViolation.
[[nodiscard]] std::expected<StateDelta, ReduceError> reduce(const Json& envelope);

// Whether a ceremony initialisation written by `incoming` takes the place of
// the ceremony record written by `current` (null: no record yet). A later
// initialisation replaces an earlier one, except that another device's never
// replaces this device's own (`own`): every installation records its own
// initialisation and admin-log snapshots carry it to the others, so a
// reader's snapshot would otherwise make that reader the ceremony's device
// (and a device this installation keeps trusting) wherever it is absorbed.
bool ceremony_init_replaces(const std::string* current, std::string_view incoming, std::string_view own);

}  // namespace qz_core::admin_reduce
