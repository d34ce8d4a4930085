#pragma once
// Ed25519 (RFC 8032) as every signer and verifier here uses it: libsodium
// derives keys and signs, OpenSSL verifies (its cofactorless, non-strict
// check, which is what readers of our logs apply), and a public key is
// named by its did:key text. The engine's device identity and the envelope
// builder of the `ryx` binding both stand on this one copy.
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "qz_base/ossl.hpp"
#include "qz_base/secret.hpp"

namespace qz_base::ed25519 {

using PublicKey = std::array<std::uint8_t, 32>;
using Signature = std::array<std::uint8_t, 64>;

// "did:key:z": the did:key prefix of a base58btc multibase key.
inline constexpr std::string_view kDidKeyPrefix = "did:key:z";
// The multicodec prefix of an Ed25519 public key.
inline constexpr std::uint8_t kMulticodec[2] = {0xED, 0x01};

// A key pair from its 32-byte seed: the public key and libsodium's expanded
// secret key (the seed followed by the public key).
struct KeyPair {
  PublicKey public_key{};
  SecretArray<64> secret_key;
};
KeyPair key_pair_from_seed(std::span<const std::uint8_t, 32> seed);

// The signature of `message` under an expanded secret key.
Signature sign(std::span<const std::uint8_t, 64> secret_key, std::span<const std::uint8_t> message);

// The signature of the bytes of `text`, as URL-safe base64 without padding
// (86 characters): the form of an event signature over its row hash text.
std::string sign_text_base64url(std::span<const std::uint8_t, 64> secret_key, std::string_view text);

// "did:key:z" + base58btc(0xED 0x01 || public key): 56 characters.
std::string did_key(const PublicKey& public_key);

// The public key loaded for OpenSSL's verifier; null when OpenSSL refuses
// the bytes.
EvpPkey load_public_key(std::span<const std::uint8_t, 32> public_key);

// Whether `signature` verifies for `message` under a loaded key. `ctx` is
// reset and reused, so one key can check many signatures cheaply.
bool verify_with(EVP_PKEY* key, EVP_MD_CTX* ctx, std::span<const std::uint8_t> message,
                 std::span<const std::uint8_t, 64> signature);

// The same for a key given by its bytes.
bool verify(std::span<const std::uint8_t, 32> public_key, std::span<const std::uint8_t> message,
            std::span<const std::uint8_t, 64> signature);

// Whether the key is canonical and of prime order, the keys libsodium's
// verifier takes.
bool is_strict_public_key(std::span<const std::uint8_t, 32> public_key);

// libsodium's check for a strict key: the equation above, except that a
// signature whose R is a small-order point is refused. Only the key's holder
// can make such a signature verify, so for a key whose signatures this
// device made itself both checks answer alike.
bool verify_strict(std::span<const std::uint8_t, 32> public_key, std::span<const std::uint8_t> message,
                   std::span<const std::uint8_t, 64> signature);

}  // namespace qz_base::ed25519
