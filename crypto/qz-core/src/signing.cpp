#include "qz_core/signing.hpp"

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <sodium.h>

#include <algorithm>
#include <memory>

#include "qz_base/codec.hpp"
#include "qz_base/ossl.hpp"
#include "qz_base/panic.hpp"
#include "signing_internal.hpp"

namespace qz_core {
namespace {

constexpr std::string_view kDidKeyPrefix = "did:key:z";
constexpr std::uint8_t kEd25519Multicodec[2] = {0xED, 0x01};

void ensure_sodium() {
  // sodium_init is idempotent; the static makes the first call happen once
  // even when several threads arrive together.
  static const bool ok = sodium_init() >= 0;
  if (!ok) qz_base::panic("libsodium initialisation failed");
}

// ---- Edwards point decompression over GF(2^255 - 19) ----
//
// Only public data (a key named in a log line) goes through this code, so
// plain variable-time BIGNUM arithmetic is fine.

struct BnFree { void operator()(BIGNUM* p) const { BN_free(p); } };
struct BnCtxFree { void operator()(BN_CTX* p) const { BN_CTX_free(p); } };
using BigNum = std::unique_ptr<BIGNUM, BnFree>;
using BnCtx = std::unique_ptr<BN_CTX, BnCtxFree>;

BigNum new_bn() {
  BigNum b(BN_new());
  if (!b) qz_base::panic("BIGNUM allocation failed");
  return b;
}

void bn_check(int rc) {
  if (rc != 1) qz_base::panic("BIGNUM arithmetic failed");
}

struct Curve {
  BigNum p;          // 2^255 - 19
  BigNum d;          // -121665 / 121666 mod p
  BigNum exp_p58;    // (p - 5) / 8
  BigNum one;
};

const Curve& curve() {
  static const Curve c = [] {
    Curve k{new_bn(), new_bn(), new_bn(), new_bn()};
    BnCtx ctx(BN_CTX_new());
    if (!ctx) qz_base::panic("BIGNUM allocation failed");
    bn_check(BN_set_word(k.one.get(), 1));
    bn_check(BN_lshift(k.p.get(), k.one.get(), 255));
    bn_check(BN_sub_word(k.p.get(), 19));
    BigNum num = new_bn(), den = new_bn();
    bn_check(BN_set_word(num.get(), 121665));
    bn_check(BN_sub(num.get(), k.p.get(), num.get()));
    bn_check(BN_set_word(den.get(), 121666));
    if (BN_mod_inverse(den.get(), den.get(), k.p.get(), ctx.get()) == nullptr) qz_base::panic("BIGNUM arithmetic failed");
    bn_check(BN_mod_mul(k.d.get(), num.get(), den.get(), k.p.get(), ctx.get()));
    bn_check(BN_copy(k.exp_p58.get(), k.p.get()) != nullptr ? 1 : 0);
    bn_check(BN_sub_word(k.exp_p58.get(), 5));
    bn_check(BN_rshift(k.exp_p58.get(), k.exp_p58.get(), 3));
    return k;
  }();
  return c;
}

}  // namespace

namespace signing_detail {

// RFC 8032 §5.1.3: y is the low 255 bits, x is recovered from
// x^2 = (y^2 - 1) / (d y^2 + 1); decoding fails when that has no root.
//
// Two choices make this the non-strict decoding the verifier itself applies
// to the key (OpenSSL's Ed25519, used for the signature check), so that a key
// is never refused here that the verification would take, nor the reverse:
//  - a y of p or more is reduced mod p rather than refused (the RFC refuses
//    it; such non-canonical encodings name the same points as canonical ones);
//  - for x = 0 the sign bit is ignored rather than refused.
// Both only concern the few small-order points near y = ±1; the signature
// check decides what such a key proves.
bool is_decompressible_point(std::span<const std::uint8_t, 32> encoded) {
  const Curve& c = curve();
  BnCtx ctx(BN_CTX_new());
  if (!ctx) qz_base::panic("BIGNUM allocation failed");
  BN_CTX* cx = ctx.get();
  const BIGNUM* p = c.p.get();

  std::array<std::uint8_t, 32> y_bytes{};
  std::copy(encoded.begin(), encoded.end(), y_bytes.begin());
  y_bytes[31] &= 0x7F;  // the top bit is the sign of x
  BigNum y = new_bn();
  if (BN_lebin2bn(y_bytes.data(), static_cast<int>(y_bytes.size()), y.get()) == nullptr) {
    qz_base::panic("BIGNUM allocation failed");
  }
  bn_check(BN_nnmod(y.get(), y.get(), p, cx));

  BigNum y2 = new_bn(), u = new_bn(), v = new_bn(), v3 = new_bn(), t = new_bn(), r = new_bn(), x = new_bn(),
         vx2 = new_bn();
  bn_check(BN_mod_sqr(y2.get(), y.get(), p, cx));
  bn_check(BN_mod_sub(u.get(), y2.get(), c.one.get(), p, cx));       // u = y^2 - 1
  bn_check(BN_mod_mul(v.get(), c.d.get(), y2.get(), p, cx));
  bn_check(BN_mod_add(v.get(), v.get(), c.one.get(), p, cx));        // v = d y^2 + 1
  bn_check(BN_mod_sqr(v3.get(), v.get(), p, cx));
  bn_check(BN_mod_mul(v3.get(), v3.get(), v.get(), p, cx));          // v^3
  bn_check(BN_mod_sqr(t.get(), v3.get(), p, cx));
  bn_check(BN_mod_mul(t.get(), t.get(), v.get(), p, cx));            // v^7
  bn_check(BN_mod_mul(t.get(), t.get(), u.get(), p, cx));            // u v^7
  bn_check(BN_mod_exp(r.get(), t.get(), c.exp_p58.get(), p, cx));    // (u v^7)^((p-5)/8)
  bn_check(BN_mod_mul(x.get(), u.get(), v3.get(), p, cx));
  bn_check(BN_mod_mul(x.get(), x.get(), r.get(), p, cx));            // candidate root
  bn_check(BN_mod_sqr(vx2.get(), x.get(), p, cx));
  bn_check(BN_mod_mul(vx2.get(), vx2.get(), v.get(), p, cx));        // v x^2

  // v x^2 = u: x is a root. v x^2 = -u: x * sqrt(-1) is a root. Otherwise
  // u / v is not a square and no point has this y.
  if (BN_cmp(vx2.get(), u.get()) == 0) return true;
  bn_check(BN_mod_add(vx2.get(), vx2.get(), u.get(), p, cx));
  return BN_is_zero(vx2.get());
}

}  // namespace signing_detail

namespace {

std::string did_key_from_public_key(const Ed25519PublicKey& public_key) {
  std::array<std::uint8_t, 34> multikey{};
  multikey[0] = kEd25519Multicodec[0];
  multikey[1] = kEd25519Multicodec[1];
  std::copy(public_key.begin(), public_key.end(), multikey.begin() + 2);
  return std::string(kDidKeyPrefix) + qz_base::base58_encode(multikey);
}

// Number of characters of a UTF-8 text: the bytes that do not continue a
// multi-byte sequence (for invalid UTF-8 this never undercounts by much,
// and the base58 decoder refuses any non-ASCII byte anyway).
std::size_t char_count(std::string_view text) {
  return static_cast<std::size_t>(
      std::count_if(text.begin(), text.end(), [](char ch) { return (static_cast<unsigned char>(ch) & 0xC0) != 0x80; }));
}

// RFC 8032 verification, cofactorless: [S]B = R + [k]A checked by encoding
// [S]B - [k]A and comparing it with the signature's R bytes; S must be below
// the group order; A is decoded without canonicity or small-order checks.
// OpenSSL implements exactly this; libsodium adds stricter refusals.
qz_base::EvpPkey ed25519_public_key(std::span<const std::uint8_t, 32> public_key) {
  qz_base::EvpPkey pkey(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, public_key.data(), public_key.size()));
  if (!pkey) ERR_clear_error();
  return pkey;
}

// The signature check with a loaded key; `ctx` is reset and reused.
bool ed25519_verify_with(EVP_PKEY* pkey, EVP_MD_CTX* ctx, std::span<const std::uint8_t> message,
                         std::span<const std::uint8_t, 64> signature) {
  EVP_MD_CTX_reset(ctx);
  if (EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, pkey) != 1) {
    ERR_clear_error();
    return false;
  }
  static const std::uint8_t kEmpty = 0;
  const std::uint8_t* msg = message.empty() ? &kEmpty : message.data();
  const int rc = EVP_DigestVerify(ctx, signature.data(), signature.size(), msg, message.size());
  if (rc != 1) ERR_clear_error();
  return rc == 1;
}

