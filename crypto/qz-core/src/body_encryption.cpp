#include "qz_core/body_encryption.hpp"

#include "qz_base/codec.hpp"
#include "qz_core/recipient_seal.hpp"
#include "qzpkg/zip_archive.hpp"

namespace qz_core::body_encryption {
namespace {

constexpr const char* kWhatZip = "body plaintext zip";
constexpr const char* kWhatBlob = "body encrypted blob";
constexpr std::size_t kMinBlobLen = qz_base::kGcmNonceLen + qz_base::kGcmTagLen;

std::string sha256_text(ByteView bytes) { return "sha256:" + qz_base::hex_encode(qz_base::sha256(bytes)); }

}  // namespace

Status validate_body_name(std::string_view name) {
  return qzpkg::detail::check_body_name(name, kWhatZip, "; expected body/...");
}

Status encrypt_export_body(qzpkg::Manifest& manifest, qzpkg::BodyMembers& body,
                           const std::optional<qz_base::SecretArray<32>>& encrypt_body_with,
                           const std::vector<std::string>& recipients) {
  if (!encrypt_body_with && recipients.empty()) return {};
  std::vector<std::string> sealed_to;
  if (!recipients.empty()) {
    auto list = recipient_seal::normalize_recipient_dids(recipients);
    if (!list) return std::unexpected(std::move(list.error()));
    sealed_to = std::move(*list);
  }
  const qz_base::SecretArray<32> bek = encrypt_body_with ? *encrypt_body_with : qz_base::SecretArray<32>::random();
  std::array<std::uint8_t, qz_base::kGcmNonceLen> nonce{};
  qz_base::random_bytes(nonce);

  std::vector<qzpkg::detail::StoredMember> members;
  members.reserve(body.size());
  for (const auto& [name, content] : body) {
    if (auto r = validate_body_name(name); !r) return r;
    members.push_back({name, content});
  }
  auto archive = qzpkg::detail::build_stored_zip(members, kWhatZip);
  if (!archive) return std::unexpected(std::move(archive.error()));
  // The blob is the nonce followed by ciphertext and tag, sealed in place.
  Bytes blob(nonce.size() + archive->size() + qz_base::kGcmTagLen);
  std::copy(nonce.begin(), nonce.end(), blob.begin());
  const bool sealed =
      qz_base::aes256_gcm_seal_into(bek.span(), nonce, {}, *archive, std::span(blob).subspan(nonce.size()));
  // The plaintext archive may carry key material.
  qz_base::secure_wipe(archive->data(), archive->size());
  if (!sealed) return std::unexpected(Error::malformed("body encryption", "aead::Error"));
  const std::string digest = sha256_text(blob);
  body.clear();
  body.emplace(std::string(kEncryptedMember), std::move(blob));

  if (!manifest.state || !manifest.state->is_object()) manifest.state = Json::object();
  Json be = Json::object();
  be["cipher_suite"] = "aes-256-gcm";
  be["nonce_bytes"] = 12;
  be["frame"] = std::string(kFrame);
  be["ciphertext_sha256"] = digest;
  (*manifest.state)["body_encryption"] = std::move(be);

  if (!sealed_to.empty()) {
    manifest.recipient_identity = sealed_to.front();
    auto wraps = recipient_seal::build_recipient_wraps(bek.span(), sealed_to, manifest);
    if (!wraps) return std::unexpected(std::move(wraps.error()));
    Json& state_be = (*manifest.state)["body_encryption"];
    state_be["recipient_wraps"] = Json(*wraps);
    if (wraps->size() == 1) state_be["recipient_wrap"] = wraps->front();
  }
  return {};
}

Result<qzpkg::BodyMembers> decrypt_body_blob(ByteView blob, qz_base::Key256 bek) {
  if (blob.size() < kMinBlobLen) return std::unexpected(Error::malformed(kWhatBlob, "input too short"));
  auto plain = qz_base::aes256_gcm_open(bek, std::span<const std::uint8_t, qz_base::kGcmNonceLen>(blob.data(), 12), {},
                                        blob.subspan(qz_base::kGcmNonceLen));
  if (!plain) return std::unexpected(Error::malformed(kWhatBlob, "AES-GCM decrypt failed: aead::Error"));
  const bool is_zip = plain->size() > 3 && (*plain)[0] == 0x50 && (*plain)[1] == 0x4B && (*plain)[2] == 0x03 &&
                      (*plain)[3] == 0x04;
  Result<qzpkg::BodyMembers> members = is_zip ? unpack_body_plaintext_zip(*plain)
                                              : Result<qzpkg::BodyMembers>(std::unexpected(
                                                    Error::malformed(kWhatBlob, "plaintext is not a STORED zip")));
  qz_base::secure_wipe(plain->data(), plain->size());
  return members;
}

Result<qzpkg::BodyMembers> unpack_body_plaintext_zip(ByteView archive) {
  auto zip = qzpkg::detail::LimitedZip::open(archive, kWhatZip);
  if (!zip) return std::unexpected(std::move(zip.error()));
  if (auto r = zip->check_limits(); !r) return std::unexpected(std::move(r.error()));
  qzpkg::BodyMembers out;
  const std::uint64_t n = zip->count();
  for (std::uint64_t i = 0; i < n; ++i) {
    auto name = zip->name(i);
    if (!name) return std::unexpected(std::move(name.error()));
    if (auto r = validate_body_name(*name); !r) return std::unexpected(std::move(r.error()));
    auto content = zip->read(i);
    if (!content) return std::unexpected(std::move(content.error()));
    out.insert_or_assign(std::move(*name), std::move(*content));
  }
  return out;
}

Result<qzpkg::BodyMembers> decrypt_legacy_vault_body_blob(ByteView, qz_base::Key256, std::string_view) {
  return std::unexpected(Error(Error::NotImplemented{"legacy vault body decryption"}));
}

}  // namespace qz_core::body_encryption
