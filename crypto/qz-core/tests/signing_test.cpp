#include "qz_core/signing.hpp"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <sodium.h>

#include <optional>
#include <random>
#include <variant>

#include "qz_base/codec.hpp"
#include "signing_internal.hpp"

using qz_base::ByteVec;
using qz_core::DeviceKey;
using qz_core::Error;

namespace {

ByteVec hex(std::string_view h) { return qz_base::hex_decode(h).value(); }

ByteVec text_bytes(std::string_view s) { return ByteVec(s.begin(), s.end()); }

// "did:key:z" over arbitrary multicodec bytes.
std::string did_of(const ByteVec& multikey) { return "did:key:z" + qz_base::base58_encode(multikey); }

std::string ed25519_did(const ByteVec& key32) {
  ByteVec mk = {0xED, 0x01};
  mk.insert(mk.end(), key32.begin(), key32.end());
  return did_of(mk);
}

DeviceKey key_of(std::string_view seed_hex) { return DeviceKey::from_private_bytes(hex(seed_hex)).value(); }

// The answer of verify_did as either its bool or its error message.
using Outcome = std::variant<bool, std::string>;

Outcome outcome(std::string_view did, const ByteVec& msg, const ByteVec& sig) {
  const auto r = DeviceKey::verify_did(did, msg, sig);
  if (r) return *r;
  EXPECT_EQ(r.error().kind(), Error::Kind::Malformed);
  return r.error().message();
}

const char* kSeed1 = "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";
const char* kDid1 = "did:key:z6MktwupdmLXVVqTzCw4i46r4uGyosGXRnR3XjN4Zq7oMMsw";
const char* kRowHash = "sha256:b0f66adc83641586656866813fd9dd0b8ebb63796075661ba45d1aa8089e1d44";

}  // namespace

