/*
 * Implements the scheme's algorithms. `setup` draws the master secret and the public G2 points,
 * `keygen` and `delegate` build private keys, and `kem_wrap`/`kem_unwrap` carry a 32-byte content
 * key (CEK) under an AES-256-GCM key derived from a pairing value. `seal`/`open` wrap a fresh CEK
 * and then encrypt the body under it. Each algorithm lives in `detail` and takes an explicit
 * `RandomSource`, so tests can script every draw; the public overloads pass the OS source. The
 * order of random draws is fixed, and known-answer vectors depend on it.
 */
#include "qz_bbg/scheme.hpp"

#include <utility>

#include "detail.hpp"
#include "qz_base/crypto.hpp"

namespace qz_bbg {

namespace detail {

namespace {

// Holds no state: every fill goes straight to `qz_base::random_bytes`.
class OsRandom final : public RandomSource {
 public:
  void fill(std::span<std::uint8_t> out) override { qz_base::random_bytes(out); }
};

// 1 version byte + 48-byte compressed B + 96-byte compressed C; these 145 bytes are also the AAD
// of the wrap.
constexpr std::size_t kHeaderLen = 145;  // version, B, C
constexpr std::size_t kNonceLen = qz_base::kGcmNonceLen;
constexpr std::size_t kWrapNonceAt = kHeaderLen;
constexpr std::size_t kWrapBodyAt = kWrapNonceAt + kNonceLen;  // 157
// Inside a sealed blob the wrapped CEK follows the blob's own version byte, so the body nonce
// starts at 1 + `kWrappedCekLen`.
constexpr std::size_t kBlobNonceAt = 1 + kWrappedCekLen;       // 206
constexpr std::size_t kBlobBodyAt = kBlobNonceAt + kNonceLen;  // 218

// A G2 point uniform over the group minus the point at infinity.
G2 random_g2(RandomSource& rng) {
  // A zero scalar would give the point at infinity, so it is redrawn; each retry consumes another
  // 64 bytes from `rng`.
  while (true) {
    const Scalar k = random_scalar(rng);
    if (!k.is_zero()) return G2::generator().mul(k);
  }
}

template <std::size_t N>
void append(Bytes& out, const std::array<std::uint8_t, N>& a) {
  out.insert(out.end(), a.begin(), a.end());
}

}  // namespace

RandomSource& os_random() {
  // A function-local static, built once on first use; every caller shares it.
  static OsRandom source;
  return source;
}

Scalar random_scalar(RandomSource& rng) {
  // 64 bytes (512 bits) are reduced modulo the group order, which keeps the result close to
  // uniform; the buffer is a `SecretArray`.
  qz_base::SecretArray<64> wide;
  rng.fill(wide.span());
  return Scalar::from_wide_le(wide.span());
}

Result<SetupOutput> setup(std::uint64_t max_depth, RandomSource& rng) {
  // Depth 0 and anything above `kMaxLabels` (255) are refused before any randomness is drawn.
  if (max_depth < 1 || max_depth > kMaxLabels) return std::unexpected(BbgError::invalid_max_depth(max_depth));
  const Scalar alpha = random_scalar(rng);
  // A zero alpha, including a draw that reduces to zero, fails at once with no retry and no
  // further draws.
  if (alpha.is_zero()) return std::unexpected(BbgError::degenerate_setup("alpha"));
  const G1 g = G1::generator();
  const G1 g1 = g.mul(alpha);
  // Draw order is alpha, g2, g3, then `h[0]`…`h[max_depth-1]`; a zero draw inside `random_g2`
  // inserts an extra draw without changing the result.
  const G2 g2 = random_g2(rng);
  const G2 g3 = random_g2(rng);
  std::vector<G2> h;
  h.reserve(max_depth);
  for (std::uint64_t k = 0; k < max_depth; ++k) h.push_back(random_g2(rng));
  // msk = g2^alpha, matching g1 = g^alpha, so that e(g1, g2) = e(g, msk).
  const MasterKey msk(g2.mul(alpha));
  return SetupOutput{PublicParams(g, g1, g2, g3, std::move(h)).to_bytes(), msk.to_bytes()};
}

Result<PrivateKey> keygen(const PublicParams& params, const MasterKey& msk, const Identity& id, const G2* base,
                          RandomSource& rng) {
  const std::size_t d = id.depth();
  if (d > params.max_depth()) return std::unexpected(BbgError::depth_exceeded());
  const Scalar r = random_scalar(rng);
  // A prepared identity supplies its precomputed base; with null, the base is computed from the
  // identity's scalars.
  const G2 id_base = base ? *base : params.identity_base(id.scalars());
  std::vector<G2> b;
  b.reserve(params.max_depth() - d);
  // One component per level below the identity, `h[k]^r` for k = d…max_depth-1; for example,
  // max_depth 3 and depth 1 give 2 components. d ≤ max_depth was checked, so the count cannot
  // underflow.
  for (std::size_t k = d; k < params.max_depth(); ++k) b.push_back(params.h()[k].mul(r));
  return PrivateKey(id, msk.point + id_base.mul(r), params.g().mul(r), std::move(b));
}

Result<PrivateKey> delegate(const PublicParams& params, const PrivateKey& parent, ByteView label, RandomSource& rng) {
  auto child = parent.identity.try_child(label);
  if (!child) return std::unexpected(child.error());
  const std::size_t d = child->depth();
  if (d > params.max_depth()) return std::unexpected(BbgError::depth_exceeded());
  // A parent with no components is reported as depth exceeded, whether it sits at full depth or is
  // a stored key stripped of them.
  if (parent.b.empty()) return std::unexpected(BbgError::depth_exceeded());
  // The parent's components run from level d on; levels d to max_depth need
  // this many. Only a stored key can hold fewer.
  const std::size_t needed = params.max_depth() - d + 1;
  // Example: max_depth 3, parent "a" holds 2 components, child depth 2 needs 3 − 2 + 1 = 2. Any
  // components beyond `needed` are never read.
  if (parent.b.size() < needed) return std::unexpected(BbgError::malformed("PrivateKey"));
  // The fresh t re-randomises the child, so its randomness is r + t and two children of one parent
  // differ.
  const Scalar t = random_scalar(rng);
  // The child's identity scalar is public; the key component it multiplies
  // is secret, which the public-scalar product allows (no branch or address
  // follows the point).
  const G2 a0 = parent.a0 + parent.b[0].mul_public(child->scalars().back()) +
                params.identity_base(child->scalars()).mul(t);
  const G1 a1 = parent.a1 + params.g().mul(t);
  std::vector<G2> b;
  b.reserve(needed - 1);
  // Parent component `b[k-d+1]` belongs to level k; `b[0]` was folded into a0 above, and each
  // remaining one gains `h[k]^t`.
  for (std::size_t k = d; k < params.max_depth(); ++k) b.push_back(parent.b[k - d + 1] + params.h()[k].mul(t));
  PrivateKey key(std::move(*child), a0, a1, std::move(b));
  return key;
}

Result<Bytes> kem_wrap(const PublicParams& params, const Identity& id, const G2* base,
                       std::span<const std::uint8_t, kCekLen> cek, RandomSource& rng) {
  // Depth is checked before s is drawn, so a too-deep identity consumes no randomness here.
  if (id.depth() > params.max_depth()) return std::unexpected(BbgError::depth_exceeded());
  const Scalar s = random_scalar(rng);
  // k = e(g1, g2)^s, the value the key holder rebuilds from B and C.
  GT k = params.pow_g1_g2(s);
  const G1 b = params.g().mul(s);
  const G2 c = (base ? *base : params.identity_base(id.scalars())).mul(s);
  // The KEK is HKDF over the 576-byte encoding of k; k is wiped once the KEK exists.
  const qz_base::SecretArray<32> kek = kem::derive_key(codec::gt_bytes(k).span());
  qz_base::secure_wipe(&k, sizeof(k));

  Bytes out;
  out.reserve(kWrappedCekLen);
  out.push_back(kVersion);
  append(out, b.to_compressed());
  append(out, c.to_compressed());
  // Grows the buffer to 157 bytes, leaving 12 bytes for the nonce, which is drawn after s.
  out.resize(kWrapBodyAt);
  rng.fill(std::span(out).subspan(kWrapNonceAt, kNonceLen));
  // The header is the AAD, so any change to the version, B or C fails the tag; the GCM output (CEK
  // ciphertext + tag) is appended after the nonce.
  const auto sealed = qz_base::aes256_gcm_seal(kek.span(), std::span(out).subspan<kWrapNonceAt, kNonceLen>(),
                                               std::span(out).first(kHeaderLen), cek);
  if (!sealed) return std::unexpected(BbgError::internal("AES-256-GCM refused to encrypt"));
  out.insert(out.end(), sealed->begin(), sealed->end());
  return out;
}

Result<Bytes> seal_with_aad(const PublicParams& params, const Identity& id, const G2* base, ByteView body,
                            ByteView aad, RandomSource& rng) {
  // Draws happen in this order: CEK (32 bytes), then s and the wrap nonce inside `kem_wrap`, then
  // the body nonce. A depth failure happens after the CEK draw.
  qz_base::SecretArray<kCekLen> cek;
  rng.fill(cek.span());
  auto wrapped = kem_wrap(params, id, base, cek.span(), rng);
  if (!wrapped) return std::unexpected(wrapped.error());

  std::array<std::uint8_t, kNonceLen> nonce;
  rng.fill(nonce);
  // Binds the whole wrapped CEK and the caller's AAD to the body, so swapping either breaks the
  // body tag.
  const Bytes full_aad = seal::body_aad(*wrapped, aad);
  const auto sealed = qz_base::aes256_gcm_seal(cek.span(), nonce, full_aad, body);
  if (!sealed) return std::unexpected(BbgError::internal("AES-256-GCM refused to encrypt"));

  Bytes out;
  // Version byte + wrapped CEK + 12-byte nonce + tag: 234 bytes for an empty body.
  out.reserve(kSealOverhead + body.size());
  out.push_back(kVersion);
  out.insert(out.end(), wrapped->begin(), wrapped->end());
  out.insert(out.end(), nonce.begin(), nonce.end());
  out.insert(out.end(), sealed->begin(), sealed->end());
  return out;
}

}  // namespace detail

Result<SetupOutput> setup(std::uint64_t max_depth) { return detail::setup(max_depth, detail::os_random()); }

Result<PrivateKey> keygen(const PublicParams& params, const MasterKey& msk, const Identity& id) {
  return detail::keygen(params, msk, id, nullptr, detail::os_random());
}

Result<PrivateKey> keygen(const PublicParams& params, const MasterKey& msk, const PreparedIdentity& id) {
  return detail::keygen(params, msk, id.identity(), &id.base(), detail::os_random());
}

Result<PrivateKey> delegate(const PublicParams& params, const PrivateKey& parent, ByteView label) {
  return detail::delegate(params, parent, label, detail::os_random());
}

namespace kem {

Result<Bytes> kem_wrap(const PublicParams& params, const Identity& id, std::span<const std::uint8_t, kCekLen> cek) {
  return detail::kem_wrap(params, id, nullptr, cek, detail::os_random());
}

Result<Bytes> kem_wrap(const PublicParams& params, const PreparedIdentity& id,
                       std::span<const std::uint8_t, kCekLen> cek) {
  return detail::kem_wrap(params, id.identity(), &id.base(), cek, detail::os_random());
}

Result<qz_base::SecretArray<kCekLen>> kem_unwrap(const PrivateKey& key, ByteView wrapped) {
  constexpr const char* kName = "wrapped CEK";
  // Length and version are checked before any point is decoded; these failures, and point decoding
  // failures, count as malformed.
  if (wrapped.size() != kWrappedCekLen || wrapped[0] != kVersion) return std::unexpected(BbgError::malformed(kName));
  // B occupies bytes 1–48 and C bytes 49–144; a point that fails to decode returns the codec's
  // error.
  auto b = codec::read_g1(wrapped.subspan<1, 48>(), kName);
  if (!b) return std::unexpected(b.error());
  auto c = codec::read_g2(wrapped.subspan<49, 96>(), kName);
  if (!c) return std::unexpected(c.error());

  // e(B, a0) * e(a1, C)^-1 as one product of two pairings.
  std::pair<G1, G2> terms[2] = {{*b, key.a0}, {-key.a1, *c}};
  GT k = qz_bls12_381::multi_pairing(terms);
  const qz_base::SecretArray<32> kek = derive_key(codec::gt_bytes(k).span());
  qz_base::secure_wipe(&k, sizeof(k));
  qz_base::secure_wipe(terms, sizeof(terms));

  auto plain = qz_base::aes256_gcm_open(kek.span(), wrapped.subspan<detail::kWrapNonceAt, detail::kNonceLen>(),
                                        wrapped.first(detail::kHeaderLen), wrapped.subspan(detail::kWrapBodyAt));
  // A wrong-path key or a tampered byte gives a different KEK and fails the tag; this is reported
  // apart from malformed input.
  if (!plain) return std::unexpected(BbgError::kem_unwrap_failed());
  if (plain->size() != kCekLen) {
    qz_base::secure_wipe(plain->data(), plain->size());
    return std::unexpected(BbgError::malformed(kName));
  }
  // Copies the CEK into a `SecretArray`, then wipes the heap copy that GCM returned.
  qz_base::SecretArray<kCekLen> cek{std::span<const std::uint8_t, kCekLen>(plain->data(), kCekLen)};
  qz_base::secure_wipe(plain->data(), plain->size());
  return cek;
}

qz_base::SecretArray<32> derive_key(std::span<const std::uint8_t, 576> gt_encoding) {
  // Wrap and unwrap must use this same fixed info string, or the KEKs differ.
  return qz_base::hkdf_sha256_32(gt_encoding, "qz-hibe/kem/v1");
}

}  // namespace kem

namespace seal {

Result<Bytes> seal_with_aad(const PublicParams& params, const Identity& id, ByteView body, ByteView aad) {
  return detail::seal_with_aad(params, id, nullptr, body, aad, detail::os_random());
}

Result<Bytes> seal_with_aad(const PublicParams& params, const PreparedIdentity& id, ByteView body, ByteView aad) {
  return detail::seal_with_aad(params, id.identity(), &id.base(), body, aad, detail::os_random());
}

Result<Bytes> open_with_aad(const PrivateKey& key, ByteView blob, ByteView aad) {
  // A blob exactly `kSealOverhead` long carries an empty body.
  if (blob.size() < kSealOverhead || blob[0] != kVersion) return std::unexpected(BbgError::malformed("sealed blob"));
  const ByteView wrapped = blob.subspan(1, kWrappedCekLen);
  auto cek = kem::kem_unwrap(key, wrapped);
  if (!cek) return std::unexpected(cek.error());
  const Bytes full_aad = body_aad(wrapped, aad);
  auto body = qz_base::aes256_gcm_open(cek->span(), blob.subspan<detail::kBlobNonceAt, detail::kNonceLen>(), full_aad,
                                       blob.subspan(detail::kBlobBodyAt));
  // A failed body tag reports the same error as a failed unwrap.
  if (!body) return std::unexpected(BbgError::kem_unwrap_failed());
  return std::move(*body);
}

// Plain concatenation; in both seal and open the wrapped part is always `kWrappedCekLen` bytes, so
// the boundary with the caller's AAD is fixed.
Bytes body_aad(ByteView wrapped, ByteView aad) {
  Bytes out;
  out.reserve(wrapped.size() + aad.size());
  out.insert(out.end(), wrapped.begin(), wrapped.end());
  out.insert(out.end(), aad.begin(), aad.end());
  return out;
}

}  // namespace seal

}  // namespace qz_bbg
