#pragma once
// Field index tokens: a keyed HMAC-SHA-256 of a field's name and canonical
// value, written in clear beside a group's ciphertext so that equal values
// can be found without decrypting. Each group has an index key of its own,
// derived from the installation's index master key. The engine's emit path
// and the envelope builder of the `ryx` binding make tokens through this one
// implementation.
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "qz_base/hmac.hpp"

namespace qz_base {

// "hmac-sha256:v1:" + 64 lower-case hex digits.
inline constexpr std::string_view kIndexTokenPrefix = "hmac-sha256:v1:";
inline constexpr std::size_t kIndexTokenLen = 79;

// The HKDF info text of a group's index key:
// "qz-index:v1:{ceremony}:{group}:{epoch}".
std::string index_key_info(std::string_view ceremony_id, std::string_view group, std::uint64_t index_epoch);

// An HMAC-SHA-256 state keyed once. Computing a token never runs the key
// schedule again: the padded key blocks were absorbed at construction, and
// each computation starts from a copy of those states. Safe to use from
// several threads at once.
class IndexKey {
 public:
  // Keys the state with the 32-byte key (the caller keeps and wipes it).
  explicit IndexKey(std::span<const std::uint8_t, 32> key);
  // HKDF-SHA-256 (no salt) of the master key with index_key_info, then keyed.
  static IndexKey derive(std::span<const std::uint8_t, 32> index_master, std::string_view ceremony_id,
                         std::string_view group, std::uint64_t index_epoch);

  IndexKey(IndexKey&&) noexcept;
  IndexKey& operator=(IndexKey&&) noexcept;
  ~IndexKey();

  // A run of tokens on one thread; the key must outlive it.
  class Session {
   public:
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;
    // HMAC(name || 0x00 || value_bytes).
    Digest32 mac(std::string_view name, std::span<const std::uint8_t> value_bytes);
    // The token text of mac(...), appended to `out`.
    void append_token(std::string_view name, std::span<const std::uint8_t> value_bytes, std::string& out);

   private:
    friend class IndexKey;
    explicit Session(const HmacSha256Key& key) : key_(&key) {}
    const HmacSha256Key* key_;
  };
  Session session() const { return Session(*key_); }

  // One token, for callers outside the emit path.
  std::string token(std::string_view name, std::span<const std::uint8_t> value_bytes) const;

 private:
  // Behind a pointer so that sessions keep pointing at it when the key moves.
  std::unique_ptr<HmacSha256Key> key_;
};

}  // namespace qz_base
