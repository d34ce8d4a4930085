#pragma once
// The admin state document and its records, and the recipient roster entry.
//
// The document is derived from the admin events of a ceremony's logs (see
// runtime/admin.hpp). Its JSON form carries every key of every record in
// declaration order; an optional member without a value is written as null,
// never left out, so readers of a package or of a Python dict always find
// the same keys in the same places.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qz_core/json.hpp"

namespace qz_core {

struct AdminCeremony {
  std::string ceremony_id;
  std::string cipher;
  std::string device_identity;
  std::optional<std::string> created_at;
  bool operator==(const AdminCeremony&) const = default;
};

struct AdminGroupRecord {
  std::string group;
  std::string cipher;
  std::string publisher_identity;
  std::string added_at;
  bool operator==(const AdminGroupRecord&) const = default;
};

struct AdminRecipientRecord {
  std::string group;
  std::uint64_t leaf_index = 0;
  std::optional<std::string> recipient_identity;
  // None for a reader known only from this device's kept records (its line
  // has left the logs): they keep who holds a leaf, not its kit's digest.
  std::optional<std::string> kit_sha256;
  std::optional<std::string> minted_at;
  std::string active_status;  // "active", "revoked" or "retired"
  std::optional<std::string> revoked_at;
  std::optional<std::string> retired_at;
  bool operator==(const AdminRecipientRecord&) const = default;
};

struct AdminRotation {
  std::string group;
  std::string cipher;
  std::uint64_t generation = 0;
  std::string previous_kit_sha256;
  std::string rotated_at;
  bool operator==(const AdminRotation&) const = default;
};

struct AdminCoupon {
  std::string group;
  std::uint64_t slot = 0;
  std::string recipient_identity;
  std::string issued_to;
  std::optional<std::string> issued_at;
  bool operator==(const AdminCoupon&) const = default;
};

struct AdminEnrolment {
  std::string group;
  std::string peer_identity;
  std::string package_sha256;
  std::string status;  // "offered" or "absorbed"
  std::optional<std::string> compiled_at;
  std::optional<std::string> absorbed_at;
  bool operator==(const AdminEnrolment&) const = default;
};

struct AdminVaultLink {
  std::string vault_identity;
  std::string project_id;
  std::string linked_at;
  std::optional<std::string> unlinked_at;  // none while the link is open
  bool operator==(const AdminVaultLink&) const = default;
};

struct AdminState {
  std::optional<AdminCeremony> ceremony;
  std::vector<AdminGroupRecord> groups;
  std::vector<AdminRecipientRecord> recipients;
  std::vector<AdminRotation> rotations;
  std::vector<AdminCoupon> coupons;
  std::vector<AdminEnrolment> enrolments;
  std::vector<AdminVaultLink> vault_links;
  bool operator==(const AdminState&) const = default;
};

// One reader of a group's roster.
struct RecipientEntry {
  std::uint64_t leaf_index = 0;
  std::optional<std::string> recipient_identity;
  std::optional<std::string> minted_at;
  std::optional<std::string> kit_sha256;
  bool revoked = false;
  std::optional<std::string> revoked_at;
  bool operator==(const RecipientEntry&) const = default;
};

inline constexpr std::string_view kStatusActive = "active";
inline constexpr std::string_view kStatusRevoked = "revoked";
inline constexpr std::string_view kStatusRetired = "retired";
inline constexpr std::string_view kStatusOffered = "offered";
inline constexpr std::string_view kStatusAbsorbed = "absorbed";

// ---- writing: one JSON object per record, keys in declaration order ----

Json to_json(const AdminCeremony& r);
Json to_json(const AdminGroupRecord& r);
Json to_json(const AdminRecipientRecord& r);
Json to_json(const AdminRotation& r);
Json to_json(const AdminCoupon& r);
Json to_json(const AdminEnrolment& r);
Json to_json(const AdminVaultLink& r);
// {"ceremony": ..., "groups": [...], ..., "vault_links": [...]}.
Json to_json(const AdminState& s);

// ---- reading ----

// A record is read from an object (by key; unknown keys skipped, required
// members checked after all keys) or from an array of its members in
// declaration order. The error is the text of the first failure, e.g.
// "missing field `group`", "invalid type: null, expected a sequence",
// "invalid value: integer `-1`, expected u64",
// "invalid length 3, expected struct AdminCeremony with 4 elements".
using RecordReadResult = std::expected<AdminState, std::string>;
[[nodiscard]] RecordReadResult admin_state_from_json(const Json& value);

}  // namespace qz_core