TEST(Signing, Rfc8032Vectors) {
  const struct {
    const char* seed;
    const char* public_key;
    const char* message;
    const char* signature;
  } cases[] = {
      {kSeed1, "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
       "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe"
       "24655141438e7a100b"},
      {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
       "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
       "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302a"
       "eeb00d291612bb0c00"},
      {"c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
       "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
       "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc6594a7c15e9716ed2"
       "8dc027beceea1ec40a"},
  };
  for (const auto& c : cases) {
    const DeviceKey key = key_of(c.seed);
    EXPECT_EQ(qz_base::hex_encode(key.public_key()), c.public_key);
    const ByteVec msg = hex(c.message);
    const auto sig = key.sign(msg);
    EXPECT_EQ(qz_base::hex_encode(sig), c.signature);
    EXPECT_EQ(key.did(), ed25519_did(hex(c.public_key)));

    const ByteVec sig_bytes(sig.begin(), sig.end());
    EXPECT_EQ(outcome(key.did(), msg, sig_bytes), Outcome(true));
    ByteVec other_msg = msg;
    other_msg.push_back(0);
    EXPECT_EQ(outcome(key.did(), other_msg, sig_bytes), Outcome(false));
    for (const std::size_t bit : {0u, 255u, 256u, 511u}) {
      ByteVec bad = sig_bytes;
      bad[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
      EXPECT_EQ(outcome(key.did(), msg, bad), Outcome(false)) << "bit " << bit;
    }
  }
}

TEST(Signing, DidKeyOfSeed) {
  const DeviceKey key = key_of(kSeed1);
  EXPECT_EQ(key.did(), kDid1);
  EXPECT_EQ(key_of(kSeed1).did(), kDid1);  // stable
  EXPECT_EQ(ByteVec(key.seed().begin(), key.seed().end()), hex(kSeed1));

  // Every seed gives a 56-character text beginning with the Ed25519 prefix.
  for (const auto fill : {0x00, 0x01, 0x7F, 0xFF}) {
    const ByteVec seed(32, static_cast<std::uint8_t>(fill));
    const auto k = DeviceKey::from_private_bytes(seed);
    ASSERT_TRUE(k.has_value()) << fill;
    EXPECT_EQ(k->did().size(), 56u);
    EXPECT_TRUE(k->did().starts_with("did:key:z6Mk")) << k->did();
  }
}

TEST(Signing, SeedMustBe32Bytes) {
  for (const std::size_t n : {0u, 1u, 31u, 33u, 64u}) {
    const auto r = DeviceKey::from_private_bytes(ByteVec(n, 7));
    ASSERT_FALSE(r.has_value()) << n;
    EXPECT_EQ(r.error().kind(), Error::Kind::InvalidConfig);
    EXPECT_EQ(r.error().message(), "invalid configuration: Ed25519 private key seed must be 32 bytes");
  }
}

TEST(Signing, RowHashSignatureRoundTrip) {
  const DeviceKey key = key_of(kSeed1);
  const std::string sig_text = key.sign_row_hash(kRowHash);
  ASSERT_EQ(sig_text.size(), 86u);
  EXPECT_EQ(sig_text.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos);

  const auto sig = qz_core::signing::signature_from_b64(sig_text);
  ASSERT_TRUE(sig.has_value());
  ASSERT_EQ(sig->size(), 64u);
  // The text of the row hash is signed, not its digest bytes.
  EXPECT_EQ(outcome(kDid1, text_bytes(kRowHash), *sig), Outcome(true));
  EXPECT_EQ(outcome(kDid1, hex(std::string_view(kRowHash).substr(7)), *sig), Outcome(false));
  std::string other = kRowHash;
  other.back() = '5';
  EXPECT_EQ(outcome(kDid1, text_bytes(other), *sig), Outcome(false));
  // Another device's identity does not accept it.
  EXPECT_EQ(outcome(key_of(std::string(64, '0')).did(), text_bytes(kRowHash), *sig), Outcome(false));
}

TEST(Signing, RandomKeysSignAndVerify) {
  std::mt19937 rng(99);
  for (int n = 0; n < 50; ++n) {
    ByteVec seed(32), msg(rng() % 100);
    for (auto& b : seed) b = static_cast<std::uint8_t>(rng());
    for (auto& b : msg) b = static_cast<std::uint8_t>(rng());
    const DeviceKey key = DeviceKey::from_private_bytes(seed).value();
    const auto sig = key.sign(msg);
    const ByteVec sig_bytes(sig.begin(), sig.end());
    // libsodium agrees on the key and the signature.
    ASSERT_EQ(crypto_sign_verify_detached(sig.data(), msg.data(), msg.size(), key.public_key().data()), 0);
    ASSERT_EQ(outcome(key.did(), msg, sig_bytes), Outcome(true));
    msg.push_back(1);
    ASSERT_EQ(outcome(key.did(), msg, sig_bytes), Outcome(false));
  }
}

// The checks run in a fixed order; each row also carries the faults of later
// steps, so a row fails if a later check ran first.
TEST(Signing, VerifyDidStepOrder) {
  const DeviceKey key = key_of(kSeed1);
  const ByteVec msg = text_bytes(kRowHash);
  const auto good = key.sign(msg);
  const ByteVec sig(good.begin(), good.end());
  const ByteVec zeros64(64, 0), sig63(63, 1), sig65(65, 1);
  const ByteVec not_a_point = hex("0200000000000000000000000000000000000000000000000000000000000000");
  ByteVec short_key = {0xED, 0x01};
  short_key.insert(short_key.end(), 31, 0x11);
  ByteVec long_key = {0xED, 0x01};
  long_key.insert(long_key.end(), 33, 0x11);
  ByteVec x25519 = {0xEC, 0x01};  // another multicodec with a 32-byte key
  x25519.insert(x25519.end(), key.public_key().begin(), key.public_key().end());

  const std::string base58_err = "malformed did:key data: provided string contained ";
  const std::string too_long = "malformed did:key data: did:key text too long (more than 128 characters)";
  const std::string no_point = "malformed ed25519 pubkey data: signature error: Cannot decompress Edwards point";
  const std::string bad_len = "malformed ed25519 sig data: length";
  const std::string pk_len = "malformed did:key data: pubkey length";

  const struct {
    std::string did;
    ByteVec sig;
    Outcome expected;
  } cases[] = {
      // 1. not a did:key text: false, whatever else is wrong
      {"", sig63, false},
      {"did:key:", sig63, false},
      {"did:key:6MktwupdmLXVVqTzCw4i46r4uGyosGXRnR3XjN4Zq7oMMsw", sig63, false},
      {"did:web:example.com", sig63, false},
      {"DID:KEY:z6MktwupdmLXVVqTzCw4i46r4uGyosGXRnR3XjN4Zq7oMMsw", sig63, false},
      {"did:web:" + std::string(300, 'a'), sig63, false},
      // guard: over 128 characters, before decoding
      {"did:key:z" + std::string(120, 'z'), sig63, too_long},
      {"did:key:z" + std::string(119, '0') + "0", sig63, too_long},
      {"did:key:z" + std::string(119, 'z'), sig63, false},  // 128: decoded, other prefix
      // 2. base58 errors, offsets within the part after "did:key:z"
      {"did:key:z6Mk0", sig63, base58_err + "invalid character '0' at byte 3"},
      {"did:key:zO", sig63, base58_err + "invalid character 'O' at byte 0"},
      {"did:key:z6MkI", sig63, base58_err + "invalid character 'I' at byte 3"},
      {"did:key:z6Mkl", sig63, base58_err + "invalid character 'l' at byte 3"},
      {"did:key:z6Mk tw", sig63, base58_err + "invalid character ' ' at byte 3"},
      {"did:key:z6M\xc3\xa9k", sig63, base58_err + "non-ascii character starting at byte 2"},
      // 3. not Ed25519: false
      {"did:key:z", sig63, false},
      {did_of({0xED}), sig63, false},
      {did_of({0x01, 0xED, 0x01}), sig63, false},
      {did_of(x25519), sig63, false},
      // 4. Ed25519 prefix, wrong key length
      {did_of({0xED, 0x01}), sig63, pk_len},
      {did_of(short_key), sig63, pk_len},
      {did_of(long_key), sig63, pk_len},
      // 5. not a curve point
      {ed25519_did(not_a_point), sig63, no_point},
      // 6. signature length
      {kDid1, sig63, bad_len},
      {kDid1, sig65, bad_len},
      {kDid1, {}, bad_len},
      // 7. the equation
      {kDid1, zeros64, false},
      {kDid1, sig, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(outcome(c.did, msg, c.sig), c.expected) << c.did;
  }
}

TEST(Signing, SignatureTextIsStrictBase64Url) {
  const DeviceKey key = key_of(kSeed1);
  const std::string text = key.sign_row_hash(kRowHash);
  const auto expect_error = [](const std::string& t) {
    const auto r = qz_core::signing::signature_from_b64(t);
    ASSERT_FALSE(r.has_value()) << t;
    EXPECT_EQ(r.error().kind(), Error::Kind::Malformed);
    EXPECT_TRUE(r.error().message().starts_with("malformed signature base64url data: ")) << r.error().message();
  };
  const auto with = [&text](std::size_t pos, char c) {
    std::string t = text;
    t[pos] = c;
    return t;
  };
  expect_error(text + "==");
  expect_error(text + "=");
  expect_error(with(0, '+'));
  expect_error(with(40, '/'));
  expect_error(with(85, ' '));
  // 86 symbols carry 516 bits for 512: the last symbol's low four bits are
  // unused and must be zero.
  expect_error(with(85, 'B'));  // value 1
  EXPECT_EQ(qz_core::signing::signature_from_b64(with(85, 'Q')).value().size(), 64u);  // value 16

  // The length is the verifier's business, not the decoder's.
  EXPECT_EQ(qz_core::signing::signature_from_b64("").value().size(), 0u);
  EXPECT_EQ(qz_core::signing::signature_from_b64("AAAA").value().size(), 3u);
  EXPECT_EQ(qz_core::signing::signature_from_b64("Zm9vYmE").value(), text_bytes("fooba"));
}

// Verification is RFC 8032's cofactorless equation without the extra
// refusals of strict verifiers (libsodium's among them): small-order and
// non-canonical keys are points like any other.
TEST(Signing, NonStrictVerification) {
  const ByteVec msg = text_bytes(kRowHash);
  // R = the identity point's encoding, S = 0: valid under any key of small
  // order, for every message.
  ByteVec trivial_sig(64, 0);
  trivial_sig[0] = 0x01;

  const struct {
    const char* name;
    const char* key;
    Outcome expected;
  } cases[] = {
      {"identity", "0100000000000000000000000000000000000000000000000000000000000000", true},
      {"identity, sign bit set", "0100000000000000000000000000000000000000000000000000000000000080", true},
      {"y = p + 1, reduced to the identity", "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", true},
      {"y = 2", "0200000000000000000000000000000000000000000000000000000000000000",
       "malformed ed25519 pubkey data: signature error: Cannot decompress Edwards point"},
      {"y = p + 2, reduced to 2", "efffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
       "malformed ed25519 pubkey data: signature error: Cannot decompress Edwards point"},
  };
  for (const auto& c : cases) {
    const ByteVec key = hex(c.key);
    EXPECT_EQ(outcome(ed25519_did(key), msg, trivial_sig), c.expected) << c.name;
  }
  // x = 0 occurs for y = 1 and y = -1; the sign bit of zero is ignored.
  for (const char* enc : {"ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
                          "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff"}) {
    const ByteVec k = hex(enc);
    EXPECT_TRUE(qz_core::signing_detail::is_decompressible_point(std::span<const std::uint8_t, 32>(k.data(), 32)))
        << enc;
  }
  // The strict verifier refuses what we accept.
  const ByteVec identity = hex(cases[0].key);
  EXPECT_NE(crypto_sign_verify_detached(trivial_sig.data(), msg.data(), msg.size(), identity.data()), 0);

  // S at or above the group order L is a malformed signature: false, no error.
  const DeviceKey key = key_of(kSeed1);
  const auto good = key.sign(msg);
  ByteVec s_plus_l(good.begin(), good.end());
  const ByteVec order = hex("edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010");  // L, little-endian
  unsigned carry = 0;
  for (std::size_t i = 0; i < 32; ++i) {
    const unsigned sum = s_plus_l[32 + i] + order[i] + carry;
    s_plus_l[32 + i] = static_cast<std::uint8_t>(sum);
    carry = sum >> 8;
  }
  ASSERT_EQ(carry, 0u);
  EXPECT_EQ(outcome(key.did(), msg, s_plus_l), Outcome(false));
}

// The decompression check against Euler's criterion for (y^2 - 1)/(d y^2 + 1),
// computed independently, over random encodings and real public keys.
TEST(Signing, PointDecompressionMatchesSquareTest) {
  BN_CTX* ctx = BN_CTX_new();
  BIGNUM* p = BN_new();
  BIGNUM* d = BN_new();
  BIGNUM* y = BN_new();
  BIGNUM* u = BN_new();
  BIGNUM* v = BN_new();
  BIGNUM* t = BN_new();
  ASSERT_TRUE(ctx && p && d && y && u && v && t);
  BN_set_word(p, 1);
  BN_lshift(p, p, 255);
  BN_sub_word(p, 19);
  BN_set_word(t, 121666);
  BN_mod_inverse(t, t, p, ctx);
  BN_set_word(d, 121665);
  BN_sub(d, p, d);
  BN_mod_mul(d, d, t, p, ctx);

  const auto is_square_ratio = [&](std::array<std::uint8_t, 32> enc) {
    enc[31] &= 0x7F;
    BN_lebin2bn(enc.data(), 32, y);
    BN_nnmod(y, y, p, ctx);
    BN_mod_sqr(t, y, p, ctx);
    BN_mod_sub(u, t, BN_value_one(), p, ctx);
    BN_mod_mul(v, d, t, p, ctx);
    BN_mod_add(v, v, BN_value_one(), p, ctx);
    BN_mod_inverse(v, v, p, ctx);
    BN_mod_mul(u, u, v, p, ctx);
    return BN_kronecker(u, p, ctx) >= 0;
  };

  std::mt19937 rng(5);
  int accepted = 0;
  for (int n = 0; n < 400; ++n) {
    std::array<std::uint8_t, 32> enc{};
    for (auto& b : enc) b = static_cast<std::uint8_t>(rng());
    const bool ours = qz_core::signing_detail::is_decompressible_point(enc);
    ASSERT_EQ(ours, is_square_ratio(enc)) << qz_base::hex_encode(enc);
    accepted += ours;
  }
  EXPECT_GT(accepted, 120);  // about half of all y values are on the curve
  EXPECT_LT(accepted, 280);

  for (int n = 0; n < 50; ++n) {
    ByteVec seed(32);
    for (auto& b : seed) b = static_cast<std::uint8_t>(rng());
    const auto key = DeviceKey::from_private_bytes(seed).value();
    ASSERT_TRUE(qz_core::signing_detail::is_decompressible_point(key.public_key()));
  }

  for (BIGNUM* b : {p, d, y, u, v, t}) BN_free(b);
  BN_CTX_free(ctx);
}

// Arbitrary input gives an answer or a Malformed error, never a crash or a
// panic; random keys with the Ed25519 prefix never accept random signatures.
TEST(Signing, VerifyDidOnRandomInput) {
  std::mt19937 rng(11);
  const std::string chars = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz0OIl+/ \xc3\xa9";
  const ByteVec msg = text_bytes(kRowHash);
  for (int n = 0; n < 300; ++n) {
    std::string did = "did:key:z";
    const std::size_t len = rng() % 140;
    for (std::size_t i = 0; i < len; ++i) did += chars[rng() % chars.size()];
    ByteVec sig(rng() % 70);
    for (auto& b : sig) b = static_cast<std::uint8_t>(rng());
    const auto r = DeviceKey::verify_did(did, msg, sig);
    if (!r) {
      ASSERT_EQ(r.error().kind(), Error::Kind::Malformed) << did;
    }
  }
  int no_point = 0;
  for (int n = 0; n < 200; ++n) {
    ByteVec key(32), sig(64);
    for (auto& b : key) b = static_cast<std::uint8_t>(rng());
    for (auto& b : sig) b = static_cast<std::uint8_t>(rng());
    const Outcome o = outcome(ed25519_did(key), msg, sig);
    if (std::holds_alternative<std::string>(o)) {
      ++no_point;
      continue;
    }
    ASSERT_EQ(o, Outcome(false)) << qz_base::hex_encode(key);
  }
  EXPECT_GT(no_point, 0);
}
