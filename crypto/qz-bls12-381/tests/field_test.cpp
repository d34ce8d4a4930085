#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "test_util.hpp"

namespace qz_bls12_381::test {
namespace {

// The ring axioms on random elements, one typed test per tower level.
template <class F>
class FieldAxioms : public ::testing::Test {};
template <class F>
F random_of(Rng& rng);
template <>
Fp random_of<Fp>(Rng& rng) { return rng.fp(); }
template <>
Fp2 random_of<Fp2>(Rng& rng) { return rng.fp2(); }
template <>
Fp6 random_of<Fp6>(Rng& rng) { return rng.fp6(); }
template <>
Fp12 random_of<Fp12>(Rng& rng) { return rng.fp12(); }

using FieldTypes = ::testing::Types<Fp, Fp2, Fp6, Fp12>;
TYPED_TEST_SUITE(FieldAxioms, FieldTypes);

TYPED_TEST(FieldAxioms, RingLawsSquareAndInverse) {
  using F = TypeParam;
  Rng rng(7);
  for (int i = 0; i < 20; ++i) {
    const F a = random_of<F>(rng), b = random_of<F>(rng), c = random_of<F>(rng);
    EXPECT_TRUE(a * b == b * a);
    EXPECT_TRUE((a * b) * c == a * (b * c));
    EXPECT_TRUE(a.square() == a * a);
    EXPECT_TRUE(a * F::one() == a);
    EXPECT_TRUE((a * a.inverse()) == F::one());
    if constexpr (!std::is_same_v<F, Fp12>) {
      EXPECT_TRUE(a * (b + c) == a * b + a * c);
      EXPECT_TRUE((a - b) + b == a);
      EXPECT_TRUE((a + (-a)).is_zero());
    }
  }
}

TEST(Fp, ExtremeValuesReduceAndRoundTrip) {
  // p - 1 is the largest element: (p-1)^2 = 1, (p-1) + 1 = 0, and the
  // bytes come back out in canonical (not Montgomery) form.
  auto pm1_bytes = hex_array<48>(
      "1a0111ea397fe69a4b1ba7b6434bacd764774b84f38512bf6730d2a0f6b0f6241eabfffeb153ffffb9feffffffffaaaa");
  const auto pm1 = Fp::from_bytes(pm1_bytes);
  ASSERT_TRUE(pm1.has_value());
  EXPECT_TRUE(*pm1 == -Fp::one());
  EXPECT_TRUE(pm1->square() == Fp::one());
  EXPECT_TRUE((*pm1 + Fp::one()).is_zero());
  EXPECT_EQ(pm1->to_bytes(), pm1_bytes);
  std::array<std::uint8_t, 48> one{};
  one[47] = 1;
  EXPECT_EQ(Fp::one().to_bytes(), one);
  EXPECT_TRUE(-Fp::zero() == Fp::zero());
  EXPECT_TRUE(Fp::zero().inverse().is_zero());
  EXPECT_TRUE(halve(Fp::one()) + halve(Fp::one()) == Fp::one());

  Rng rng(1);
  for (int i = 0; i < 20; ++i) {
    const Fp a = rng.fp();
    EXPECT_TRUE(Fp::from_bytes(a.to_bytes()) == a);
  }
}

// Modular arithmetic on canonical limbs, written independently of the
// library (bit-serial double-and-add), as the reference for its Montgomery
// and lazily reduced products.
using Limbs = std::array<std::uint64_t, 6>;
Limbs limbs_of(const Fp& a) {
  const auto b = a.to_bytes();
  Limbs l{};
  for (int i = 0; i < 48; ++i) l[static_cast<std::size_t>((47 - i) / 8)] |= std::uint64_t{b[static_cast<std::size_t>(i)]} << (8 * ((47 - i) % 8));
  return l;
}
Limbs add_mod(const Limbs& a, const Limbs& b) {  // a, b < p
  Limbs s, d;
  unsigned __int128 c = 0;
  for (std::size_t i = 0; i < 6; ++i) {
    c += static_cast<unsigned __int128>(a[i]) + b[i];
    s[i] = static_cast<std::uint64_t>(c);
    c >>= 64;
  }
  std::uint64_t borrow = 0;
  for (std::size_t i = 0; i < 6; ++i) {
    const unsigned __int128 t = static_cast<unsigned __int128>(s[i]) - kModulusLimbs[i] - borrow;
    d[i] = static_cast<std::uint64_t>(t);
    borrow = static_cast<std::uint64_t>(t >> 64) & 1;
  }
  return borrow ? s : d;  // s < p exactly when s - p borrows (no carry out: 2p < 2^384)
}
Limbs mul_mod(const Limbs& a, const Limbs& b) {
  Limbs r{};
  for (int i = 383; i >= 0; --i) {
    r = add_mod(r, r);
    if ((b[static_cast<std::size_t>(i / 64)] >> (i % 64)) & 1) r = add_mod(r, a);
  }
  return r;
}

TEST(Fp, ProductsMatchAnIndependentReference) {
  // Edge values: 0, 1, 2, p - 1, p - 2, (p - 1)/2, and elements whose
  // Montgomery limbs are near the top of the range.
  const Fp pm1 = -Fp::one();
  std::vector<Fp> vals = {Fp::zero(), Fp::one(), Fp::from_u64(2), pm1, pm1 - Fp::one(), halve(pm1)};
  Rng rng(11);
  for (int i = 0; i < 6; ++i) vals.push_back(rng.fp());
  for (const Fp& a : vals)
    for (const Fp& b : vals) {
      const Limbs want = mul_mod(limbs_of(a), limbs_of(b));
      ASSERT_EQ(limbs_of(a * b), want);
      ASSERT_EQ(limbs_of(a + b), add_mod(limbs_of(a), limbs_of(b)));
      // Fp2: (a + b u)(b + a u) = (ab - ab) + (a^2 + b^2) u, and
      // (a + b u)^2 = (a^2 - b^2) + 2ab u, through the lazy-reduction paths.
      const Fp2 x{a, b}, y{b, a};
      const Limbs aa = mul_mod(limbs_of(a), limbs_of(a)), bb = mul_mod(limbs_of(b), limbs_of(b));
      const Fp2 xy = x * y;
      ASSERT_TRUE(xy.c0.is_zero());
      ASSERT_EQ(limbs_of(xy.c1), add_mod(aa, bb));
      ASSERT_EQ(limbs_of((x * x).c1), add_mod(want, want));
      ASSERT_TRUE(x * x == x.square());
      ASSERT_TRUE((x * y.conjugate()).c0 == a * b + a * b);
    }
}

#if QZ_BLS12_381_MULX
TEST(Fp, AssemblyKernelsMatchThePortableOnes) {
  const char* forced = std::getenv("QZ_BLS12_381_ARITH");
  if (forced != nullptr && std::string_view(forced) == "portable") {
    EXPECT_FALSE(detail::use_mulx);
    GTEST_SKIP() << "portable kernels forced";
  }
  __builtin_cpu_init();
  if (!__builtin_cpu_supports("bmi2") || !__builtin_cpu_supports("adx")) GTEST_SKIP() << "no BMI2/ADX";
  // Unreduced operands up to 2p - 1 (Montgomery inputs), 768-bit values up
  // to p * 2^384 - 1 (reduction inputs) and all-ones limbs (plain products).
  using W = std::array<std::uint64_t, 12>;
  const auto raw = [](const Fp& f) {
    Limbs l{};
    std::copy(std::begin(f.l), std::end(f.l), l.begin());
    return l;
  };
  Limbs p{}, two_p_minus_1{}, ones{};
  std::copy(std::begin(kModulusLimbs), std::end(kModulusLimbs), p.begin());
  unsigned char c = 0;
  for (std::size_t i = 0; i < 6; ++i) two_p_minus_1[i] = detail::adc(p[i], p[i], c);
  two_p_minus_1[0] -= 1;
  ones.fill(~std::uint64_t{0});
  std::vector<Limbs> ops = {Limbs{}, Limbs{1}, p, two_p_minus_1};
  Rng rng(2026);
  for (int i = 0; i < 30; ++i) ops.push_back(raw(rng.fp()));
  for (int i = 0; i < 20; ++i) ops.push_back(raw(detail::add_unreduced(rng.fp(), rng.fp())));
  for (const Limbs& a : ops)
    for (const Limbs& b : ops) {
      Limbs x{}, y{};
      detail::mont_mul_mulx(x.data(), a.data(), b.data());
      detail::mont_mul_portable(y.data(), a.data(), b.data());
      ASSERT_EQ(x, y);
      W wx{}, wy{};
      detail::mul_wide_mulx(wx.data(), a.data(), b.data());
      detail::mul_wide_portable(wy.data(), a.data(), b.data());
      ASSERT_EQ(wx, wy);
      // a * b < 4p^2 < p * 2^384 for a, b < 2p: a valid reduction input.
      detail::redc_wide_mulx(x.data(), wx.data());
      detail::redc_wide_portable(y.data(), wx.data());
      ASSERT_EQ(x, y);
    }
  W wx{}, wy{};
  detail::mul_wide_mulx(wx.data(), ones.data(), ones.data());
  detail::mul_wide_portable(wy.data(), ones.data(), ones.data());
  EXPECT_EQ(wx, wy);
}
#endif

TEST(Fp, PowMatchesRepeatedSquaring) {
  Rng rng(12);
  const Fp a = rng.fp();
  const Fp2 b = rng.fp2();
  std::vector<std::array<std::uint64_t, 2>> exps = {{0, 0}, {1, 0}, {2, 0}, {31, 0}, {32, 0}, {33, 0},
                                                    {0x8000000000000001ULL, 0}, {0, 1}, {0xffffffffffffffffULL, 0x1f}};
  for (int i = 0; i < 3; ++i) exps.push_back({rng.next(), rng.next()});
  for (const auto& e : exps) {
    EXPECT_TRUE(a.pow(e) == naive_pow(a, std::span<const std::uint64_t>(e)));
    EXPECT_TRUE(b.pow(e) == naive_pow(b, std::span<const std::uint64_t>(e)));
  }
}

TEST(Fp, RejectsNonCanonicalBytes) {
  for (const char* hex : {
           "1a0111ea397fe69a4b1ba7b6434bacd764774b84f38512bf6730d2a0f6b0f6241eabfffeb153ffffb9feffffffffaaab",  // p
           "1a0111ea397fe69a4b1ba7b6434bacd764774b84f38512bf6730d2a0f6b0f6241eabfffeb153ffffb9feffffffffaaac",  // p+1
           "ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff",
       }) {
    EXPECT_FALSE(Fp::from_bytes(hex_array<48>(hex)).has_value()) << hex;
  }
}

TEST(Fp, SqrtAndLexicographicOrder) {
  Rng rng(2);
  int squares = 0;
  for (int i = 0; i < 40; ++i) {
    const Fp a = rng.fp();
    const auto s = a.square().sqrt();
    ASSERT_TRUE(s.has_value());
    EXPECT_TRUE(*s == a || *s == -a);
    if (auto r = a.sqrt()) {
      ++squares;
      EXPECT_TRUE(r->square() == a);
    } else {
      EXPECT_TRUE((-a).sqrt().has_value());  // -1 is a non-residue (p = 3 mod 4)
    }
    if (!a.is_zero()) {
      EXPECT_NE(a.is_lexicographically_largest(), (-a).is_lexicographically_largest());
    }
  }
  EXPECT_GT(squares, 5);
  EXPECT_LT(squares, 35);
  // (p-1)/2 is the largest "small" element, (p+1)/2 the smallest "large" one.
  const Fp half_down = halve(-Fp::one());
  EXPECT_FALSE(half_down.is_lexicographically_largest());
  EXPECT_TRUE((half_down + Fp::one()).is_lexicographically_largest());
}

TEST(Fp2, SqrtAndNonResidue) {
  Rng rng(3);
  for (int i = 0; i < 20; ++i) {
    const Fp2 a = rng.fp2();
    const auto s = a.square().sqrt();
    ASSERT_TRUE(s.has_value());
    EXPECT_TRUE(*s == a || *s == -a);
    // Purely real and purely imaginary squares take the other branch.
    const Fp2 re{a.c0, Fp::zero()}, im{Fp::zero(), a.c1};
    for (const Fp2& x : {re, im}) {
      const auto t = x.square().sqrt();
      ASSERT_TRUE(t.has_value());
      EXPECT_TRUE(t->square() == x.square());
    }
  }
  // u + 1 (the sextic non-residue) has no square root.
  EXPECT_FALSE((Fp2{Fp::one(), Fp::one()}).sqrt().has_value());
  // Encoding order: c1 decides, c0 only when c1 is zero.
  const Fp big = -Fp::one(), small = Fp::one();
  EXPECT_TRUE((Fp2{small, big}).is_lexicographically_largest());
  EXPECT_FALSE((Fp2{big, small}).is_lexicographically_largest());
  EXPECT_TRUE((Fp2{big, Fp::zero()}).is_lexicographically_largest());
}

TEST(Fp12, FrobeniusIsPowerOfP) {
  Rng rng(4);
  for (int i = 0; i < 3; ++i) {
    const Fp12 a = rng.fp12();
    Fp12 expect = a;
    for (int k = 1; k <= 3; ++k) {
      expect = naive_pow(expect, std::span<const std::uint64_t>(kModulusLimbs));
      EXPECT_TRUE(a.frobenius(k) == expect) << "k=" << k;
    }
  }
}

TEST(Fp12, CyclotomicSquareAndPowMatchGenericOnUnitaryElements) {
  Rng rng(5);
  for (int i = 0; i < 5; ++i) {
    const Fp12 f = rng.fp12();
    Fp12 g = f.conjugate() * f.inverse();  // f^(p^6 - 1)
    g = g.frobenius(2) * g;                // ^(p^2 + 1): cyclotomic
    EXPECT_TRUE(g.cyclotomic_square() == g.square());
    EXPECT_TRUE(g * g.conjugate() == Fp12::one());
    const std::uint64_t e[2] = {0x0123456789abcdefULL, 0xfedcba9876543210ULL};
    EXPECT_TRUE(g.cyclotomic_pow(e) == naive_pow(g, std::span<const std::uint64_t>(e)));
    // Not a substitute off the subgroup.
    EXPECT_FALSE(f.cyclotomic_square() == f.square());
  }
}

// Schoolbook products from Fp2 operations alone (each Fp2 product reduced
// on its own), the reference for the lazily reduced Fp6 and Fp12 products.
Fp2 mul_xi(const Fp2& a) { return Fp2{a.c0 - a.c1, a.c0 + a.c1}; }
Fp6 plain_mul6(const Fp6& a, const Fp6& b) {
  const Fp2 a_[3] = {a.c0, a.c1, a.c2}, b_[3] = {b.c0, b.c1, b.c2};
  Fp2 c[5] = {Fp2::zero(), Fp2::zero(), Fp2::zero(), Fp2::zero(), Fp2::zero()};
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) c[i + j] = c[i + j] + a_[i] * b_[j];
  // v^3 = xi
  return Fp6{c[0] + mul_xi(c[3]), c[1] + mul_xi(c[4]), c[2]};
}
Fp6 plain_mul_v(const Fp6& a) { return Fp6{mul_xi(a.c2), a.c0, a.c1}; }
Fp12 plain_mul12(const Fp12& a, const Fp12& b) {
  // w^2 = v
  return Fp12{plain_mul6(a.c0, b.c0) + plain_mul_v(plain_mul6(a.c1, b.c1)),
              plain_mul6(a.c0, b.c1) + plain_mul6(a.c1, b.c0)};
}

TEST(Fp12, LazyProductsMatchSchoolbookProducts) {
  // Random elements, and elements whose coordinates are all p - 1 (the
  // largest wide products and sums) or mix 0, 1 and p - 1.
  Rng rng(7);
  const Fp big = -Fp::one();
  const Fp2 edge[] = {Fp2{big, big}, Fp2{big, Fp::zero()}, Fp2{Fp::zero(), big}, Fp2{Fp::one(), big}, Fp2::zero()};
  std::vector<Fp12> vals;
  vals.push_back(Fp12{Fp6{edge[0], edge[0], edge[0]}, Fp6{edge[0], edge[0], edge[0]}});
  for (int i = 0; i < 8; ++i) {
    auto pick = [&] { return rng.next() % 3 == 0 ? edge[rng.next() % 5] : rng.fp2(); };
    vals.push_back(Fp12{Fp6{pick(), pick(), pick()}, Fp6{pick(), pick(), pick()}});
  }
  for (int i = 0; i < 12; ++i) vals.push_back(rng.fp12());
  for (std::size_t i = 0; i < vals.size(); ++i) {
    const Fp12& a = vals[i];
    const Fp12& b = vals[(i * 7 + 3) % vals.size()];
    ASSERT_TRUE(a.c0 * b.c1 == plain_mul6(a.c0, b.c1)) << i;
    ASSERT_TRUE(a * b == plain_mul12(a, b)) << i;
    ASSERT_TRUE(a.square() == plain_mul12(a, a)) << i;
    const Fp2 la = b.c0.c0, lb = b.c0.c1, lc = b.c1.c1;
    const Fp12 line{Fp6{la, lb, Fp2::zero()}, Fp6{Fp2::zero(), lc, Fp2::zero()}};
    ASSERT_TRUE(a.mul_by_line(la, lb, lc) == plain_mul12(a, line)) << i;
  }
}

TEST(Fp12, SparseLineProductMatchesDenseProduct) {
  Rng rng(6);
  for (int i = 0; i < 10; ++i) {
    const Fp12 f = rng.fp12();
    const Fp2 a = rng.fp2(), b = rng.fp2(), c = rng.fp2();
    const Fp12 line{Fp6{a, b, Fp2::zero()}, Fp6{Fp2::zero(), c, Fp2::zero()}};
    EXPECT_TRUE(f.mul_by_line(a, b, c) == f * line);
  }
}

}  // namespace
}  // namespace qz_bls12_381::test
