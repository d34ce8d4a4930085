#include "qz_base/crypto.hpp"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/modes.h>
#include <openssl/params.h>

#include <algorithm>
#include <climits>

#include "qz_base/panic.hpp"

namespace qz_base {
namespace {

struct EvpCipherFree {
  void operator()(EVP_CIPHER* p) const { EVP_CIPHER_free(p); }
};
using EvpCipher = std::unique_ptr<EVP_CIPHER, EvpCipherFree>;

// Algorithms are fetched once per process: an implicit fetch on every call
// costs more than the work itself for the short inputs these schemes use.
EVP_KDF* hkdf_algorithm() {
  static const EvpKdf kdf{EVP_KDF_fetch(nullptr, "HKDF", nullptr)};
  if (!kdf) panic("OpenSSL has no HKDF");
  return kdf.get();
}

EVP_MAC* hmac_algorithm() {
  static const EvpMac mac{EVP_MAC_fetch(nullptr, "HMAC", nullptr)};
  if (!mac) panic("OpenSSL has no HMAC");
  return mac.get();
}

EVP_CIPHER* gcm_algorithm() {
  static const EvpCipher c{EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr)};
  if (!c) panic("OpenSSL has no AES-256-GCM");
  return c.get();
}

EVP_CIPHER* ecb_algorithm() {
  static const EvpCipher c{EVP_CIPHER_fetch(nullptr, "AES-256-ECB", nullptr)};
  if (!c) panic("OpenSSL has no AES-256-ECB");
  return c.get();
}

EvpCipherCtx new_cipher_ctx() {
  EvpCipherCtx ctx{EVP_CIPHER_CTX_new()};
  if (!ctx) panic("EVP_CIPHER_CTX_new failed");
  return ctx;
}

// Key wrap runs OpenSSL's RFC 3394 routine (CRYPTO_128_wrap/unwrap) over an
// AES-256 block from the EVP layer. The EVP "AES-256-WRAP" cipher of OpenSSL
// 3.0 computes with the table-based software AES only, which made one wrap
// cost as much as six AES-GCM seals of a short message; through EVP the
// block uses the processor's AES instructions. Output is identical.
struct EcbBlock {
  EcbBlock(Key256 key, bool encrypt) : ctx(new_cipher_ctx()) {
    if (EVP_CipherInit_ex2(ctx.get(), ecb_algorithm(), key.data(), nullptr, encrypt ? 1 : 0, nullptr) != 1) {
      panic("AES-256 initialisation failed");
    }
  }
  // EVP_Cipher goes straight to the block routine, without EVP_CipherUpdate's
  // buffering and checks (and so without padding, which never applies here).
  static void run(const unsigned char in[16], unsigned char out[16], const void* self) {
    auto* b = static_cast<EcbBlock*>(const_cast<void*>(self));
    if (EVP_Cipher(b->ctx.get(), out, in, 16) != 16) b->ok = false;
  }
  EvpCipherCtx ctx;
  bool ok = true;
};

// OpenSSL's update calls take an int length; longer inputs go in pieces.
constexpr std::size_t kChunk = std::size_t{1} << 30;

bool feed_aad(EVP_CIPHER_CTX* ctx, std::span<const std::uint8_t> aad, bool encrypt) {
  for (std::size_t off = 0; off < aad.size(); off += kChunk) {
    const int n = static_cast<int>(std::min(kChunk, aad.size() - off));
    int outl = 0;
    const int ok = encrypt ? EVP_EncryptUpdate(ctx, nullptr, &outl, aad.data() + off, n)
                           : EVP_DecryptUpdate(ctx, nullptr, &outl, aad.data() + off, n);
    if (ok != 1) return false;
  }
  return true;
}

bool feed_data(EVP_CIPHER_CTX* ctx, std::span<const std::uint8_t> in, std::uint8_t* out, bool encrypt) {
  for (std::size_t off = 0; off < in.size(); off += kChunk) {
    const int n = static_cast<int>(std::min(kChunk, in.size() - off));
    int outl = 0;
    const int ok = encrypt ? EVP_EncryptUpdate(ctx, out + off, &outl, in.data() + off, n)
                           : EVP_DecryptUpdate(ctx, out + off, &outl, in.data() + off, n);
    if (ok != 1 || outl != n) return false;
  }
  return true;
}

// Unsalted HKDF with a label, the form every derivation tree here runs many
// times over, through one context per thread whose digest is set once:
// naming the digest on every call runs a provider lookup, and a new context
// costs as much again. The context never sees a salt (a salt set once would
// stay for the next call) nor an empty info (OpenSSL 3.0 mishandles an empty
// info on a context that held one), and keeps no key between calls.
class ThreadHkdf {
 public:
  ThreadHkdf() : ctx_(EVP_KDF_CTX_new(hkdf_algorithm())) {
    if (!ctx_) panic("EVP_KDF_CTX_new failed");
    char digest[] = "SHA256";
    const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
                                 OSSL_PARAM_construct_end()};
    if (EVP_KDF_CTX_set_params(ctx_.get(), params) != 1) panic("HKDF-SHA-256 initialisation failed");
  }

