#pragma once
// HMAC-SHA-256 (RFC 2104) from precomputed states, and the HKDF-SHA-256 of
// crypto.hpp built on it.
//
// A key's two padded blocks are absorbed once; every MAC then starts from
// copies of those two SHA-256 states (plain memory, see Sha256), so no key
// schedule, algorithm lookup or allocation runs per message. The states are
// worth as much as the key: they wipe themselves, the key's when it goes and
// a message's working copy when it is finished or dropped.
#include <cstdint>
#include <span>
#include <string_view>

#include "qz_base/ossl.hpp"

namespace qz_base {

class HmacSha256Key {
 public:
  // Any key length; keys longer than a block are hashed first.
  explicit HmacSha256Key(std::span<const std::uint8_t> key);

  // One message in progress; copyable, so a common prefix can be absorbed
  // once and continued several ways.
  class Mac {
   public:
    void update(std::span<const std::uint8_t> data) { inner_.update(data); }
    void update(std::string_view text) { inner_.update(text); }
    void update_byte(std::uint8_t b) { inner_.update_byte(b); }
    // The tag; the object must not be used afterwards.
    Digest32 finish();

   private:
    friend class HmacSha256Key;
    Mac(const Sha256& inner, const Sha256& outer) : inner_(inner), outer_(&outer) {}
    Sha256 inner_;
    const Sha256* outer_;
  };

  // Starts a message; the key object must outlive it.
  Mac start() const { return Mac(inner_, outer_); }
  Digest32 mac(std::span<const std::uint8_t> data) const;

 private:
  Sha256 inner_;
  Sha256 outer_;
};

}  // namespace qz_base
