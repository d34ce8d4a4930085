/*
 * Hashes strings with libsodium's crypto_shorthash under a random key drawn once per process, on
 * first use.
 */
#include "qz_base/keyed_hash.hpp"

#include <sodium.h>

#include <array>
#include <cstdint>
#include <cstring>

#include "qz_base/secret.hpp"

namespace qz_base {
namespace {

const std::array<std::uint8_t, crypto_shorthash_KEYBYTES>& hash_key() {
  static const auto key = [] {
    std::array<std::uint8_t, crypto_shorthash_KEYBYTES> k{};
    random_bytes(k);
    return k;
  }();
  return key;
}

}  // namespace

std::size_t keyed_hash(std::string_view text) noexcept {
  std::array<std::uint8_t, crypto_shorthash_BYTES> out{};
  crypto_shorthash(out.data(), reinterpret_cast<const std::uint8_t*>(text.data()), text.size(), hash_key().data());
  std::uint64_t h = 0;
  // The first eight output bytes become the hash, in host byte order.
  std::memcpy(&h, out.data(), sizeof h);
  return static_cast<std::size_t>(h);
}

}  // namespace qz_base
