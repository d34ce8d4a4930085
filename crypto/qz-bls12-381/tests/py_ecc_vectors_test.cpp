// Cross-check against vectors produced by py_ecc (see gen_vectors.py).
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "test_util.hpp"

namespace qz_bls12_381::test {
namespace {

// A missing file only records a failure here; json::parse then throws on the empty stream, which
// fails the calling test.
nlohmann::json load_vectors() {
  std::ifstream in(std::string(QZ_BLS12_381_TEST_DATA_DIR) + "/py_ecc_vectors.json");
  EXPECT_TRUE(in.good());
  return nlohmann::json::parse(in);
}

TEST(PyEccVectors, ScalarMultiplesEncodeAndDecodeIdentically) {
  const auto v = load_vectors();
  // A lower bound on the vector count keeps a truncated file from passing without checking
  // anything.
  ASSERT_GE(v["multiples"].size(), 5u);
  for (const auto& m : v["multiples"]) {
    const Scalar k = Scalar::from_digest_be(hex_array<32>(m["scalar"].get<std::string>()));
    const std::string g1 = m["g1"], g2 = m["g2"];
    const G1 p = G1::generator().mul(k);
    const G2 q = G2::generator().mul(k);
    // Both directions are checked: the compressed encoding must match py_ecc's hex, and decoding
    // that hex must give back the same point.
    EXPECT_EQ(to_hex(p.to_compressed()), g1) << m["scalar"];
    EXPECT_EQ(to_hex(q.to_compressed()), g2) << m["scalar"];
    const auto dp = G1::from_compressed(hex_array<48>(g1));
    const auto dq = G2::from_compressed(hex_array<96>(g2));
    ASSERT_TRUE(dp.has_value() && dq.has_value());
    EXPECT_TRUE(*dp == p);
    EXPECT_TRUE(*dq == q);
  }
}

TEST(PyEccVectors, PairingsMatch) {
  const auto v = load_vectors();
  // The whole GT encoding of the generator pairing is compared, not only a prefix.
  EXPECT_EQ(to_hex(pairing(G1::generator(), G2::generator()).to_bytes()), v["generator_gt"].get<std::string>());
  ASSERT_GE(v["pairings"].size(), 2u);
  for (const auto& t : v["pairings"]) {
    const auto p = G1::from_compressed(hex_array<48>(t["g1"].get<std::string>()));
    const auto q = G2::from_compressed(hex_array<96>(t["g2"].get<std::string>()));
    ASSERT_TRUE(p.has_value() && q.has_value());
    EXPECT_EQ(to_hex(pairing(*p, *q).to_bytes()), t["gt"].get<std::string>());
  }
}

}  // namespace
}  // namespace qz_bls12_381::test
