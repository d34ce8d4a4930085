#pragma once
// HMAC-SHA-256 (RFC 2104) from precomputed states, and HKDF-SHA-256
// (RFC 5869) built on it.
//
// A key's two padded blocks are absorbed once; every MAC then starts from
// copies of those two SHA-256 states, so no key schedule, algorithm lookup or
// allocation runs per message. The hashing itself is OpenSSL's SHA-256 block
// routine (with the processor's SHA instructions where it has them). The
// states are worth as much as the key: they are wiped with the object, and
// the working copies of a message are wiped when it is finished.
#include <openssl/sha.h>

#include <cstdint>
#include <span>
#include <string_view>

#include "qz_base/ossl.hpp"

namespace qz_base {

class HmacSha256Key {
 public:
  // Any key length; keys longer than a block are hashed first.
  explicit HmacSha256Key(std::span<const std::uint8_t> key);
  HmacSha256Key(const HmacSha256Key& other) = default;
  HmacSha256Key& operator=(const HmacSha256Key& other);
  ~HmacSha256Key();

  // One message in progress; copyable, so a common prefix can be absorbed
  // once and continued several ways.
  class Mac {
   public:
    Mac(const Mac& other) = default;
    Mac& operator=(const Mac& other) = default;
    ~Mac();
    void update(std::span<const std::uint8_t> data);
    void update(std::string_view text) {
      update(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    }
    void update_byte(std::uint8_t b) { update(std::span(&b, 1)); }
    // The tag; the object must not be used afterwards.
    Digest32 finish();

   private:
    friend class HmacSha256Key;
    Mac(const SHA256_CTX& inner, const SHA256_CTX& outer) : inner_(inner), outer_(&outer) {}
    SHA256_CTX inner_;
    const SHA256_CTX* outer_;
  };

  // Starts a message; the key object must outlive it.
  Mac start() const { return Mac(inner_, outer_); }
  Digest32 mac(std::span<const std::uint8_t> data) const;

 private:
  SHA256_CTX inner_;
  SHA256_CTX outer_;
};

}  // namespace qz_base
