#pragma once
// Encrypted package bodies: the body members packed into a stored zip in
// memory, sealed with AES-256-GCM under a 32-byte body key, and carried as
// the one member "body/encrypted.bin" described in the manifest's
// state.body_encryption.
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "qz_base/crypto.hpp"
#include "qz_base/secret.hpp"
#include "qz_core/error.hpp"
#include "qz_core/qzpkg/manifest.hpp"
#include "qz_core/qzpkg/zip.hpp"

namespace qz_core::body_encryption {

inline constexpr std::string_view kEncryptedMember = "body/encrypted.bin";
inline constexpr std::string_view kFrame = "qz-encrypted-body-v2-zip";
inline constexpr std::string_view kLegacyFrame = "qz-body-encryption-v1";

// The export step, run on the assembled, unsigned manifest (its `state` the
// kind's state) and the kind's body. With neither a key nor recipients it
// changes nothing. Otherwise the body becomes "body/encrypted.bin", `state`
// gets `body_encryption`, and with recipients the manifest is addressed to
// the first of them and the body key is sealed to each.
[[nodiscard]] Status encrypt_export_body(qzpkg::Manifest& manifest, qzpkg::BodyMembers& body,
                           const std::optional<qz_base::SecretArray<32>>& encrypt_body_with,
                           const std::vector<std::string>& recipients);

// "body/" and a POSIX relative path; Error::Malformed "body plaintext zip".
[[nodiscard]] Status validate_body_name(std::string_view name);

// `budget_used` below is what the package around the body already used of
// the uncompressed budget (kMaxTotalBytes) that both share: the members
// decrypted here may take only the rest.

// Opens a blob (12-byte nonce, ciphertext, 16-byte tag; no AAD) and unpacks
// the stored zip inside.
[[nodiscard]] Result<qzpkg::PlaintextBody> decrypt_body_blob(ByteView blob, qz_base::Key256 bek,
                                                           std::uint64_t budget_used = 0);

// The members of a plaintext body archive, under the package reader's
// limits; a repeated name keeps the later entry.
[[nodiscard]] Result<qzpkg::PlaintextBody> unpack_body_plaintext_zip(ByteView archive, std::uint64_t budget_used = 0);

// The body of the older vault frame: no nonce in the blob (it is
// `nonce_b64`), associated data "qz-vault-body-v1", and a plaintext that is
// a zip archive, a dashboard JSON document or length-framed members. Every
// form is held to the package reader's member count and byte limits.
[[nodiscard]] Result<qzpkg::PlaintextBody> decrypt_legacy_vault_body_blob(ByteView blob, qz_base::Key256 bek,
                                                                        std::string_view nonce_b64,
                                                                        std::uint64_t budget_used = 0);

}  // namespace qz_core::body_encryption
