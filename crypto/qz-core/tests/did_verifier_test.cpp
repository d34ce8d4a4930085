// DidVerifier: a did:key decoded once must answer every signature exactly
// as DeviceKey::verify_did answers it, errors included.
#include <gtest/gtest.h>
#include <sodium.h>

#include <random>
#include <variant>

#include "qz_base/codec.hpp"
#include "qz_core/signing.hpp"

using qz_base::ByteVec;
using qz_core::DeviceKey;
using qz_core::DidVerifier;

namespace {

using Outcome = std::variant<bool, std::string>;

Outcome outcome_of(const qz_core::Result<bool>& r) {
  if (r) return *r;
  return r.error().message();
}

std::string did_of(const ByteVec& multikey) { return "did:key:z" + qz_base::base58_encode(multikey); }

ByteVec ed25519_multikey(const ByteVec& key) {
  ByteVec mk(2 + key.size());
  mk[0] = 0xED;
  mk[1] = 0x01;
  std::copy(key.begin(), key.end(), mk.begin() + 2);
  return mk;
}

}  // namespace

TEST(DidVerifier, AgreesWithVerifyDid) {
  std::array<std::uint8_t, 32> seed{};
  seed[0] = 1;
  const DeviceKey key = DeviceKey::from_private_bytes(seed).value();
  seed[0] = 2;
  const DeviceKey other = DeviceKey::from_private_bytes(seed).value();
  const std::string row_hash = "sha256:b0f66adc83641586656866813fd9dd0b8ebb63796075661ba45d1aa8089e1d44";
  const ByteVec msg(row_hash.begin(), row_hash.end());
  const auto good_arr = key.sign(msg);
  const ByteVec good(good_arr.begin(), good_arr.end());
  ByteVec flipped = good;
  flipped[10] ^= 0x01;
  const auto foreign_arr = other.sign(msg);
  const ByteVec foreign(foreign_arr.begin(), foreign_arr.end());
  ByteVec small_order_sig(64, 0);
  small_order_sig[0] = 0x01;  // R = identity, S = 0

  const ByteVec identity_key = qz_base::hex_decode("0100000000000000000000000000000000000000000000000000000000000000").value();
  const ByteVec not_a_point = qz_base::hex_decode("0200000000000000000000000000000000000000000000000000000000000000").value();

  const std::vector<std::string> dids = {
      key.did(),
      other.did(),
      "",
      "did:web:example.com",
      "did:key:z",
      "did:key:z6Mk0",                          // base58 error
      "did:key:z" + std::string(130, 'z'),      // too long
      did_of({0xED}),                           // another codec
      did_of({0xEC, 0x01, 1, 2, 3}),
      did_of({0xED, 0x01, 1, 2, 3}),            // key length
      did_of(ed25519_multikey(not_a_point)),    // no curve point
      did_of(ed25519_multikey(identity_key)),   // small order, accepted by the non-strict check
  };
  const std::vector<ByteVec> sigs = {good, flipped, foreign, small_order_sig, ByteVec(63, 1), ByteVec(65, 1), {},
                                     ByteVec(64, 0)};
  const std::vector<ByteVec> msgs = {msg, ByteVec{}, ByteVec{'x'}};

  for (const std::string& did : dids) {
    // One verifier serves every signature; answers do not depend on order.
    const DidVerifier v = DidVerifier::parse(did);
    for (int pass = 0; pass < 2; ++pass) {
      for (const ByteVec& m : msgs) {
        for (const ByteVec& s : sigs) {
          EXPECT_EQ(outcome_of(v.verify(m, s)), outcome_of(DeviceKey::verify_did(did, m, s)))
              << did << " sig " << qz_base::hex_encode(s).substr(0, 16);
        }
      }
    }
  }
  EXPECT_EQ(outcome_of(DidVerifier::parse(key.did()).verify(msg, good)), Outcome(true));
  EXPECT_EQ(outcome_of(DidVerifier::parse(did_of(ed25519_multikey(identity_key))).verify(msg, small_order_sig)),
            Outcome(true));
}

TEST(DidVerifier, RandomSignaturesAgree) {
  std::mt19937 rng(7);
  std::array<std::uint8_t, 32> seed{};
  seed[0] = 3;
  const DeviceKey key = DeviceKey::from_private_bytes(seed).value();
  const DidVerifier v = DidVerifier::parse(key.did());
  for (int i = 0; i < 200; ++i) {
    ByteVec m(rng() % 80);
    for (auto& b : m) b = static_cast<std::uint8_t>(rng());
    const auto sig = key.sign(m);
    ByteVec s(sig.begin(), sig.end());
    if (i % 2) s[rng() % 64] ^= static_cast<std::uint8_t>(1u << (rng() % 8));
    EXPECT_EQ(outcome_of(v.verify(m, s)), outcome_of(DeviceKey::verify_did(key.did(), m, s))) << i;
  }
}

