/*
 * Tests the G1 and G2 group code: generator encodings and order, the group law on both groups,
 * agreement of the constant-time and public-scalar multiplications, and compressed encoding round
 * trips and rejections. Most checks compare one path against an independent one: naive_mul for
 * windowed scalar multiplication, repeated addition for small multiples, and mul for mul_public.
 * Decoding tests build bad inputs either by flipping bits in the generator's valid encoding or by
 * replacing the whole encoding with a hex string, and each expects from_compressed to return an
 * empty optional. Off-subgroup points come from random x values for which x^3 + b has a square
 * root, so they pass is_on_curve but not is_torsion_free.
 */
#include <gtest/gtest.h>

#include "curve_internal.hpp"
#include "test_util.hpp"

namespace qz_bls12_381::test {
namespace {

constexpr const char* kG1Hex =
    "97f1d3a73197d7942695638c4fa9ac0fc3688c4f9774b905a14e3a3f171bac586c55e83ff97a1aeffb3af00adb22c6bb";
constexpr const char* kG2Hex =
    "93e02b6052719f607dacd3a088274f65596bd0d09920b61ab5da61bbdc7f5049334cf11213945d57e5ac7d055d042b7e"
    "024aa2b2f08f0a91260805272dc51051c6e47ad4fa403b02b4510b647ae3d1770bac0326a805bbefd48056c8c121bdb8";

// The order checks go through naive_mul rather than mul, so they do not rely on the windowed code
// that later tests compare against.
TEST(Generators, CompressToKnownEncodingsAndHaveOrderR) {
  EXPECT_EQ(to_hex(G1::generator().to_compressed()), kG1Hex);
  EXPECT_EQ(to_hex(G2::generator().to_compressed()), kG2Hex);
  EXPECT_TRUE(G1::generator().is_on_curve());
  EXPECT_TRUE(G2::generator().is_on_curve());
  EXPECT_TRUE(naive_mul(G1::generator(), std::span<const std::uint64_t>(kOrderLimbs)).is_identity());
  EXPECT_TRUE(naive_mul(G2::generator(), std::span<const std::uint64_t>(kOrderLimbs)).is_identity());
}

// Group law checks shared by G1 and G2.
template <class Pt>
class GroupLaw : public ::testing::Test {};
using Groups = ::testing::Types<G1, G2>;
// Each TYPED_TEST below runs once with Pt = G1 and once with Pt = G2.
TYPED_TEST_SUITE(GroupLaw, Groups);

TYPED_TEST(GroupLaw, InfinityIsNeutralEverywhere) {
  using Pt = TypeParam;
  const Pt g = Pt::generator(), o = Pt::identity();
  EXPECT_TRUE(o.is_identity());
  EXPECT_TRUE(o.is_on_curve());
  EXPECT_TRUE(o.is_torsion_free());
  EXPECT_TRUE(g + o == g);
  EXPECT_TRUE(o + g == g);
  EXPECT_TRUE((o + o).is_identity());
  EXPECT_TRUE(o.dbl().is_identity());
  EXPECT_TRUE((g - g).is_identity());
  EXPECT_TRUE((-o).is_identity());
  EXPECT_TRUE(o.mul(small_scalar(5)).is_identity());
  // A default-constructed Scalar must behave as zero here.
  EXPECT_TRUE(g.mul(Scalar()).is_identity());
  // The identity's affine form carries an explicit infinity flag, and from_affine must map that
  // flag back to the identity.
  EXPECT_TRUE(o.to_affine().infinity);
  EXPECT_TRUE(Pt::from_affine(o.to_affine()).is_identity());
  EXPECT_FALSE(g == o);
  EXPECT_FALSE(o == g);
}

TYPED_TEST(GroupLaw, AdditionDoublingAndScaling) {
  using Pt = TypeParam;
  const Pt g = Pt::generator();
  // g + g through the addition formula equals the doubling formula, and
  // equal points in different projective scalings compare equal.
  EXPECT_TRUE(g + g == g.dbl());
  const Pt g3 = g.dbl() + g;
  EXPECT_TRUE(g3 == g + g.dbl());
  // to_affine then from_affine gives 3G with Z = 1, while g3 carries the Z left by dbl and add, so
  // this compares two scalings of one point.
  EXPECT_TRUE(Pt::from_affine(g3.to_affine()) == g3);
  EXPECT_TRUE((g3 - g) == g.dbl());
  EXPECT_TRUE(g3.is_on_curve());
  // Small multiples against repeated addition, every window digit.
  Pt acc = Pt::identity();
  // k from 0 to 39 passes through every 4-bit value in the lowest window and then carries into the
  // next one: for example 16 = 0x10 and 39 = 0x27.
  for (std::uint64_t k = 0; k < 40; ++k) {
    EXPECT_TRUE(g.mul(small_scalar(k)) == acc) << k;
    acc = acc + g;
  }
}

TYPED_TEST(GroupLaw, ScalarMultiplicationMatchesDoubleAndAdd) {
  using Pt = TypeParam;
  Rng rng(11);
  const Pt g = Pt::generator();
  for (int i = 0; i < 6; ++i) {
    const Scalar k = rng.scalar();
    const Pt p = g.mul(k);
    // naive_mul takes the raw limbs, so it checks mul against the plain binary expansion of k.
    EXPECT_TRUE(p == naive_mul(g, std::span<const std::uint64_t>(k.limbs())));
    EXPECT_TRUE(p.is_on_curve());
    EXPECT_TRUE(p.is_torsion_free());
    // [r]P = O for points other than the generator.
    EXPECT_TRUE(naive_mul(p, std::span<const std::uint64_t>(kOrderLimbs)).is_identity());
    // Multiplying a non-generator base.
    const Pt q = p.mul(small_scalar(3));
    EXPECT_TRUE(q == p + p + p);
  }
  // r - 1 is -1.
  std::array<std::uint8_t, 64> rm1{};
  // Writes r's four limbs little-endian into the low 32 bytes; the upper 32 stay zero, so
  // from_wide_le sees a 512-bit value that is just r.
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 8; ++j)
      rm1[static_cast<std::size_t>(8 * i + j)] = static_cast<std::uint8_t>(kOrderLimbs[i] >> (8 * j));
  rm1[0] -= 1;
  EXPECT_TRUE(g.mul(Scalar::from_wide_le(rm1)) == -g);
}

TYPED_TEST(GroupLaw, PublicScalarPathMatchesConstantTimePath) {
  using Pt = TypeParam;
  Rng rng(13);
  // Scalars at the edges of the signed digits and of the endomorphism
  // split: 0, 1, every small value a single window can hold and the first
  // that carries, |x| - 1, |x|, |x|^2 +- 1, powers of two, r - 1.
  std::vector<Scalar> ks;
  // All of these fit in one limb and come from small_scalar; 15, 16 and 17 and 31, 32 and 33
  // straddle the width-5 digit edges.
  for (std::uint64_t v : std::initializer_list<std::uint64_t>{0, 1, 2, 15, 16, 17, 31, 32, 33, 0xffff,
                          internal::kXAbs - 1, internal::kXAbs, internal::kXAbs + 1, 1ULL << 63, ~0ULL})
    ks.push_back(small_scalar(v));
  // Serializes four limbs little-endian into the low half of a 64-byte buffer; from_wide_le then
  // reduces modulo r, so any limb pattern at or above r wraps.
  auto from_limbs = [](const std::array<std::uint64_t, 4>& l) {
    std::array<std::uint8_t, 64> b{};
    for (int i = 0; i < 4; ++i)
      for (int j = 0; j < 8; ++j) b[static_cast<std::size_t>(8 * i + j)] = static_cast<std::uint8_t>(l[static_cast<std::size_t>(i)] >> (8 * j));
    return Scalar::from_wide_le(b);
  };
  // |x| is below 2^64, so |x|^2 fits in 128 bits without overflow.
  const unsigned __int128 x2 = static_cast<unsigned __int128>(internal::kXAbs) * internal::kXAbs;
  for (int delta : {-1, 0, 1}) {
    // Casting delta through signed __int128 turns -1 into 2^128 - 1, so the unsigned addition
    // wraps to |x|^2 - 1.
    const unsigned __int128 v = x2 + static_cast<unsigned __int128>(static_cast<__int128>(delta));
    ks.push_back(from_limbs({static_cast<std::uint64_t>(v), static_cast<std::uint64_t>(v >> 64), 0, 0}));
  }
  // This is 2^254: bit 62 of the top limb.
  ks.push_back(from_limbs({0, 0, 0, 1ULL << 62}));
  ks.push_back(from_limbs({kOrderLimbs[0] - 1, kOrderLimbs[1], kOrderLimbs[2], kOrderLimbs[3]}));
  // Scalars made of all-ones and alternating windows, which carry the most.
  ks.push_back(from_limbs({~0ULL, ~0ULL, ~0ULL, 0x3fffffffffffffffULL}));
  ks.push_back(from_limbs({0x8421084210842108ULL, 0xf7bdef7bdef7bdefULL, 0x8421084210842108ULL, 0x0f7bdef7bdef7bdeULL}));
  for (int i = 0; i < 24; ++i) ks.push_back(rng.scalar());
  // The identity is among the bases, so mul_public's odd-multiple tables and endomorphism rows
  // must also work when every entry is O.
  const Pt bases[] = {Pt::generator(), Pt::generator().mul(rng.scalar()), Pt::identity()};
  for (const Pt& base : bases)
    for (std::size_t i = 0; i < ks.size(); ++i) {
      const Pt want = base.mul(ks[i]);
      EXPECT_TRUE(base.mul_public(ks[i]) == want) << "scalar " << i;
    }
}

TEST(Encoding, RoundTripsAndSignFlag) {
  Rng rng(12);
  for (int i = 0; i < 8; ++i) {
    const Scalar k = rng.scalar();
    const G1 p = G1::generator().mul(k);
    const auto e1 = p.to_compressed();
    // from_compressed returns an optional that is empty on rejection, so has_value is the
    // accept/reject signal.
    const auto d1 = G1::from_compressed(e1);
    ASSERT_TRUE(d1.has_value());
    EXPECT_TRUE(*d1 == p);
    // The negation differs exactly in the sign flag.
    auto n1 = (-p).to_compressed();
    // Only the 0x20 bit of the first byte may differ; the line after restores it and then the
    // encodings must match byte for byte.
    EXPECT_EQ(n1[0] ^ e1[0], 0x20);
    n1[0] = e1[0];
    EXPECT_EQ(n1, e1);

    const G2 q = G2::generator().mul(k);
    const auto e2 = q.to_compressed();
    const auto d2 = G2::from_compressed(e2);
    ASSERT_TRUE(d2.has_value());
    EXPECT_TRUE(*d2 == q);
    // For G2 only the sign bit is checked, not the remaining bytes.
    EXPECT_EQ((-q).to_compressed()[0] ^ e2[0], 0x20);
  }
  std::array<std::uint8_t, 48> inf1{};
  // 0xc0 sets both the compression bit (0x80) and the infinity bit (0x40) that the rejection
  // tables flip; every other byte is zero.
  inf1[0] = 0xc0;
  EXPECT_EQ(G1::identity().to_compressed(), inf1);
  ASSERT_TRUE(G1::from_compressed(inf1).has_value());
  EXPECT_TRUE(G1::from_compressed(inf1)->is_identity());
  std::array<std::uint8_t, 96> inf2{};
  inf2[0] = 0xc0;
  EXPECT_EQ(G2::identity().to_compressed(), inf2);
  ASSERT_TRUE(G2::from_compressed(inf2).has_value());
  EXPECT_TRUE(G2::from_compressed(inf2)->is_identity());
}

TEST(Encoding, RandomG2PointsAreInTheSubgroupAndDistinct) {
  // The two draws are expected to differ; an equal pair fails the last check.
  const G2 a = G2::random(), b = G2::random();
  for (const G2& p : {a, b}) {
    EXPECT_FALSE(p.is_identity());
    EXPECT_TRUE(p.is_on_curve());
    EXPECT_TRUE(p.is_torsion_free());
    EXPECT_TRUE(naive_mul(p, std::span<const std::uint64_t>(kOrderLimbs)).is_identity());
    ASSERT_TRUE(G2::from_compressed(p.to_compressed()).has_value());
  }
  EXPECT_FALSE(a == b);
}

// Points on the curve (or its twist) but outside the prime-order subgroup:
// a point with a valid x whose cofactor was never cleared.
template <class Pt, class F>
Pt off_subgroup_point(Rng& rng, F (Rng::*draw)()) {
  // Retries with no bound until a square root exists; the point is returned with Z = 1, so x and y
  // are its affine coordinates.
  for (;;) {
    const F x = (rng.*draw)();
    if (auto y = (x.square() * x + internal::curve_b<F>()).sqrt()) return Pt{x, *y, F::one()};
  }
}

TEST(Encoding, SubgroupChecksRejectCofactorPoints) {
  Rng rng(13);
  for (int i = 0; i < 4; ++i) {
    const G1 p = off_subgroup_point<G1>(rng, &Rng::fp);
    ASSERT_TRUE(p.is_on_curve());
    EXPECT_FALSE(p.is_torsion_free());
    // The point is on the curve, so only a subgroup check inside from_compressed can make this
    // decoding fail.
    EXPECT_FALSE(G1::from_compressed(p.to_compressed()).has_value());
    const G2 q = off_subgroup_point<G2>(rng, &Rng::fp2);
    ASSERT_TRUE(q.is_on_curve());
    EXPECT_FALSE(q.is_torsion_free());
    EXPECT_FALSE(G2::from_compressed(q.to_compressed()).has_value());
    // The near neighbours of the point at infinity: O + P for a cofactor
    // point still fails, and O itself passes.
    EXPECT_FALSE((G2::identity() + q).is_torsion_free());
  }
}

// Flips the bits in `mask` of byte `index`, or overwrites the whole
// encoding when `replace` is set.
struct Mutation {
  const char* name;
  std::size_t index;
  // Applied after any replacement; a zero mask leaves the replaced bytes as they are.
  std::uint8_t xor_mask;
  // Parsed with hex_array<48> or hex_array<96>, so it must spell out exactly the full encoding
  // length.
  const char* replace;  // hex of the full encoding, or nullptr
};

TEST(Encoding, G1DecodingRejectionTable) {
  const auto good = G1::generator().to_compressed();
  const std::string p_hex =
      "1a0111ea397fe69a4b1ba7b6434bacd764774b84f38512bf6730d2a0f6b0f6241eabfffeb153ffffb9feffffffffaaab";
  const std::string x_eq_p = std::string("9").append(p_hex, 1);  // 0x80 | p, x = p exactly
  // x = 0 has x^3 + 4 = 4, a square, but the point (0, 2) is not in G1;
  // x = 1 gives 5, not a square.
  const std::string x0 = std::string("80").append(94, '0');
  const std::string x1 = std::string("80").append(93, '0').append("1");
  const std::string inf_sort = std::string("e0").append(94, '0');
  const std::string inf_nonzero = std::string("c0").append(93, '0').append("1");
  const std::string uncompressed_inf = std::string("40").append(94, '0');
  const Mutation cases[] = {
      {"compression bit clear", 0, 0x80, nullptr},
      {"infinity bit on a real x", 0, 0x40, nullptr},
      {"x >= p", 0, 0, x_eq_p.c_str()},
      {"x^3 + 4 has no square root", 0, 0, x1.c_str()},
      {"on the curve, outside G1", 0, 0, x0.c_str()},
      {"infinity with the sort flag", 0, 0, inf_sort.c_str()},
      {"infinity with a non-zero x", 0, 0, inf_nonzero.c_str()},
      {"infinity without compression bit", 0, 0, uncompressed_inf.c_str()},
  };
  // Each case starts from the good encoding, optionally replaces it, then flips its mask bits at
  // index.
  for (const auto& c : cases) {
    auto bytes = good;
    if (c.replace) bytes = hex_array<48>(c.replace);
    bytes[c.index] ^= c.xor_mask;
    EXPECT_FALSE(G1::from_compressed(bytes).has_value()) << c.name;
  }
}

TEST(Encoding, G2DecodingRejectionTable) {
  const auto good = G2::generator().to_compressed();
  Rng rng(14);
  // An on-curve point of the twist whose cofactor part is left in, so only the G2 subgroup check
  // can reject it.
  const auto twist_point = off_subgroup_point<G2>(rng, &Rng::fp2).to_compressed();
  const std::string p_hex =
      "1a0111ea397fe69a4b1ba7b6434bacd764774b84f38512bf6730d2a0f6b0f6241eabfffeb153ffffb9feffffffffaaab";
  // The encoding holds c1 in the first 48 bytes and c0 in the last 48, as the loop below also
  // writes it; this case keeps the generator's c0 half.
  const std::string c1_eq_p = std::string("9").append(p_hex, 1).append(to_hex(std::span(good).subspan(48)));
  // c1 is zero apart from the compression bit, and c0 is set to p.
  const std::string c0_eq_p = std::string("8").append(95, '0').append(p_hex);
  const std::string inf_sort = std::string("e0").append(190, '0');
  const std::string inf_c0_nonzero = std::string("c0").append(189, '0').append("1");
  const std::string twist_hex = to_hex(twist_point);
  const Mutation cases[] = {
      {"compression bit clear", 0, 0x80, nullptr},
      {"infinity bit on a real x", 0, 0x40, nullptr},
      {"c1 >= p", 0, 0, c1_eq_p.c_str()},
      {"c0 >= p", 0, 0, c0_eq_p.c_str()},
      {"on the twist, outside G2", 0, 0, twist_hex.c_str()},
      {"infinity with the sort flag", 0, 0, inf_sort.c_str()},
      {"infinity with a non-zero c0", 0, 0, inf_c0_nonzero.c_str()},
  };
  for (const auto& c : cases) {
    auto bytes = good;
    if (c.replace) bytes = hex_array<96>(c.replace);
    bytes[c.index] ^= c.xor_mask;
    EXPECT_FALSE(G2::from_compressed(bytes).has_value()) << c.name;
  }
  // Canonical x values with no point on the twist above them.
  int refused = 0;
  Fp2 x = G2::generator().to_affine().x;
  // Steps x by one from the generator's x, at most 64 times, stopping after two values with no
  // point above them.
  for (int i = 0; i < 64 && refused < 2; ++i) {
    x = x + Fp2::one();
    // A square root exists means a point lies above x, so that x is skipped.
    if ((x.square() * x + internal::curve_b<Fp2>()).sqrt()) continue;
    std::array<std::uint8_t, 96> bytes;
    x.c1.to_bytes(std::span<std::uint8_t, 48>(bytes.data(), 48));
    x.c0.to_bytes(std::span<std::uint8_t, 48>(bytes.data() + 48, 48));
    // Only the compression bit is set; sign and infinity bits stay clear, so the x value alone
    // decides the rejection.
    bytes[0] |= 0x80;
    EXPECT_FALSE(G2::from_compressed(bytes).has_value());
    ++refused;
  }
  // Also fails if 64 steps found fewer than two such x values.
  EXPECT_EQ(refused, 2);
}

}  // namespace
}  // namespace qz_bls12_381::test
