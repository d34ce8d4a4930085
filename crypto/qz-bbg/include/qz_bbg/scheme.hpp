#pragma once
// The operations of the HIBE scheme: setup of an authority, key generation
// from the master key, delegation to a child label, the key encapsulation of
// a 32-byte content key (CEK), and sealed blobs carrying a body encrypted
// under a fresh CEK together with its encapsulation.
//
// Randomness comes from the operating system; a failure of the random source
// panics. Every other failure is a returned BbgError with nothing partial.
#include <cstdint>
#include <span>

#include "qz_base/secret.hpp"
#include "qz_bbg/error.hpp"
#include "qz_bbg/key.hpp"

namespace qz_bbg {

inline constexpr std::size_t kCekLen = 32;
inline constexpr std::size_t kWrappedCekLen = 205;
inline constexpr std::size_t kSealOverhead = 234;  // a blob is this much longer than its body

struct SetupOutput {
  Bytes params;                     // PublicParams::to_bytes
  qz_base::SecretBytes master_key;  // 0x01 and the compressed point, 97 bytes
};

// A fresh authority for identities up to max_depth (1 to 255) levels deep.
[[nodiscard]] Result<SetupOutput> setup(std::uint64_t max_depth);

// A key for `id` (at most max_depth deep) with fresh randomness.
[[nodiscard]] Result<PrivateKey> keygen(const PublicParams& params, const MasterKey& msk, const Identity& id);
[[nodiscard]] Result<PrivateKey> keygen(const PublicParams& params, const MasterKey& msk, const PreparedIdentity& id);

// The key of the parent's identity extended by `label`, with fresh
// randomness. A parent without delegation components cannot delegate
// (DepthExceeded); a stored parent with some, but fewer than the child needs,
// is refused as a malformed PrivateKey.
[[nodiscard]] Result<PrivateKey> delegate(const PublicParams& params, const PrivateKey& parent, ByteView label);

namespace kem {

// 0x01, B = g*s (48), C = base(ID)*s (96), the wrap nonce (12), and the CEK
// sealed with its tag (48) under the KEK of e(g1, g2)^s, with the first 145
// bytes as AAD: 205 bytes.
[[nodiscard]] Result<Bytes> kem_wrap(const PublicParams& params, const Identity& id, std::span<const std::uint8_t, kCekLen> cek);
[[nodiscard]] Result<Bytes> kem_wrap(const PublicParams& params, const PreparedIdentity& id,
                       std::span<const std::uint8_t, kCekLen> cek);

// The CEK, when `key` belongs to the identity the CEK was wrapped to. The
// key's identity is compared with nothing: another key fails at the tag.
[[nodiscard]] Result<qz_base::SecretArray<kCekLen>> kem_unwrap(const PrivateKey& key, ByteView wrapped);

// HKDF-SHA-256 without salt over the GT encoding, info "qz-hibe/kem/v1".
qz_base::SecretArray<32> derive_key(std::span<const std::uint8_t, 576> gt_encoding);

}  // namespace kem

namespace seal {

// 0x01, the wrapped CEK (205), the body nonce (12), the body sealed with its
// tag under the CEK with body_aad(wrapped CEK, aad) as AAD.
[[nodiscard]] Result<Bytes> seal_with_aad(const PublicParams& params, const Identity& id, ByteView body, ByteView aad);
[[nodiscard]] Result<Bytes> seal_with_aad(const PublicParams& params, const PreparedIdentity& id, ByteView body, ByteView aad);

[[nodiscard]] Result<Bytes> open_with_aad(const PrivateKey& key, ByteView blob, ByteView aad);

// The wrapped CEK followed by the caller's AAD.
Bytes body_aad(ByteView wrapped, ByteView aad);

}  // namespace seal

}  // namespace qz_bbg
