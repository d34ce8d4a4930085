// Manifest signatures: Ed25519 over the canonical signing bytes, checked
// against the did:key named as publisher.
#include <array>
#include <cstdint>

#include "qz_base/codec.hpp"
#include "qz_base/ed25519.hpp"
#include "qz_core/qzpkg/manifest.hpp"
#include "qz_core/signing.hpp"
#include "signing_internal.hpp"

namespace qz_core::qzpkg::sign {
namespace {

using qz_base::ed25519::kDidKeyPrefix;
using qz_base::ed25519::kMulticodec;
constexpr const char* kWhat = "qzpkg manifest";
constexpr const char* kWhatPublisher = "qzpkg manifest publisher_identity";
constexpr const char* kWhatPubkey = "qzpkg manifest pubkey";
constexpr const char* kWhatSignature = "qzpkg manifest signature";

// The Ed25519 group order L, little-endian.
constexpr std::array<std::uint8_t, 32> kGroupOrder = {
    0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7, 0xa2, 0xde, 0xf9, 0xde, 0x14,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10,
};

// Whether the signature's scalar S (its last 32 bytes, little-endian) is
// below the group order.
bool scalar_is_canonical(std::span<const std::uint8_t, 64> signature) {
  for (std::size_t i = 32; i-- > 0;) {
    const std::uint8_t s = signature[32 + i];
    if (s != kGroupOrder[i]) return s < kGroupOrder[i];
  }
  return false;  // S == L
}

}  // namespace

Status sign_manifest(Manifest& manifest, const DeviceKey& key) {
  auto bytes = manifest.signing_bytes();
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  const Ed25519Signature signature = key.sign(*bytes);
  manifest.manifest_signature_b64 = qz_base::base64_encode(signature);
  return {};
}

Status verify_manifest(const Manifest& manifest) {
  if (!manifest.manifest_signature_b64) return std::unexpected(Error::malformed(kWhat, "manifest is unsigned"));

  const std::string& did = manifest.publisher_identity;
  if (!did.starts_with(kDidKeyPrefix)) {
    return std::unexpected(Error::malformed(kWhatPublisher, "unsupported DID form: " + qz_core::quoted(did)));
  }
  // Base58 decoding is quadratic: bound the text first.
  if (signing_detail::char_count(did) > signing::kMaxDidKeyChars) {
    return std::unexpected(Error::malformed(
        kWhatPublisher, "did:key text too long (more than " + std::to_string(signing::kMaxDidKeyChars) + " characters)"));
  }
  auto decoded = qz_base::base58_decode(std::string_view(did).substr(kDidKeyPrefix.size()));
  if (!decoded) return std::unexpected(Error::malformed(kWhatPublisher, decoded.error().message()));
  const qz_base::ByteVec& payload = *decoded;
  if (payload.size() < 2 || payload[0] != kMulticodec[0] || payload[1] != kMulticodec[1]) {
    return std::unexpected(Error::malformed(kWhatPublisher, "manifest signing key must be Ed25519 (multicodec 0xed)"));
  }
  if (payload.size() != 34) {
    return std::unexpected(Error::malformed(kWhatPublisher, "DID pub bytes are not 32-byte Ed25519"));
  }
  const std::span<const std::uint8_t, 32> public_key(payload.data() + 2, 32);
  if (!signing_detail::is_decompressible_point(public_key)) {
    return std::unexpected(Error::malformed(kWhatPubkey, "signature error: Cannot decompress Edwards point"));
  }
  // The verification equation alone lets a key of small order (or with a
  // small-order part) "sign" content its holder never saw; such a key names
  // no one.
  if (!qz_base::ed25519::is_strict_public_key(public_key)) {
    return std::unexpected(Error::malformed(
        kWhatPublisher, "manifest signing key has small order or lies outside the prime-order subgroup"));
  }

  auto signature = qz_base::base64_decode(*manifest.manifest_signature_b64);
  if (!signature) return std::unexpected(Error::malformed(kWhatSignature, std::move(signature.error().message)));
  if (signature->size() != 64) {
    return std::unexpected(Error::malformed(kWhatSignature, "expected 64-byte Ed25519 signature"));
  }
  const std::span<const std::uint8_t, 64> sig(signature->data(), 64);

  auto message = manifest.signing_bytes();
  if (!message) return std::unexpected(std::move(message.error()));

  // A non-canonical S gets its own reason; OpenSSL would only say "no".
  if (!scalar_is_canonical(sig)) {
    return std::unexpected(
        Error::malformed(kWhatSignature, "verify failed: signature error: Cannot use scalar with high-bit set"));
  }
  if (!signing_detail::ed25519_verify(public_key, *message, sig)) {
    return std::unexpected(
        Error::malformed(kWhatSignature, "verify failed: signature error: Verification equation was not satisfied"));
  }
  return {};
}

}  // namespace qz_core::qzpkg::sign