  void derive(std::span<const std::uint8_t> ikm, std::span<const std::uint8_t> info, std::span<std::uint8_t> out) {
    const OSSL_PARAM params[] = {
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<std::uint8_t*>(ikm.data()), ikm.size()),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<std::uint8_t*>(info.data()), info.size()),
        OSSL_PARAM_construct_end()};
    const bool ok = EVP_KDF_derive(ctx_.get(), out.data(), out.size(), params) == 1;
    // The context holds its own copy of the input key; replacing it with a
    // one-byte placeholder makes OpenSSL cleanse and free that copy now
    // rather than at the next derivation or at thread exit.
    std::uint8_t placeholder = 0;
    const OSSL_PARAM scrub[] = {OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, &placeholder, 1),
                                OSSL_PARAM_construct_end()};
    if (EVP_KDF_CTX_set_params(ctx_.get(), scrub) != 1) panic("HKDF-SHA-256 key release failed");
    if (!ok) panic("HKDF-SHA-256 derivation failed");
  }

 private:
  EvpKdfCtx ctx_;
};

void hkdf_unsalted(std::span<const std::uint8_t> ikm, std::span<const std::uint8_t> info,
                   std::span<std::uint8_t> out) {
  thread_local ThreadHkdf hkdf;
  hkdf.derive(ikm, info, out);
}

}  // namespace

void hkdf_sha256(std::span<const std::uint8_t> ikm, std::span<const std::uint8_t> salt,
                 std::span<const std::uint8_t> info, std::span<std::uint8_t> out) {
  if (out.size() > 255 * 32) panic("HKDF-SHA-256 output longer than 8160 bytes");
  if (salt.empty() && !info.empty()) {
    hkdf_unsalted(ikm, info, out);
    return;
  }
  EvpKdfCtx ctx{EVP_KDF_CTX_new(hkdf_algorithm())};
  if (!ctx) panic("EVP_KDF_CTX_new failed");
  char digest[] = "SHA256";
  OSSL_PARAM params[5];
  std::size_t n = 0;
  params[n++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0);
  params[n++] =
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<std::uint8_t*>(ikm.data()), ikm.size());
  params[n++] =
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<std::uint8_t*>(info.data()), info.size());
  if (!salt.empty()) {
    params[n++] =
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<std::uint8_t*>(salt.data()), salt.size());
  }
  params[n] = OSSL_PARAM_construct_end();
  if (EVP_KDF_derive(ctx.get(), out.data(), out.size(), params) != 1) panic("HKDF-SHA-256 derivation failed");
}

SecretArray<32> hkdf_sha256_32(std::span<const std::uint8_t> ikm, std::string_view info) {
  SecretArray<32> out;
  hkdf_sha256(ikm, {}, std::span(reinterpret_cast<const std::uint8_t*>(info.data()), info.size()), out.span());
  return out;
}

Digest32 hmac_sha256(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data) {
  EvpMacCtx ctx{EVP_MAC_CTX_new(hmac_algorithm())};
  if (!ctx) panic("EVP_MAC_CTX_new failed");
  char digest[] = "SHA256";
  const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                               OSSL_PARAM_construct_end()};
  // HMAC accepts an empty key, but OpenSSL wants a non-null pointer for it.
  static const std::uint8_t kEmpty = 0;
  if (EVP_MAC_init(ctx.get(), key.empty() ? &kEmpty : key.data(), key.size(), params) != 1) {
    panic("HMAC-SHA-256 initialisation failed");
  }
  if (EVP_MAC_update(ctx.get(), data.data(), data.size()) != 1) panic("HMAC-SHA-256 update failed");
  Digest32 out{};
  std::size_t len = 0;
  if (EVP_MAC_final(ctx.get(), out.data(), &len, out.size()) != 1 || len != out.size()) {
    panic("HMAC-SHA-256 final failed");
  }
  return out;
}