namespace {

// The signing scalar a of a seed: SHA-512 of the seed, the low half clamped.
std::array<std::uint8_t, 32> secret_scalar(const std::array<std::uint8_t, 32>& seed) {
  std::array<std::uint8_t, 64> h{};
  crypto_hash_sha512(h.data(), seed.data(), seed.size());
  std::array<std::uint8_t, 32> a{};
  std::copy_n(h.begin(), 32, a.begin());
  a[0] &= 248;
  a[31] &= 127;
  a[31] |= 64;
  return a;
}

// A signature (R, S) with S = H(R, A, M) a: [S]B - [k]A is the identity, so
// with R the identity's encoding the non-strict equation holds. Only the
// key's holder can make it.
ByteVec holder_signature_with_identity_r(const std::array<std::uint8_t, 32>& seed, const DeviceKey& key,
                                         const ByteVec& msg, const ByteVec& r) {
  ByteVec hashed(r);
  hashed.insert(hashed.end(), key.public_key().begin(), key.public_key().end());
  hashed.insert(hashed.end(), msg.begin(), msg.end());
  std::array<std::uint8_t, 64> h{};
  crypto_hash_sha512(h.data(), hashed.data(), hashed.size());
  std::array<std::uint8_t, 32> k{}, s{};
  crypto_core_ed25519_scalar_reduce(k.data(), h.data());
  const auto a = secret_scalar(seed);
  crypto_core_ed25519_scalar_mul(s.data(), k.data(), a.data());
  ByteVec sig(r);
  sig.insert(sig.end(), s.begin(), s.end());
  return sig;
}

ByteVec add_group_order(ByteVec sig) {
  const ByteVec order = qz_base::hex_decode("edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010").value();
  unsigned carry = 0;
  for (std::size_t i = 0; i < 32; ++i) {
    const unsigned sum = sig[32 + i] + order[i] + carry;
    sig[32 + i] = static_cast<std::uint8_t>(sum);
    carry = sum >> 8;
  }
  return sig;
}

}  // namespace

// The own-key check (libsodium) against the general one (OpenSSL): the same
// answer for honest and crafted signatures, except a signature whose R is a
// small-order point, which only the key's holder can make verify.
TEST(DidVerifier, OwnKeyCheckAgreesWithTheGeneralOne) {
  const std::string row_hash = "sha256:b0f66adc83641586656866813fd9dd0b8ebb63796075661ba45d1aa8089e1d44";
  const ByteVec msg(row_hash.begin(), row_hash.end());
  const ByteVec identity = qz_base::hex_decode("0100000000000000000000000000000000000000000000000000000000000000").value();
  const ByteVec identity_noncanonical =
      qz_base::hex_decode("eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f").value();
  // The eight points of small order, as libsodium lists them (two of them
  // non-canonical encodings).
  const std::vector<std::string> small_order_r = {
      "0100000000000000000000000000000000000000000000000000000000000000",
      "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
      "0000000000000000000000000000000000000000000000000000000000000080",
      "0000000000000000000000000000000000000000000000000000000000000000",
      "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a",
      "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac03fa",
      "26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc05",
      "26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc85",
  };
  std::mt19937 rng(11);
  for (std::uint8_t n = 1; n <= 6; ++n) {
    std::array<std::uint8_t, 32> seed{};
    seed.fill(n);
    const DeviceKey key = DeviceKey::from_private_bytes(seed).value();
    seed.fill(static_cast<std::uint8_t>(n + 100));
    const DeviceKey other = DeviceKey::from_private_bytes(seed).value();
    seed.fill(n);
    const DidVerifier general = DidVerifier::parse(key.did());
    const DidVerifier own = DidVerifier::parse_own(key.did());
    const DidVerifier foreign = DidVerifier::parse_foreign(key.did());

    std::vector<ByteVec> messages = {msg, ByteVec{}, ByteVec(rng() % 200, static_cast<std::uint8_t>(rng()))};
    for (const ByteVec& m : messages) {
      const auto good_arr = key.sign(m);
      const ByteVec good(good_arr.begin(), good_arr.end());
      const auto wrong_arr = other.sign(m);
      std::vector<ByteVec> sigs = {good, ByteVec(wrong_arr.begin(), wrong_arr.end()), add_group_order(good),
                                   ByteVec(64, 0)};
      for (int bit = 0; bit < 512; bit += 7) {
        ByteVec s = good;
        s[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
        sigs.push_back(std::move(s));
      }
      // R not canonical: the identity as y = p + 1, with the holder's S.
      sigs.push_back(holder_signature_with_identity_r(seed, key, m, identity_noncanonical));
      for (const std::string& r_hex : small_order_r) {
        ByteVec s = qz_base::hex_decode(r_hex).value();
        s.insert(s.end(), good.begin() + 32, good.end());
        sigs.push_back(std::move(s));
      }
      for (const ByteVec& s : sigs) {
        EXPECT_EQ(outcome_of(own.verify(m, s)), outcome_of(general.verify(m, s))) << qz_base::hex_encode(s);
        EXPECT_EQ(outcome_of(foreign.verify(m, s)), outcome_of(general.verify(m, s))) << qz_base::hex_encode(s);
      }
      EXPECT_EQ(outcome_of(own.verify(m, good)), Outcome(true));

      // The one difference: R the identity, S made with the secret key.
      const ByteVec holder = holder_signature_with_identity_r(seed, key, m, identity);
      EXPECT_EQ(outcome_of(general.verify(m, holder)), Outcome(true));
      EXPECT_EQ(outcome_of(own.verify(m, holder)), Outcome(false));
      // Another device's key leaves nothing out: the general check decides.
      EXPECT_EQ(outcome_of(foreign.verify(m, holder)), Outcome(true));
    }
  }
  // Keys that are not canonical or of small order are checked the general
  // way, so both agree on them whatever the signature.
  ByteVec trivial(64, 0);
  trivial[0] = 0x01;
  for (const ByteVec& k : {identity, identity_noncanonical}) {
    const std::string did = did_of(ed25519_multikey(k));
    EXPECT_EQ(outcome_of(DidVerifier::parse_own(did).verify(msg, trivial)), Outcome(true));
    EXPECT_EQ(outcome_of(DidVerifier::parse_own(did).verify(msg, trivial)),
              outcome_of(DidVerifier::parse(did).verify(msg, trivial)));
  }
  EXPECT_EQ(outcome_of(DidVerifier::parse_own("did:web:x").verify(msg, trivial)), Outcome(false));
}
