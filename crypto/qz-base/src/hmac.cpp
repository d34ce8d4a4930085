/*
 * Computes HMAC-SHA-256 by absorbing the padded key into an inner (0x36) and an outer (0x5c)
 * SHA-256 state once, at construction; a Mac finishes the inner hash and feeds its digest to the
 * outer state.
 */
#include "qz_base/hmac.hpp"

#include <cstring>

#include "qz_base/secret.hpp"

namespace qz_base {
namespace {

constexpr std::size_t kBlock = 64;

void absorb_pad(Sha256& state, const std::uint8_t (&key_block)[kBlock], std::uint8_t pad) {
  std::uint8_t block[kBlock];
  for (std::size_t i = 0; i < kBlock; ++i) block[i] = key_block[i] ^ pad;
  state.update(block);
  secure_wipe(block, sizeof(block));
}

}  // namespace

HmacSha256Key::HmacSha256Key(std::span<const std::uint8_t> key) {
  std::uint8_t key_block[kBlock] = {};
  // Keys longer than the 64-byte block are replaced by their SHA-256 digest; any key is then
  // zero-padded to 64 bytes.
  if (key.size() > kBlock) {
    Digest32 d = sha256(key);
    std::memcpy(key_block, d.data(), d.size());
    secure_wipe(d.data(), d.size());
  } else if (!key.empty()) {
    std::memcpy(key_block, key.data(), key.size());
  }
  absorb_pad(inner_, key_block, 0x36);
  absorb_pad(outer_, key_block, 0x5c);
  secure_wipe(key_block, sizeof(key_block));
}

Digest32 HmacSha256Key::Mac::finish() {
  Digest32 inner_digest = inner_.finish();
  // Copying keeps the key's outer state reusable for later Macs.
  Sha256 outer = *outer_;
  outer.update(inner_digest);
  secure_wipe(inner_digest.data(), inner_digest.size());
  return outer.finish();
}

Digest32 HmacSha256Key::mac(std::span<const std::uint8_t> data) const {
  Mac m = start();
  m.update(data);
  return m.finish();
}

}  // namespace qz_base
