/*
 * Derives an HMAC-SHA-256 index key from a master secret with HKDF, bound to a ceremony, group and
 * epoch, and turns name/value pairs into tokens: the MAC of the name, a zero byte and the value,
 * written as a fixed prefix plus 64 hex characters.
 */
#include "qz_base/index_token.hpp"

#include <cstring>
#include <string>

#include "qz_base/codec.hpp"
#include "qz_base/crypto.hpp"
#include "qz_base/secret.hpp"

namespace qz_base {

// For ceremony "c1", group "g" and epoch 7 the info string is "qz-index:v1:c1:g:7".
std::string index_key_info(std::string_view ceremony_id, std::string_view group, std::uint64_t index_epoch) {
  std::string info = "qz-index:v1:";
  info.append(ceremony_id);
  info.push_back(':');
  info.append(group);
  info.push_back(':');
  info.append(std::to_string(index_epoch));
  return info;
}

IndexKey::IndexKey(std::span<const std::uint8_t, 32> key)
    : key_(std::make_unique<HmacSha256Key>(std::span<const std::uint8_t>(key))) {}

IndexKey IndexKey::derive(std::span<const std::uint8_t, 32> index_master, std::string_view ceremony_id,
                          std::string_view group, std::uint64_t index_epoch) {
  const SecretArray<32> key = hkdf_sha256_32(index_master, index_key_info(ceremony_id, group, index_epoch));
  return IndexKey(key.span());
}

IndexKey::IndexKey(IndexKey&&) noexcept = default;
IndexKey& IndexKey::operator=(IndexKey&&) noexcept = default;
IndexKey::~IndexKey() = default;

Digest32 IndexKey::Session::mac(std::string_view name, std::span<const std::uint8_t> value_bytes) {
  HmacSha256Key::Mac m = key_->start();
  m.update(name);
  // The zero byte marks where the name ends, so ("ab", "c") and ("a", "bc") give different MAC
  // input.
  m.update_byte(0);
  m.update(value_bytes);
  return m.finish();
}

void IndexKey::Session::append_token(std::string_view name, std::span<const std::uint8_t> value_bytes,
                                     std::string& out) {
  const Digest32 d = mac(name, value_bytes);
  // Rendered on the stack and appended once.
  char text[kIndexTokenLen];
  // The buffer holds no terminator, so the prefix and the hex must fill it exactly and append
  // takes the length.
  static_assert(kIndexTokenPrefix.size() + 2 * d.size() == kIndexTokenLen);
  std::memcpy(text, kIndexTokenPrefix.data(), kIndexTokenPrefix.size());
  hex_encode_to(d, text + kIndexTokenPrefix.size());
  out.append(text, kIndexTokenLen);
}

std::string IndexKey::token(std::string_view name, std::span<const std::uint8_t> value_bytes) const {
  std::string out;
  session().append_token(name, value_bytes, out);
  return out;
}

}  // namespace qz_base
