#pragma once
// Sealing a package's body key to recipient did:keys: per recipient an
// ephemeral X25519 agreement with the recipient's Ed25519 key taken over to
// X25519, an HKDF-SHA-256 wrap key and AES-256-GCM over the body key with
// the manifest (without wraps and signature) as associated data.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "qz_base/crypto.hpp"
#include "qz_base/secret.hpp"
#include "qz_core/error.hpp"
#include "qz_core/json.hpp"
#include "qz_core/qzpkg/manifest.hpp"
#include "qz_core/qzpkg/zip.hpp"

namespace qz_core::recipient_seal {

inline constexpr std::string_view kWrapFrame = "qz-sealed-box-v1";

// The 32-byte Ed25519 key a did:key names (no curve check here).
[[nodiscard]] Result<std::array<std::uint8_t, 32>> did_key_to_ed25519_pub(std::string_view did);
// Checked, duplicates dropped, order of first occurrence; empty refused.
[[nodiscard]] Result<std::vector<std::string>> normalize_recipient_dids(const std::vector<std::string>& dids);
// One wrap object per normalised recipient, over the manifest as it will
// be signed.
[[nodiscard]] Result<std::vector<Json>> build_recipient_wraps(qz_base::Key256 bek, const std::vector<std::string>& recipients,
                                                const qzpkg::Manifest& manifest);
// Canonical bytes of the manifest without its signature and without the
// wrap members of state.body_encryption.
[[nodiscard]] Result<Bytes> manifest_aad_for_wrap(const qzpkg::Manifest& manifest);

struct WrapSelection {
  std::vector<Json> mine;            // wraps addressed to this runtime, in order
  std::vector<Json> all_recipients;  // every wrap's recipient_identity (null when absent)
  bool seen = false;
};
WrapSelection select_recipient_wraps(const Json& body_encryption, std::string_view did);

// The standard base64 member of a wrap, decoded.
[[nodiscard]] Result<Bytes> wrap_field_b64(const Json& wrap, std::string_view member);

// SHA-512 of the seed, first half, clamped: the X25519 secret matching the
// Montgomery form of the Ed25519 public key.
qz_base::SecretArray<32> ed25519_seed_to_x25519_secret(std::span<const std::uint8_t, 32> seed);

// The body key from the first wrap addressed to `did` that opens; none
// when the package is not sealed (or has no wraps).
[[nodiscard]] Result<std::optional<qz_base::SecretArray<32>>> unwrap_body_key(const qzpkg::Manifest& manifest, std::string_view did,
                                                                 std::span<const std::uint8_t, 32> seed);

// After the manifest signature has been verified: none when the package is
// not sealed (or has no wraps), else the opened body members. `budget_used`
// is the package's Package::uncompressed_bytes: the opened members share
// its budget.
[[nodiscard]] Result<std::optional<qzpkg::PlaintextBody>> maybe_unseal_recipient_body(
    const qzpkg::Manifest& manifest, const qzpkg::BodyMembers& body, std::string_view did,
    std::span<const std::uint8_t, 32> seed, std::uint64_t budget_used = 0);

}  // namespace qz_core::recipient_seal
