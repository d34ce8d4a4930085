/*
 * Checks the pairing two ways: against fixed expected bytes, and against the laws it must obey.
 * The laws are bilinearity, order r, a result other than one, independence from the projective
 * coordinates chosen, identity inputs, multi-pairing as a product, and GT exponentiation. Random
 * points and scalars come from seeded Rng instances, so every run repeats the same cases.
 * naive_pow from test_util.hpp is the slow reference for exponents.
 */
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include "test_util.hpp"

namespace qz_bls12_381::test {
namespace {

TEST(Pairing, GeneratorPairingKnownAnswer) {
  const GT e = pairing(G1::generator(), G2::generator());
  const auto bytes = e.to_bytes();
  // Only the first 48 bytes are pinned as text; the SHA-256 digest below pins the whole encoding
  // without listing it.
  EXPECT_EQ(to_hex(std::span(bytes).first(48)),
            "1250ebd871fc0a92a7b2d83168d0d727272d441befa15c503dd8e90ce98db3e7b6d194f60839c508a84305aaca1789b6");
  std::array<std::uint8_t, 32> digest;
  SHA256(bytes.data(), bytes.size(), digest.data());
  EXPECT_EQ(to_hex(digest), "06fa588b89fdfb034dbc1c163ecb3dfac228f552b643c7294cc5f2c4dc170b84");
  // The byte form is the coefficient list, in order, canonical.
  const auto cs = e.coefficients();
  // The encoding is 12 coefficients of 48 bytes each, and each slice must equal that coefficient's
  // own canonical bytes.
  for (std::size_t i = 0; i < 12; ++i)
    EXPECT_EQ(to_hex(cs[i].to_bytes()), to_hex(std::span(bytes).subspan(48 * i, 48))) << i;
  // These spot checks fix the index as 6·(Fp12 half) + 2·(Fp6 slot) + (Fp2 part); for example,
  // c1.c2.c1 gives 6 + 4 + 1 = 11.
  EXPECT_TRUE(cs[1] == e.value.c0.c0.c1);
  EXPECT_TRUE(cs[2] == e.value.c0.c1.c0);
  EXPECT_TRUE(cs[6] == e.value.c1.c0.c0);
  EXPECT_TRUE(cs[11] == e.value.c1.c2.c1);
}

TEST(Pairing, BilinearAndNonDegenerate) {
  Rng rng(21);
  const G1 p = G1::generator().mul(rng.scalar());
  const G2 q = G2::generator().mul(rng.scalar());
  const GT base = pairing(p, q);
  EXPECT_FALSE(base.is_identity());
  // Order r: e^r = 1.
  EXPECT_TRUE(naive_pow(base.value, std::span<const std::uint64_t>(kOrderLimbs)).is_one());
  for (int i = 0; i < 2; ++i) {
    const Scalar a = rng.scalar(), b = rng.scalar();
    const GT lhs = pairing(p.mul(a), q.mul(b));
    // Applying the two exponents in either order must give the same result as scaling both points.
    EXPECT_TRUE(lhs == base.pow(a).pow(b));
    EXPECT_TRUE(lhs == base.pow(b).pow(a));
    EXPECT_TRUE(pairing(p.mul(a), q) == pairing(p, q.mul(a)));
  }
  // Linear in each argument.
  const G1 p2 = G1::generator().mul(rng.scalar());
  const G2 q2 = G2::random();
  EXPECT_TRUE(pairing(p + p2, q) == pairing(p, q) * pairing(p2, q));
  EXPECT_TRUE(pairing(p, q + q2) == pairing(p, q) * pairing(p, q2));
  // Negating either argument must invert the result.
  EXPECT_TRUE(pairing(-p, q) == base.inverse());
  EXPECT_TRUE(pairing(p, -q) == base.inverse());
  EXPECT_TRUE((base * base.inverse()).is_identity());
}

TEST(Pairing, IndependentOfProjectiveRepresentation) {
  // The Miller loop works on projective coordinates directly: rescaling
  // (X : Y : Z) of either point must not change the value.
  Rng rng(24);
  const G1 p = G1::generator().mul(rng.scalar());
  const G2 q = G2::random();
  const Fp s = rng.fp();
  const Fp2 t = rng.fp2();
  // Multiplying all three coordinates by the same factor names the same projective point.
  const G1 ps{p.x * s, p.y * s, p.z * s};
  const G2 qt{q.x * t, q.y * t, q.z * t};
  const GT base = pairing(p, q);
  EXPECT_TRUE(pairing(ps, q) == base);
  EXPECT_TRUE(pairing(p, qt) == base);
  EXPECT_TRUE(pairing(ps, qt) == base);
  // A round trip through affine form must also leave the value unchanged.
  EXPECT_TRUE(pairing(G1::from_affine(p.to_affine()), G2::from_affine(q.to_affine())) == base);
}

TEST(Pairing, InfinityPairsToOne) {
  const G2 q = G2::random();
  const G1 p = G1::generator().mul(small_scalar(77));
  EXPECT_TRUE(pairing(G1::identity(), q).is_identity());
  EXPECT_TRUE(pairing(p, G2::identity()).is_identity());
  EXPECT_TRUE(pairing(G1::identity(), G2::identity()).is_identity());
  // In the identity's encoding, only the last byte of the first big-endian coefficient is 1, so
  // coefficient 0 is one and the rest are zero.
  const auto one = GT::identity().to_bytes();
  EXPECT_EQ(one[47], 1);
  for (std::size_t i = 0; i < one.size(); ++i)
    if (i != 47) {
      ASSERT_EQ(one[i], 0) << i;
    }
}

TEST(Pairing, MultiPairingIsTheProduct) {
  Rng rng(22);
  const G1 a = G1::generator().mul(rng.scalar()), b = G1::generator().mul(rng.scalar());
  const G2 c = G2::random(), d = G2::random();
  const std::pair<G1, G2> two[] = {{a, c}, {b, d}};
  EXPECT_TRUE(multi_pairing(two) == pairing(a, c) * pairing(b, d));
  // The unwrap pattern: e(B, A0) * e(A1, C)^-1 as one multi-pairing with a
  // negated point equals the separate computation, and cancels to one for
  // matching arguments.
  const std::pair<G1, G2> cancel[] = {{a, c}, {-a, c}};
  // A point and its negation against the same G2 point cancel to one.
  EXPECT_TRUE(multi_pairing(cancel).is_identity());
  const std::pair<G1, G2> with_infinity[] = {{a, c}, {G1::identity(), d}, {b, G2::identity()}};
  // Pairs with an identity on either side contribute one and drop out of the product.
  EXPECT_TRUE(multi_pairing(with_infinity) == pairing(a, c));
  EXPECT_TRUE(multi_pairing(std::span<const std::pair<G1, G2>>()).is_identity());
}

TEST(Gt, PowMatchesRepeatedMultiplication) {
  const GT e = pairing(G1::generator(), G2::generator());
  GT acc = GT::identity();
  // acc holds e^k before it is multiplied, so k = 0 checks that pow returns the identity.
  for (std::uint64_t k = 0; k < 34; ++k) {
    EXPECT_TRUE(e.pow(small_scalar(k)) == acc) << k;
    acc = acc * e;
  }
  Rng rng(23);
  const Scalar k = rng.scalar();
  // A full-size random scalar is checked against bit-serial exponentiation over its limbs.
  EXPECT_TRUE(e.pow(k) == GT{naive_pow(e.value, std::span<const std::uint64_t>(k.limbs()))});
}

}  // namespace
}  // namespace qz_bls12_381::test