qz_base::EvpMdCtx new_md_ctx() {
  qz_base::EvpMdCtx ctx(EVP_MD_CTX_new());
  if (!ctx) qz_base::panic("EVP_MD_CTX allocation failed");
  return ctx;
}

bool ed25519_verify(std::span<const std::uint8_t, 32> public_key, std::span<const std::uint8_t> message,
                    std::span<const std::uint8_t, 64> signature) {
  const qz_base::EvpPkey pkey = ed25519_public_key(public_key);
  if (!pkey) return false;
  const qz_base::EvpMdCtx ctx = new_md_ctx();
  return ed25519_verify_with(pkey.get(), ctx.get(), message, signature);
}

}  // namespace

namespace signing_detail {

bool ed25519_verify(std::span<const std::uint8_t, 32> public_key, std::span<const std::uint8_t> message,
                    std::span<const std::uint8_t, 64> signature) {
  return qz_core::ed25519_verify(public_key, message, signature);
}

std::size_t char_count(std::string_view text) { return qz_core::char_count(text); }

}  // namespace signing_detail

Result<DeviceKey> DeviceKey::from_private_bytes(std::span<const std::uint8_t> seed) {
  if (seed.size() != 32) return std::unexpected(Error::invalid_config("Ed25519 private key seed must be 32 bytes"));
  ensure_sodium();
  DeviceKey key;
  std::copy(seed.begin(), seed.end(), key.seed_.data());
  if (crypto_sign_seed_keypair(key.public_key_.data(), key.secret_key_.data(), key.seed_.data()) != 0) {
    qz_base::panic("Ed25519 key derivation failed");
  }
  key.did_ = did_key_from_public_key(key.public_key_);
  return key;
}

