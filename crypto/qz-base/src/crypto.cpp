#include "qz_base/crypto.hpp"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/modes.h>
#include <openssl/params.h>

#include <algorithm>
#include <climits>

#include "qz_base/hmac.hpp"
#include "qz_base/panic.hpp"

namespace qz_base {
namespace {

struct EvpCipherFree {
  void operator()(EVP_CIPHER* p) const { EVP_CIPHER_free(p); }
};
using EvpCipher = std::unique_ptr<EVP_CIPHER, EvpCipherFree>;

// Ciphers are fetched once per process: an implicit fetch on every call
// costs more than the work itself for the short inputs these schemes use.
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

// One context per thread and algorithm, re-keyed for each message: a new
// context costs OpenSSL an allocation of its own and of the provider's state
// on every call, more than sealing a short message. Each use is a Keyed
// scope, whose end re-keys the context with zeros, so no message key stays
// in a key schedule after its call.
class ThreadCipher {
 public:
  explicit ThreadCipher(EVP_CIPHER* algorithm) : ctx_(new_cipher_ctx()) {
    if (EVP_CipherInit_ex2(ctx_.get(), algorithm, nullptr, nullptr, 1, nullptr) != 1) {
      panic("AES-256 initialisation failed");
    }
  }

  class Keyed {
   public:
    Keyed(ThreadCipher& owner, const std::uint8_t* key, const std::uint8_t* iv, bool encrypt) : owner_(owner) {
      if (EVP_CipherInit_ex2(owner_.ctx_.get(), nullptr, key, iv, encrypt ? 1 : 0, nullptr) != 1) {
        panic("AES-256 initialisation failed");
      }
    }
    Keyed(const Keyed&) = delete;
    Keyed& operator=(const Keyed&) = delete;
    ~Keyed() {
      static const std::uint8_t kZeroKey[32] = {};
      (void)EVP_CipherInit_ex2(owner_.ctx_.get(), nullptr, kZeroKey, nullptr, 1, nullptr);
    }
    EVP_CIPHER_CTX* get() const { return owner_.ctx_.get(); }

   private:
    ThreadCipher& owner_;
  };

 private:
  EvpCipherCtx ctx_;
};

ThreadCipher& thread_gcm() {
  thread_local ThreadCipher c(gcm_algorithm());
  return c;
}

ThreadCipher& thread_ecb() {
  thread_local ThreadCipher c(ecb_algorithm());
  return c;
}

// Key wrap runs OpenSSL's RFC 3394 routine (CRYPTO_128_wrap/unwrap) over an
// AES-256 block from the EVP layer. The EVP "AES-256-WRAP" cipher of OpenSSL
// 3.0 computes with the table-based software AES only, which made one wrap
// cost as much as six AES-GCM seals of a short message; through EVP the
// block uses the processor's AES instructions. Output is identical.
struct EcbBlock {
  EcbBlock(Key256 key, bool encrypt) : keyed(thread_ecb(), key.data(), nullptr, encrypt) {}
  // EVP_Cipher goes straight to the block routine, without EVP_CipherUpdate's
  // buffering and checks (and so without padding, which never applies here).
  static void run(const unsigned char in[16], unsigned char out[16], const void* self) {
    auto* b = static_cast<EcbBlock*>(const_cast<void*>(self));
    if (EVP_Cipher(b->keyed.get(), out, in, 16) != 16) b->ok = false;
  }
  ThreadCipher::Keyed keyed;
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

}  // namespace

// RFC 5869 over HMAC from precomputed states: the extract step is one HMAC
// under the salt (no salt is HashLen zero bytes, which HMAC pads to the same
// block as an empty key), the expand step one HMAC per 32 bytes of output.
// Through OpenSSL's EVP_KDF one derivation cost about four AES-GCM seals of a
// short message, nearly all of it lookups and allocations.
void hkdf_sha256(std::span<const std::uint8_t> ikm, std::span<const std::uint8_t> salt,
                 std::span<const std::uint8_t> info, std::span<std::uint8_t> out) {
  if (out.size() > 255 * 32) panic("HKDF-SHA-256 output longer than 8160 bytes");
  static const HmacSha256Key kNoSalt{std::span<const std::uint8_t>{}};
  Digest32 block = salt.empty() ? kNoSalt.mac(ikm) : HmacSha256Key(salt).mac(ikm);
  const HmacSha256Key prk(block);
  std::size_t done = 0;
  for (unsigned i = 1; done < out.size(); ++i) {
    HmacSha256Key::Mac m = prk.start();
    if (i > 1) m.update(block);
    m.update(info);
    m.update_byte(static_cast<std::uint8_t>(i));
    block = m.finish();
    const std::size_t n = std::min(block.size(), out.size() - done);
    std::copy_n(block.begin(), n, out.begin() + static_cast<std::ptrdiff_t>(done));
    done += n;
  }
  secure_wipe(block.data(), block.size());
}

SecretArray<32> hkdf_sha256_32(std::span<const std::uint8_t> ikm, std::string_view info) {
  SecretArray<32> out;
  hkdf_sha256(ikm, {}, std::span(reinterpret_cast<const std::uint8_t*>(info.data()), info.size()), out.span());
  return out;
}

Digest32 hmac_sha256(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data) {
  return HmacSha256Key(key).mac(data);
}

bool aes256_gcm_seal_into(Key256 key, std::span<const std::uint8_t, kGcmNonceLen> nonce,
                          std::span<const std::uint8_t> aad, std::span<const std::uint8_t> plaintext,
                          std::span<std::uint8_t> out) {
  if (plaintext.size() > kGcmMaxInputLen || aad.size() > kGcmMaxInputLen) return false;
  if (out.size() != plaintext.size() + kGcmTagLen) panic("AES-256-GCM output buffer has the wrong size");
  const ThreadCipher::Keyed ctx(thread_gcm(), key.data(), nonce.data(), true);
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
  const ThreadCipher::Keyed ctx(thread_gcm(), key.data(), nonce.data(), false);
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
