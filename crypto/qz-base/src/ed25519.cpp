#include "qz_base/ed25519.hpp"

#include <openssl/err.h>
#include <sodium.h>

#include <algorithm>

#include "qz_base/codec.hpp"
#include "qz_base/panic.hpp"

namespace qz_base::ed25519 {
namespace {

void ensure_sodium() {
  // sodium_init is idempotent; the static makes the first call happen once
  // even when several threads arrive together.
  static const bool ok = sodium_init() >= 0;
  if (!ok) panic("libsodium initialisation failed");
}

// libsodium and OpenSSL want a readable pointer even for an empty message.
const std::uint8_t* message_data(std::span<const std::uint8_t> message) {
  static const std::uint8_t kEmpty = 0;
  return message.empty() ? &kEmpty : message.data();
}

}  // namespace

KeyPair key_pair_from_seed(std::span<const std::uint8_t, 32> seed) {
  ensure_sodium();
  KeyPair pair;
  if (crypto_sign_seed_keypair(pair.public_key.data(), pair.secret_key.data(), seed.data()) != 0) {
    panic("Ed25519 key derivation failed");
  }
  return pair;
}

Signature sign(std::span<const std::uint8_t, 64> secret_key, std::span<const std::uint8_t> message) {
  ensure_sodium();
  Signature sig{};
  if (crypto_sign_detached(sig.data(), nullptr, message_data(message), message.size(), secret_key.data()) != 0) {
    panic("Ed25519 signing failed");
  }
  return sig;
}

std::string sign_text_base64url(std::span<const std::uint8_t, 64> secret_key, std::string_view text) {
  return base64url_encode(sign(secret_key, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size())));
}

std::string did_key(const PublicKey& public_key) {
  std::array<std::uint8_t, 34> multikey{};
  multikey[0] = kMulticodec[0];
  multikey[1] = kMulticodec[1];
  std::copy(public_key.begin(), public_key.end(), multikey.begin() + 2);
  return std::string(kDidKeyPrefix) + base58_encode(multikey);
}

// RFC 8032 verification, cofactorless: [S]B = R + [k]A checked by encoding
// [S]B - [k]A and comparing it with the signature's R bytes; S must be below
// the group order; A is decoded without canonicity or small-order checks.
// OpenSSL implements exactly this; libsodium adds stricter refusals.
EvpPkey load_public_key(std::span<const std::uint8_t, 32> public_key) {
  EvpPkey pkey(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, public_key.data(), public_key.size()));
  if (!pkey) ERR_clear_error();
  return pkey;
}

bool verify_with(EVP_PKEY* key, EVP_MD_CTX* ctx, std::span<const std::uint8_t> message,
                 std::span<const std::uint8_t, 64> signature) {
  EVP_MD_CTX_reset(ctx);
  if (EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, key) != 1) {
    ERR_clear_error();
    return false;
  }
  const int rc = EVP_DigestVerify(ctx, signature.data(), signature.size(), message_data(message), message.size());
  if (rc != 1) ERR_clear_error();
  return rc == 1;
}

bool verify(std::span<const std::uint8_t, 32> public_key, std::span<const std::uint8_t> message,
            std::span<const std::uint8_t, 64> signature) {
  const EvpPkey key = load_public_key(public_key);
  if (!key) return false;
  const EvpMdCtx ctx(EVP_MD_CTX_new());
  if (!ctx) panic("EVP_MD_CTX allocation failed");
  return verify_with(key.get(), ctx.get(), message, signature);
}

bool is_strict_public_key(std::span<const std::uint8_t, 32> public_key) {
  ensure_sodium();
  return crypto_core_ed25519_is_valid_point(public_key.data()) == 1;
}

bool verify_strict(std::span<const std::uint8_t, 32> public_key, std::span<const std::uint8_t> message,
                   std::span<const std::uint8_t, 64> signature) {
  ensure_sodium();
  return crypto_sign_verify_detached(signature.data(), message_data(message), message.size(), public_key.data()) == 0;
}

}  // namespace qz_base::ed25519
