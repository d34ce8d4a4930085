#pragma once
// The device signing identity: an Ed25519 key pair whose public half is named
// by a did:key text, the event-signature text form, and verification of a
// signature against a did:key alone.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "qz_base/ossl.hpp"
#include "qz_base/secret.hpp"
#include "qz_core/error.hpp"

namespace qz_core {

using Ed25519PublicKey = std::array<std::uint8_t, 32>;
using Ed25519Signature = std::array<std::uint8_t, 64>;

class DeviceKey {
 public:
  // Builds the key from its 32-byte seed (any 32-byte value is accepted).
  // Other lengths: Error::InvalidConfig "Ed25519 private key seed must be 32 bytes".
  static Result<DeviceKey> from_private_bytes(std::span<const std::uint8_t> seed);

  // "did:key:z" + base58btc(0xED 0x01 || public key): 56 characters.
  const std::string& did() const { return did_; }
  const Ed25519PublicKey& public_key() const { return public_key_; }
  // The 32-byte seed. Secret: callers must not log or display it.
  std::span<const std::uint8_t, 32> seed() const { return seed_.span(); }

  // Ed25519 signature (RFC 8032) over `message`.
  Ed25519Signature sign(std::span<const std::uint8_t> message) const;
  // Signs the UTF-8 bytes of a row-hash text ("sha256:" + 64 hex digits; the
  // text itself, not the digest) and returns the signature as URL-safe
  // base64 without padding (86 characters).
  std::string sign_row_hash(std::string_view row_hash) const;

  // Whether `signature` is a valid Ed25519 signature of `message` under the
  // key named by `did`. Answers false for a text that is not a did:key of
  // an Ed25519 key and for a signature that does not verify; fails with
  // Error::Malformed for a did:key that cannot be decoded or names no
  // curve point, and for a signature that is not 64 bytes.
  static Result<bool> verify_did(std::string_view did, std::span<const std::uint8_t> message,
                                 std::span<const std::uint8_t> signature);

 private:
  DeviceKey() = default;

  qz_base::SecretArray<32> seed_;
  // libsodium's expanded form: seed followed by the public key.
  qz_base::SecretArray<64> secret_key_;
  Ed25519PublicKey public_key_{};
  std::string did_;
};

// A did:key decoded once for many verifications (a reader meets the same
// few device identities on thousands of lines). `verify` answers exactly
// what DeviceKey::verify_did answers for the same did, message and
// signature, errors included. Not safe for concurrent use.
class DidVerifier {
 public:
  // Never fails: a did that verify_did would refuse keeps that error and
  // reports it from every `verify`.
  static DidVerifier parse(std::string_view did);

  // The same for this device's own did:key, whose signatures it made
  // itself: a well-formed key (canonical, of prime order) is checked with
  // libsodium, which answers as the equation above except that it refuses
  // a signature whose R is a small-order point (only the key's holder can
  // make one verify, and this engine never makes one). Any other key is
  // checked as `parse` checks it.
  static DidVerifier parse_own(std::string_view did);

  // Any device's did:key, answering exactly as `parse` does, faster when
  // most signatures are good: libsodium accepts only what the general
  // check accepts, so its acceptance stands and only its refusals are
  // taken again the general way.
  static DidVerifier parse_foreign(std::string_view did);

  Result<bool> verify(std::span<const std::uint8_t> message, std::span<const std::uint8_t> signature) const;

 private:
  DidVerifier() = default;

  // Answer false without looking at the signature (not an Ed25519 did:key).
  bool not_ours_ = false;
  std::optional<Error> error_;
  // Null when the key could not be loaded: every signature then fails.
  qz_base::EvpPkey key_;
  mutable qz_base::EvpMdCtx ctx_;
  // Set by parse_own for a well-formed key: checked with libsodium.
  std::optional<std::array<std::uint8_t, 32>> sodium_key_;
  // Set by parse_foreign: a libsodium refusal is checked again by OpenSSL.
  bool confirm_refusals_ = false;
};

namespace signing {

// Longest did:key text accepted by DeviceKey::verify_did. Base58 decoding
// is quadratic in the length; a real Ed25519 did:key is 56 characters.
inline constexpr std::size_t kMaxDidKeyChars = 128;

// Decodes an event-signature text (URL-safe base64 without padding, strict).
// The length of the result is not checked here. Failure:
// Error::Malformed "signature base64url" with the decoder's message.
Result<std::vector<std::uint8_t>> signature_from_b64(std::string_view text);

}  // namespace signing

}  // namespace qz_core
