#pragma once
// Small symmetric primitives over OpenSSL that several schemes share:
// HKDF-SHA-256, HMAC-SHA-256, AES-256-GCM and AES-256 key wrap (RFC 3394).
//
// Keys are taken as fixed-size spans so that `SecretArray<32>::span()` passes
// straight in; every intermediate secret lives in OpenSSL's own cleansed
// buffers or in a wiping container. A failure of OpenSSL itself (allocation,
// a missing algorithm) is a broken invariant and panics; what a caller can
// provoke with its input (an oversized GCM input, a failed tag or integrity
// check) is reported through the return value.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "qz_base/ossl.hpp"
#include "qz_base/secret.hpp"

namespace qz_base {

using Key256 = std::span<const std::uint8_t, 32>;

// ---- HKDF-SHA-256 (RFC 5869) ----

// HKDF extract-and-expand. An empty `salt` means no salt (HMAC keyed with 32
// zero bytes). `out` receives out.size() bytes, at most 255 * 32.
void hkdf_sha256(std::span<const std::uint8_t> ikm, std::span<const std::uint8_t> salt,
                 std::span<const std::uint8_t> info, std::span<std::uint8_t> out);

// The form every scheme here uses: no salt, 32 bytes out, an ASCII label.
SecretArray<32> hkdf_sha256_32(std::span<const std::uint8_t> ikm, std::string_view info);

// ---- HMAC-SHA-256 ----

Digest32 hmac_sha256(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data);

// ---- AES-256-GCM (12-byte nonce, 16-byte tag) ----

inline constexpr std::size_t kGcmNonceLen = 12;
inline constexpr std::size_t kGcmTagLen = 16;
// Inputs longer than this (2^36 bytes) are refused by seal and open.
inline constexpr std::uint64_t kGcmMaxInputLen = std::uint64_t{1} << 36;

// The ciphertext followed by its tag; none when the plaintext or the AAD is
// longer than kGcmMaxInputLen.
std::optional<std::vector<std::uint8_t>> aes256_gcm_seal(Key256 key, std::span<const std::uint8_t, kGcmNonceLen> nonce,
                                                         std::span<const std::uint8_t> aad,
                                                         std::span<const std::uint8_t> plaintext);

// The same into `out`, which must hold exactly plaintext.size() + 16 bytes
// (else a panic); false when aes256_gcm_seal would answer none.
bool aes256_gcm_seal_into(Key256 key, std::span<const std::uint8_t, kGcmNonceLen> nonce,
                          std::span<const std::uint8_t> aad, std::span<const std::uint8_t> plaintext,
                          std::span<std::uint8_t> out);

// Opens ciphertext-and-tag; the tag is compared in constant time. None when
// the input is shorter than the tag, the AAD is longer than kGcmMaxInputLen,
// the body longer than kGcmMaxInputLen + 32, or the tag does not match. No
// unauthenticated plaintext is ever returned or left in memory.
std::optional<std::vector<std::uint8_t>> aes256_gcm_open(Key256 key, std::span<const std::uint8_t, kGcmNonceLen> nonce,
                                                         std::span<const std::uint8_t> aad,
                                                         std::span<const std::uint8_t> sealed);

// ---- AES-256 key wrap (RFC 3394, default initial value A6A6A6A6A6A6A6A6) ----

// Wraps `key_data` (a multiple of 8 bytes, at least 16): key_data.size() + 8
// bytes out. Panics on a length outside that rule, which callers fix.
std::vector<std::uint8_t> aes256_kw_wrap(Key256 kek, std::span<const std::uint8_t> key_data);
// The same into `out`, which must hold exactly key_data.size() + 8 bytes.
void aes256_kw_wrap(Key256 kek, std::span<const std::uint8_t> key_data, std::span<std::uint8_t> out);

// Unwraps; none when the length is not a multiple of 8 of at least 24 bytes
// or the integrity check (the initial value) fails.
std::optional<SecretBytes> aes256_kw_unwrap(Key256 kek, std::span<const std::uint8_t> wrapped);

}  // namespace qz_base
