// OpenSSL 3 marks its low-level SHA-256 calls deprecated in favour of the EVP
// layer, but only they let a hash state be copied as plain memory: through
// EVP each copy allocates and each call dispatches through the provider,
// which for the one- and two-block messages hashed here costs several times
// the hashing itself.
#define OPENSSL_SUPPRESS_DEPRECATED
#include "qz_base/hmac.hpp"

#include <openssl/crypto.h>

#include <cstring>

#include "qz_base/panic.hpp"

namespace qz_base {
namespace {

constexpr std::size_t kBlock = 64;

void wipe_ctx(SHA256_CTX& ctx) { OPENSSL_cleanse(&ctx, sizeof(ctx)); }

void absorb_pad(SHA256_CTX& ctx, const std::uint8_t (&key_block)[kBlock], std::uint8_t pad) {
  std::uint8_t block[kBlock];
  for (std::size_t i = 0; i < kBlock; ++i) block[i] = key_block[i] ^ pad;
  if (SHA256_Init(&ctx) != 1 || SHA256_Update(&ctx, block, kBlock) != 1) panic("SHA-256 failed");
  OPENSSL_cleanse(block, sizeof(block));
}

}  // namespace

HmacSha256Key::HmacSha256Key(std::span<const std::uint8_t> key) {
  std::uint8_t key_block[kBlock] = {};
  if (key.size() > kBlock) {
    if (SHA256(key.data(), key.size(), key_block) == nullptr) panic("SHA-256 failed");
  } else if (!key.empty()) {
    std::memcpy(key_block, key.data(), key.size());
  }
  absorb_pad(inner_, key_block, 0x36);
  absorb_pad(outer_, key_block, 0x5c);
  OPENSSL_cleanse(key_block, sizeof(key_block));
}

HmacSha256Key& HmacSha256Key::operator=(const HmacSha256Key& other) {
  if (this != &other) {
    inner_ = other.inner_;
    outer_ = other.outer_;
  }
  return *this;
}

HmacSha256Key::~HmacSha256Key() {
  wipe_ctx(inner_);
  wipe_ctx(outer_);
}

HmacSha256Key::Mac::~Mac() { wipe_ctx(inner_); }

void HmacSha256Key::Mac::update(std::span<const std::uint8_t> data) {
  if (!data.empty() && SHA256_Update(&inner_, data.data(), data.size()) != 1) panic("SHA-256 update failed");
}

Digest32 HmacSha256Key::Mac::finish() {
  Digest32 inner_digest{};
  Digest32 out{};
  SHA256_CTX outer = *outer_;
  const bool ok = SHA256_Final(inner_digest.data(), &inner_) == 1 &&
                  SHA256_Update(&outer, inner_digest.data(), inner_digest.size()) == 1 &&
                  SHA256_Final(out.data(), &outer) == 1;
  wipe_ctx(outer);
  OPENSSL_cleanse(inner_digest.data(), inner_digest.size());
  if (!ok) panic("HMAC-SHA-256 final failed");
  return out;
}

Digest32 HmacSha256Key::mac(std::span<const std::uint8_t> data) const {
  Mac m = start();
  m.update(data);
  return m.finish();
}

}  // namespace qz_base
