#include "qz_core/signing.hpp"

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <algorithm>
#include <memory>

#include "qz_base/codec.hpp"
#include "qz_base/ed25519.hpp"
#include "qz_base/ossl.hpp"
#include "qz_base/panic.hpp"
#include "signing_internal.hpp"

namespace qz_core {
namespace {

using qz_base::ed25519::kDidKeyPrefix;
using qz_base::ed25519::kMulticodec;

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

// Number of characters of a UTF-8 text: the bytes that do not continue a
// multi-byte sequence (for invalid UTF-8 this never undercounts by much,
// and the base58 decoder refuses any non-ASCII byte anyway).
std::size_t char_count(std::string_view text) {
  return static_cast<std::size_t>(
      std::count_if(text.begin(), text.end(), [](char ch) { return (static_cast<unsigned char>(ch) & 0xC0) != 0x80; }));
}

qz_base::EvpMdCtx new_md_ctx() {
  qz_base::EvpMdCtx ctx(EVP_MD_CTX_new());
  if (!ctx) qz_base::panic("EVP_MD_CTX allocation failed");
  return ctx;
}

}  // namespace

namespace signing_detail {

bool ed25519_verify(std::span<const std::uint8_t, 32> public_key, std::span<const std::uint8_t> message,
                    std::span<const std::uint8_t, 64> signature) {
  return qz_base::ed25519::verify(public_key, message, signature);
}

std::size_t char_count(std::string_view text) { return qz_core::char_count(text); }

}  // namespace signing_detail

Result<DeviceKey> DeviceKey::from_private_bytes(std::span<const std::uint8_t> seed) {
  if (seed.size() != 32) return std::unexpected(Error::invalid_config("Ed25519 private key seed must be 32 bytes"));
  DeviceKey key;
  std::copy(seed.begin(), seed.end(), key.seed_.data());
  qz_base::ed25519::KeyPair pair = qz_base::ed25519::key_pair_from_seed(key.seed_.span());
  key.public_key_ = pair.public_key;
  key.secret_key_ = pair.secret_key;
  key.did_ = qz_base::ed25519::did_key(key.public_key_);
  return key;
}

Ed25519Signature DeviceKey::sign(std::span<const std::uint8_t> message) const {
  return qz_base::ed25519::sign(secret_key_.span(), message);
}

std::string DeviceKey::sign_row_hash(std::string_view row_hash) const {
  return qz_base::ed25519::sign_text_base64url(secret_key_.span(), row_hash);
}

Result<bool> DeviceKey::verify_did(std::string_view did, std::span<const std::uint8_t> message,
                                   std::span<const std::uint8_t> signature) {
  return DidVerifier::parse(did).verify(message, signature);
}

// The did's part of verification, taken once per did: everything but the
// signature itself.
DidVerifier DidVerifier::parse(std::string_view did) {
  DidVerifier v;
  // Not a did:key text of the base58btc form: not ours to judge.
  if (did.size() < kDidKeyPrefix.size() || !did.starts_with(kDidKeyPrefix)) {
    v.not_ours_ = true;
    return v;
  }
  // Bound the work of the quadratic base58 decoder before running it.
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
  // Another key type is an answer, not an error.
  if (bytes.size() < 2 || bytes[0] != kMulticodec[0] || bytes[1] != kMulticodec[1]) {
    v.not_ours_ = true;
    return v;
  }
  // Exactly one 32-byte key after the prefix, naming a curve point.
  if (bytes.size() != 34) {
    v.error_ = Error::malformed("did:key", "pubkey length");
    return v;
  }
  const std::span<const std::uint8_t, 32> public_key(bytes.data() + 2, 32);
  if (!signing_detail::is_decompressible_point(public_key)) {
    v.error_ = Error::malformed("ed25519 pubkey", "signature error: Cannot decompress Edwards point");
    return v;
  }
  v.key_ = qz_base::ed25519::load_public_key(public_key);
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
  if (qz_base::ed25519::is_strict_public_key(pk)) v.sodium_key_ = pk;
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
  const std::span<const std::uint8_t, 64> sig(signature.data(), 64);
  if (sodium_key_) {
    if (qz_base::ed25519::verify_strict(*sodium_key_, message, sig)) return true;
    if (!confirm_refusals_) return false;
  }
  if (!key_) return false;
  return qz_base::ed25519::verify_with(key_.get(), ctx_.get(), message, sig);
}

namespace signing {

Result<std::vector<std::uint8_t>> signature_from_b64(std::string_view text) {
  auto decoded = qz_base::base64url_decode(text);
  if (!decoded) return std::unexpected(Error::malformed("signature base64url", std::move(decoded.error().message)));
  return std::move(*decoded);
}

}  // namespace signing

}  // namespace qz_core