bool aes256_gcm_seal_into(Key256 key, std::span<const std::uint8_t, kGcmNonceLen> nonce,
                          std::span<const std::uint8_t> aad, std::span<const std::uint8_t> plaintext,
                          std::span<std::uint8_t> out) {
  if (plaintext.size() > kGcmMaxInputLen || aad.size() > kGcmMaxInputLen) return false;
  if (out.size() != plaintext.size() + kGcmTagLen) panic("AES-256-GCM output buffer has the wrong size");
  EvpCipherCtx ctx = new_cipher_ctx();
  if (EVP_EncryptInit_ex2(ctx.get(), gcm_algorithm(), key.data(), nonce.data(), nullptr) != 1) {
    panic("AES-256-GCM initialisation failed");
  }
  if (!feed_aad(ctx.get(), aad, true) || !feed_data(ctx.get(), plaintext, out.data(), true)) {
    panic("AES-256-GCM encryption failed");
  }
  int outl = 0;
  if (EVP_EncryptFinal_ex(ctx.get(), out.data() + plaintext.size(), &outl) != 1 || outl != 0) {
    panic("AES-256-GCM finalisation failed");
  }
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kGcmTagLen),
                          out.data() + plaintext.size()) != 1) {
    panic("AES-256-GCM tag retrieval failed");
  }
  return true;
}

std::optional<std::vector<std::uint8_t>> aes256_gcm_seal(Key256 key, std::span<const std::uint8_t, kGcmNonceLen> nonce,
                                                         std::span<const std::uint8_t> aad,
                                                         std::span<const std::uint8_t> plaintext) {
  if (plaintext.size() > kGcmMaxInputLen || aad.size() > kGcmMaxInputLen) return std::nullopt;
  std::vector<std::uint8_t> out(plaintext.size() + kGcmTagLen);
  if (!aes256_gcm_seal_into(key, nonce, aad, plaintext, out)) return std::nullopt;
  return out;
}

std::optional<std::vector<std::uint8_t>> aes256_gcm_open(Key256 key, std::span<const std::uint8_t, kGcmNonceLen> nonce,
                                                         std::span<const std::uint8_t> aad,
                                                         std::span<const std::uint8_t> sealed) {
  if (sealed.size() < kGcmTagLen || aad.size() > kGcmMaxInputLen || sealed.size() > kGcmMaxInputLen + 32) {
    return std::nullopt;
  }
  const std::size_t n = sealed.size() - kGcmTagLen;
  EvpCipherCtx ctx = new_cipher_ctx();
  if (EVP_DecryptInit_ex2(ctx.get(), gcm_algorithm(), key.data(), nonce.data(), nullptr) != 1) {
    panic("AES-256-GCM initialisation failed");
  }
  std::vector<std::uint8_t> out(n);
  bool ok = feed_aad(ctx.get(), aad, false) && feed_data(ctx.get(), sealed.first(n), out.data(), false);
  // The tag buffer is only read by OpenSSL; the ctrl interface is not const.
  ok = ok && EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kGcmTagLen),
                                 const_cast<std::uint8_t*>(sealed.data() + n)) == 1;
  int outl = 0;
  ok = ok && EVP_DecryptFinal_ex(ctx.get(), out.data() + n, &outl) == 1;
  if (!ok) {
    if (!out.empty()) secure_wipe(out.data(), out.size());
    return std::nullopt;
  }
  return out;
}

void aes256_kw_wrap(Key256 kek, std::span<const std::uint8_t> key_data, std::span<std::uint8_t> out) {
  if (key_data.size() < 16 || key_data.size() % 8 != 0 || key_data.size() > kChunk) {
    panic("AES key wrap input must be a multiple of 8 bytes, at least 16");
  }
  if (out.size() != key_data.size() + 8) panic("AES key wrap output must be 8 bytes longer than its input");
  EcbBlock block(kek, true);
  const std::size_t n = CRYPTO_128_wrap(&block, nullptr, out.data(), key_data.data(), key_data.size(), &EcbBlock::run);
  if (n != out.size() || !block.ok) panic("AES-256 key wrap failed");
}

std::vector<std::uint8_t> aes256_kw_wrap(Key256 kek, std::span<const std::uint8_t> key_data) {
  if (key_data.size() < 16 || key_data.size() % 8 != 0 || key_data.size() > kChunk) {
    panic("AES key wrap input must be a multiple of 8 bytes, at least 16");
  }
  std::vector<std::uint8_t> out(key_data.size() + 8);
  aes256_kw_wrap(kek, key_data, out);
  return out;
}

std::optional<SecretBytes> aes256_kw_unwrap(Key256 kek, std::span<const std::uint8_t> wrapped) {
  if (wrapped.size() < 24 || wrapped.size() % 8 != 0 || wrapped.size() > kChunk) return std::nullopt;
  EcbBlock block(kek, false);
  // Written to before the integrity check is known; wipes itself either way.
  SecretBytes out(wrapped.size() - 8);
  const std::size_t n = CRYPTO_128_unwrap(&block, nullptr, out.data(), wrapped.data(), wrapped.size(), &EcbBlock::run);
  if (!block.ok) panic("AES-256 key unwrap failed");
  // The library compares the recovered initial value in constant time.
  if (n != out.size()) return std::nullopt;
  return out;
}

}  // namespace qz_base
