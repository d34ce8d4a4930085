#pragma once
// The package manifest: the one signed JSON document of a ".qzpkg" file,
// its ten kinds, its JSON form in both directions, the bytes that are
// signed, signing with the device key and verification against the
// publisher's did:key.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qz_core/error.hpp"
#include "qz_core/json.hpp"
#include "qz_core/storage.hpp"

namespace qz_core {
class DeviceKey;
}

namespace qz_core::qzpkg {

// The code of a kind is its position; the wire name is the "kind" text.
enum class ManifestKind : std::uint8_t {
  AdminLogSnapshot = 0,
  Offer = 1,
  Enrolment = 2,
  RecipientInvite = 3,
  KitBundle = 4,
  FullKeystore = 5,
  ContactUpdate = 6,
  IdentitySeed = 7,
  ProjectSeed = 8,
  GroupKeys = 9,
};

inline constexpr std::size_t kManifestKindCount = 10;

// "admin_log_snapshot", "offer", ... in code order.
std::string_view wire_name(ManifestKind kind);
// The kind whose wire name equals `text` byte for byte, or none.
std::optional<ManifestKind> kind_from_wire(std::string_view text);
// The ten kinds in code order.
const std::vector<ManifestKind>& all_kinds();

// Per device identity, per event type, a count; both levels in byte order
// of their keys.
using Clock = std::map<std::string, std::map<std::string, std::uint64_t>>;

struct Manifest {
  ManifestKind kind = ManifestKind::AdminLogSnapshot;
  std::uint32_t version = 1;
  std::string publisher_identity;
  std::optional<std::string> recipient_identity;
  std::string ceremony_id;
  std::string as_of;
  std::string scope = "admin";
  Clock clock;
  std::optional<std::string> head_row_hash;
  std::optional<Json> state;
  std::optional<std::string> manifest_signature_b64;
  std::uint64_t event_count = 0;

  // Keys in the fixed order kind, version, publisher_identity, ceremony_id,
  // as_of, scope, clock, event_count, then recipient_identity,
  // head_row_hash, state, manifest_signature_b64 when present.
  Json to_json() const;
  // Lenient reader: required keys must be there with the right type, the
  // optional ones are dropped silently when mistyped, unknown keys are
  // ignored. Failures are Error::Malformed "qzpkg manifest".
  [[nodiscard]] static Result<Manifest> from_json(const Json& value);
  // Canonical JSON of to_json() without "manifest_signature_b64".
  [[nodiscard]] Result<Bytes> signing_bytes() const;

  bool operator==(const Manifest&) const = default;
};

namespace clock {
// The "clock" member (none when absent) read leniently: members that are
// not objects are dropped, inner values that are not non-negative integers
// are dropped, an inner map left empty is kept.
Clock json_to_clock(const Json* value);
}  // namespace clock

namespace sign {
// Signs the manifest's signing bytes with the device key and stores the
// standard base64 signature in manifest_signature_b64. Deterministic.
[[nodiscard]] Status sign_manifest(Manifest& manifest, const DeviceKey& key);
// Checks the signature against the did:key in publisher_identity; any
// failure is an Error naming what was wrong.
[[nodiscard]] Status verify_manifest(const Manifest& manifest);
}  // namespace sign

}  // namespace qz_core::qzpkg
