// DidVerifier: a did:key decoded once must answer every signature exactly
// as DeviceKey::verify_did answers it, errors included.
#include <gtest/gtest.h>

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