Ed25519Signature DeviceKey::sign(std::span<const std::uint8_t> message) const {
  ensure_sodium();
  Ed25519Signature sig{};
  static const std::uint8_t kEmpty = 0;
  const std::uint8_t* msg = message.empty() ? &kEmpty : message.data();
  if (crypto_sign_detached(sig.data(), nullptr, msg, message.size(), secret_key_.data()) != 0) {
    qz_base::panic("Ed25519 signing failed");
  }
  return sig;
}

std::string DeviceKey::sign_row_hash(std::string_view row_hash) const {
  const Ed25519Signature sig =
      sign(std::span(reinterpret_cast<const std::uint8_t*>(row_hash.data()), row_hash.size()));
  return qz_base::base64url_encode(sig);
}

Result<bool> DeviceKey::verify_did(std::string_view did, std::span<const std::uint8_t> message,
                                   std::span<const std::uint8_t> signature) {
  // 1. Not a did:key text of the base58btc form: not ours to judge.
  if (did.size() < kDidKeyPrefix.size() || !did.starts_with(kDidKeyPrefix)) return false;

  // Bound the work of the quadratic base58 decoder before running it.
  if (char_count(did) > signing::kMaxDidKeyChars) {
    return std::unexpected(Error::malformed("did:key", "did:key text too long (more than " +
                                                           std::to_string(signing::kMaxDidKeyChars) + " characters)"));
  }

  // 2. The multibase payload.
  auto decoded = qz_base::base58_decode(did.substr(kDidKeyPrefix.size()));
  if (!decoded) return std::unexpected(Error::malformed("did:key", decoded.error().message()));
  const auto& bytes = *decoded;

  // 3. Another key type is an answer, not an error.
  if (bytes.size() < 2 || bytes[0] != kEd25519Multicodec[0] || bytes[1] != kEd25519Multicodec[1]) return false;

  // 4. Exactly one 32-byte key after the prefix.
  if (bytes.size() != 34) return std::unexpected(Error::malformed("did:key", "pubkey length"));
  const std::span<const std::uint8_t, 32> public_key(bytes.data() + 2, 32);

  // 5. The key must name a curve point.
  if (!signing_detail::is_decompressible_point(public_key)) {
    return std::unexpected(Error::malformed("ed25519 pubkey", "signature error: Cannot decompress Edwards point"));
  }

  // 6. The signature's length.
  if (signature.size() != 64) return std::unexpected(Error::malformed("ed25519 sig", "length"));

  // 7. The signature equation; a malformed S or R is just "does not verify".
  return ed25519_verify(public_key, message, std::span<const std::uint8_t, 64>(signature.data(), 64));
}

// The same steps as verify_did, split at the signature: steps 1 to 5
// depend on the did alone and are taken once here.
DidVerifier DidVerifier::parse(std::string_view did) {
  DidVerifier v;
  if (did.size() < kDidKeyPrefix.size() || !did.starts_with(kDidKeyPrefix)) {
    v.not_ours_ = true;
    return v;
  }
  if (char_count(did) > signing::kMaxDidKeyChars) {
    v.error_ = Error::malformed("did:key", "did:key text too long (more than " +
                                               std::to_string(signing::kMaxDidKeyChars) + " characters)");
    return v;
  }
  auto decoded = qz_base::base58_decode(did.substr(kDidKeyPrefix.size()));
  if (!decoded) {
    v.error_ = Error::malformed("did:key", decoded.error().message());
    return v;
  }
  const auto& bytes = *decoded;
  if (bytes.size() < 2 || bytes[0] != kEd25519Multicodec[0] || bytes[1] != kEd25519Multicodec[1]) {
    v.not_ours_ = true;
    return v;
  }
  if (bytes.size() != 34) {
    v.error_ = Error::malformed("did:key", "pubkey length");
    return v;
  }
  const std::span<const std::uint8_t, 32> public_key(bytes.data() + 2, 32);
  if (!signing_detail::is_decompressible_point(public_key)) {
    v.error_ = Error::malformed("ed25519 pubkey", "signature error: Cannot decompress Edwards point");
    return v;
  }
  v.key_ = ed25519_public_key(public_key);
  v.ctx_ = new_md_ctx();
  return v;
}

DidVerifier DidVerifier::parse_own(std::string_view did) {
  DidVerifier v = parse(did);
  if (v.not_ours_ || v.error_ || !v.key_) return v;
  std::array<std::uint8_t, 32> pk{};
  std::size_t len = pk.size();
  if (EVP_PKEY_get_raw_public_key(v.key_.get(), pk.data(), &len) != 1 || len != pk.size()) {
    ERR_clear_error();
    return v;
  }
  ensure_sodium();
  if (crypto_core_ed25519_is_valid_point(pk.data()) == 1) v.sodium_key_ = pk;
  return v;
}

DidVerifier DidVerifier::parse_foreign(std::string_view did) {
  DidVerifier v = parse_own(did);
  v.confirm_refusals_ = true;
  return v;
}

Result<bool> DidVerifier::verify(std::span<const std::uint8_t> message,
                                 std::span<const std::uint8_t> signature) const {
  if (not_ours_) return false;
  if (error_) return std::unexpected(*error_);
  if (signature.size() != 64) return std::unexpected(Error::malformed("ed25519 sig", "length"));
  if (sodium_key_) {
    static const std::uint8_t kEmpty = 0;
    const std::uint8_t* msg = message.empty() ? &kEmpty : message.data();
    if (crypto_sign_verify_detached(signature.data(), msg, message.size(), sodium_key_->data()) == 0) return true;
    if (!confirm_refusals_) return false;
  }
  if (!key_) return false;
  return ed25519_verify_with(key_.get(), ctx_.get(), message, std::span<const std::uint8_t, 64>(signature.data(), 64));
}

namespace signing {

Result<std::vector<std::uint8_t>> signature_from_b64(std::string_view text) {
  auto decoded = qz_base::base64url_decode(text);
  if (!decoded) return std::unexpected(Error::malformed("signature base64url", std::move(decoded.error().message)));
  return std::move(*decoded);
}

}  // namespace signing

}  // namespace qz_core
