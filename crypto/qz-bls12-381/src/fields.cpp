#include "qz_bls12_381/fields.hpp"

#include <cstdlib>
#include <cstring>

namespace qz_bls12_381 {

#if QZ_BLS12_381_MULX
bool detail::detect_mulx() {
  const char* forced = std::getenv("QZ_BLS12_381_ARITH");
  if (forced != nullptr && std::strcmp(forced, "portable") == 0) return false;
  if (forced != nullptr && std::strcmp(forced, "mulx") == 0) return true;
  __builtin_cpu_init();
  return __builtin_cpu_supports("bmi2") && __builtin_cpu_supports("adx");
}
#endif

using detail::addc;
using detail::subb;

// ---------------------------------------------------------------- Fp

Fp Fp::from_u64(std::uint64_t v) {
  const std::uint64_t raw[6] = {v, 0, 0, 0, 0, 0};
  Fp r;
  detail::mont_mul(r.l, raw, detail::kR2);
  return r;
}

std::optional<Fp> Fp::from_bytes(std::span<const std::uint8_t, 48> in) {
  std::uint64_t raw[6];
  for (int i = 0; i < 6; ++i) {
    std::uint64_t w = 0;
    for (int j = 0; j < 8; ++j) w = (w << 8) | in[static_cast<std::size_t>((5 - i) * 8 + j)];
    raw[i] = w;
  }
  std::uint64_t br = 0;
  for (int i = 0; i < 6; ++i) (void)subb(raw[i], detail::kModulus[i], br);
  if (br == 0) return std::nullopt;  // raw >= p: not canonical
  Fp r;
  detail::mont_mul(r.l, raw, detail::kR2);
  return r;
}

namespace {
// Leaves Montgomery form: the canonical integer's limbs.
void to_canonical(const Fp& a, std::uint64_t out[6]) {
  static constexpr std::uint64_t kOneRaw[6] = {1, 0, 0, 0, 0, 0};
  detail::mont_mul(out, a.l, kOneRaw);
}
}  // namespace

void Fp::to_bytes(std::span<std::uint8_t, 48> out) const {
  std::uint64_t raw[6];
  to_canonical(*this, raw);
  for (int i = 0; i < 6; ++i)
    for (int j = 0; j < 8; ++j)
      out[static_cast<std::size_t>((5 - i) * 8 + j)] = static_cast<std::uint8_t>(raw[i] >> (56 - 8 * j));
}

std::array<std::uint8_t, 48> Fp::to_bytes() const {
  std::array<std::uint8_t, 48> out;
  to_bytes(std::span<std::uint8_t, 48>(out));
  return out;
}

bool Fp::is_lexicographically_largest() const {
  // a > (p-1)/2  <=>  (p-1)/2 - a borrows.
  std::uint64_t raw[6];
  to_canonical(*this, raw);
  std::uint64_t br = 0;
  for (int i = 0; i < 6; ++i) (void)subb(detail::kExpPMinus1Div2[i], raw[i], br);
  return br != 0;
}

namespace {
// Left-to-right sliding-window power with windows of up to five bits: the
// odd powers a, a^3, ..., a^31 are tabulated once, then each window costs
// its squarings and one multiplication. Which squarings, multiplications
// and table entries are used depends only on the (public) exponent, never
// on the base.
template <class F>
F pow_sliding(const F& a, std::span<const std::uint64_t> exp_le) {
  constexpr int kWindow = 5;
  const int nbits = static_cast<int>(exp_le.size()) * 64;
  auto bit = [&](int i) { return static_cast<int>((exp_le[static_cast<std::size_t>(i / 64)] >> (i % 64)) & 1); };
  F odd[1 << (kWindow - 1)];  // odd[k] = a^(2k + 1)
  odd[0] = a;
  const F a2 = a.square();
  for (int k = 1; k < (1 << (kWindow - 1)); ++k) odd[k] = odd[k - 1] * a2;
  F acc = F::one();
  bool started = false;
  int i = nbits - 1;
  while (i >= 0) {
    if (bit(i) == 0) {
      if (started) acc = acc.square();
      --i;
      continue;
    }
    // The longest window [i .. j] of at most kWindow bits that ends in a 1.
    int j = i - kWindow + 1;
    if (j < 0) j = 0;
    while (bit(j) == 0) ++j;
    int value = 0;
    for (int b = i; b >= j; --b) {
      value = (value << 1) | bit(b);
      if (started) acc = acc.square();
    }
    acc = started ? acc * odd[value >> 1] : odd[value >> 1];
    started = true;
    i = j - 1;
  }
  return acc;
}
}  // namespace

Fp Fp::pow(std::span<const std::uint64_t> exp_le) const { return pow_sliding(*this, exp_le); }

Fp Fp::inverse() const { return pow(detail::kExpPMinus2); }

std::optional<Fp> Fp::sqrt() const {
  // p = 3 mod 4: a^((p+1)/4) is a root whenever one exists.
  const Fp s = pow(detail::kExpPPlus1Div4);
  if (!(s.square() == *this)) return std::nullopt;
  return s;
}

// ---------------------------------------------------------------- Fp2

Fp2 Fp2::inverse() const {
  // 1 / (c0 + c1 u) = (c0 - c1 u) / (c0^2 + c1^2)
  const Fp n = (c0.square() + c1.square()).inverse();
  return Fp2{c0 * n, -(c1 * n)};
}

Fp2 Fp2::pow(std::span<const std::uint64_t> exp_le) const { return pow_sliding(*this, exp_le); }

bool Fp2::is_lexicographically_largest() const {
  // Evaluated without short-circuit: decoded keys pass through here.
  return (static_cast<int>(c1.is_lexicographically_largest()) |
          (static_cast<int>(c1.is_zero()) & static_cast<int>(c0.is_lexicographically_largest()))) != 0;
}

std::optional<Fp2> Fp2::sqrt() const {
  // (x0 + x1 u)^2 = a0 + a1 u  gives  x0^2 = (a0 +- n) / 2 with
  // n = sqrt(a0^2 + a1^2), and x1 = a1 / (2 x0).
  if (c1.is_zero()) {
    if (auto s = c0.sqrt()) return Fp2{*s, Fp::zero()};
    if (auto s = (-c0).sqrt()) return Fp2{Fp::zero(), *s};  // u^2 = -1
    return std::nullopt;
  }
  const auto n = (c0.square() + c1.square()).sqrt();
  if (!n) return std::nullopt;
  // One exponentiation serves both the root and the inverse: with
  // t = (a0 + n)/2 and s = t^((p-3)/4), s^2 t = t^((p-1)/2) = +-1.
  //  - t a square: x0 = s t (a root of t), x1 = a1 / (2 s t) = a1 s / 2.
  //  - otherwise (a0 - n)/2 = -a1^2/(4t) is the square; then s t is a root
  //    of -t and the root is x1 = s t, x0 = a1 / (2 x1) = -a1 s / 2.
  const Fp t = halve(c0 + *n);
  const Fp s = t.pow(detail::kExpPMinus3Div4);
  const Fp st = s * t;
  const Fp h = halve(c1 * s);
  const Fp2 r = (s * st == Fp::one()) ? Fp2{st, h} : Fp2{-h, st};
  if (!(r.square() == *this)) return std::nullopt;
  return r;
}

// ---------------------------------------------------------------- lazy reduction
//
// Products in Fp6 and Fp12 combine full 768-bit products of Fp coordinates
// and reduce each output coordinate once, instead of reducing every Fp2
// product on the way. A wide value is kept in [0, P) with P = p * 2^384,
// the range redc_wide accepts: sums subtract P when they reach it and
// differences add P when they borrow, both through masks. P is a multiple
// of p, so every step stays congruent to the value it stands for; P's low
// half is zero, so a correction touches the high six limbs only. Products
// of two reduced coordinates, or of two sums of reduced coordinates
// (below 2p), are below 4p^2 < P (2^384 > 9p).

namespace {

struct Wide {
  std::uint64_t l[12];
};
struct Wide2 {  // an Fp2 element as two wide coordinates
  Wide c0, c1;
};
struct Wide6 {
  Wide2 c0, c1, c2;
};

inline void wide_add_mod(Wide& r, const Wide& a, const Wide& b) {
  std::uint64_t s[12];
  unsigned char c = 0;
  for (int i = 0; i < 12; ++i) s[i] = detail::adc(a.l[i], b.l[i], c);
  // a + b < 2P < 2^768: no carry out. Subtract P unless the sum is below it.
  std::uint64_t t[6];
  unsigned char br = 0;
  for (int i = 0; i < 6; ++i) t[i] = detail::sbb(s[6 + i], detail::kModulus[i], br);
  const std::uint64_t keep = 0 - static_cast<std::uint64_t>(br);  // all ones when a + b < P
  for (int i = 0; i < 6; ++i) r.l[i] = s[i];
  for (int i = 0; i < 6; ++i) r.l[6 + i] = (s[6 + i] & keep) | (t[i] & ~keep);
}

inline void wide_sub_mod(Wide& r, const Wide& a, const Wide& b) {
  unsigned char br = 0;
  for (int i = 0; i < 12; ++i) r.l[i] = detail::sbb(a.l[i], b.l[i], br);
  const std::uint64_t neg = 0 - static_cast<std::uint64_t>(br);
  unsigned char c = 0;
  for (int i = 0; i < 6; ++i) r.l[6 + i] = detail::adc(r.l[6 + i], detail::kModulus[i] & neg, c);
}

// The Fp2 product before its two reductions: the Karatsuba form of the
// Fp2 operator*. The coordinates of a and b may be unreduced sums below 2p:
// then a0 b0 and a1 b1 are below 4p^2, (a0 + a1)(b0 + b1) below 16p^2 (its
// factors below 4p < 2^384), and a0 b1 + a1 b0 below 8p^2, all within range.
inline void fp2_mul_wide(Wide2& r, const Fp2& a, const Fp2& b) {
  Wide t1;
  detail::mul_wide(r.c0.l, a.c0.l, b.c0.l);
  detail::mul_wide(t1.l, a.c1.l, b.c1.l);
  const Fp sa = detail::add_unreduced(a.c0, a.c1);
  const Fp sb = detail::add_unreduced(b.c0, b.c1);
  detail::mul_wide(r.c1.l, sa.l, sb.l);
  // c1 = a0 b1 + a1 b0: never negative, below 2p^2.
  unsigned char br = 0;
  for (int i = 0; i < 12; ++i) r.c1.l[i] = detail::sbb(r.c1.l[i], r.c0.l[i], br);
  br = 0;
  for (int i = 0; i < 12; ++i) r.c1.l[i] = detail::sbb(r.c1.l[i], t1.l[i], br);
  wide_sub_mod(r.c0, r.c0, t1);
}

// a + b with coordinates below 2p, only for the factors of fp2_mul_wide.
inline Fp2 sum2(const Fp2& a, const Fp2& b) {
  return Fp2{detail::add_unreduced(a.c0, b.c0), detail::add_unreduced(a.c1, b.c1)};
}

inline void add2(Wide2& r, const Wide2& a, const Wide2& b) {
  wide_add_mod(r.c0, a.c0, b.c0);
  wide_add_mod(r.c1, a.c1, b.c1);
}
inline void sub2(Wide2& r, const Wide2& a, const Wide2& b) {
  wide_sub_mod(r.c0, a.c0, b.c0);
  wide_sub_mod(r.c1, a.c1, b.c1);
}
// r = a (u + 1) = (a0 - a1) + (a0 + a1) u
inline void mul_xi2(Wide2& r, const Wide2& a) {
  Wide d;
  wide_sub_mod(d, a.c0, a.c1);
  wide_add_mod(r.c1, a.c0, a.c1);
  r.c0 = d;
}
inline Fp2 reduce2(const Wide2& a) {
  Fp2 r;
  detail::redc_wide(r.c0.l, a.c0.l);
  detail::redc_wide(r.c1.l, a.c1.l);
  return r;
}

inline void add6(Wide6& r, const Wide6& a, const Wide6& b) {
  add2(r.c0, a.c0, b.c0);
  add2(r.c1, a.c1, b.c1);
  add2(r.c2, a.c2, b.c2);
}
inline void sub6(Wide6& r, const Wide6& a, const Wide6& b) {
  sub2(r.c0, a.c0, b.c0);
  sub2(r.c1, a.c1, b.c1);
  sub2(r.c2, a.c2, b.c2);
}
// r = a v = xi a2 + a0 v + a1 v^2
inline void mul_v6(Wide6& r, const Wide6& a) {
  Wide2 t;
  mul_xi2(t, a.c2);
  r.c2 = a.c1;
  r.c1 = a.c0;
  r.c0 = t;
}
inline Fp6 reduce6(const Wide6& a) { return Fp6{reduce2(a.c0), reduce2(a.c1), reduce2(a.c2)}; }

// The Fp6 product (Karatsuba, six Fp2 products) before its reductions:
//   c0 = xi ((a1 + a2)(b1 + b2) - t1 - t2) + t0
//   c1 = (a0 + a1)(b0 + b1) - t0 - t1 + xi t2
//   c2 = (a0 + a2)(b0 + b2) - t0 - t2 + t1
void fp6_mul_wide(Wide6& r, const Fp6& a, const Fp6& b) {
  Wide2 t0, t1, t2, s, x;
  fp2_mul_wide(t0, a.c0, b.c0);
  fp2_mul_wide(t1, a.c1, b.c1);
  fp2_mul_wide(t2, a.c2, b.c2);
  fp2_mul_wide(s, sum2(a.c1, a.c2), sum2(b.c1, b.c2));
  sub2(s, s, t1);
  sub2(s, s, t2);
  mul_xi2(x, s);
  add2(r.c0, x, t0);
  fp2_mul_wide(s, sum2(a.c0, a.c1), sum2(b.c0, b.c1));
  sub2(s, s, t0);
  sub2(s, s, t1);
  mul_xi2(x, t2);
  add2(r.c1, s, x);
  fp2_mul_wide(s, sum2(a.c0, a.c2), sum2(b.c0, b.c2));
  sub2(s, s, t0);
  sub2(s, s, t2);
  add2(r.c2, s, t1);
}

// (a0 + a1 v + a2 v^2)(b0 + b1 v), five Fp2 products:
//   c0 = xi ((a1 + a2) b1 - t1) + t0
//   c1 = (a0 + a1)(b0 + b1) - t0 - t1
//   c2 = (a0 + a2) b0 - t0 + t1
void mul_by_01_wide(Wide6& r, const Fp6& a, const Fp2& b0, const Fp2& b1) {
  Wide2 t0, t1, s;
  fp2_mul_wide(t0, a.c0, b0);
  fp2_mul_wide(t1, a.c1, b1);
  fp2_mul_wide(s, sum2(a.c1, a.c2), b1);
  sub2(s, s, t1);
  mul_xi2(r.c0, s);
  add2(r.c0, r.c0, t0);
  fp2_mul_wide(s, sum2(a.c0, a.c1), sum2(b0, b1));
  sub2(s, s, t0);
  sub2(r.c1, s, t1);
  fp2_mul_wide(s, sum2(a.c0, a.c2), b0);
  sub2(s, s, t0);
  add2(r.c2, s, t1);
}

// (a0 + a1 v + a2 v^2)(b1 v) = xi a2 b1 + a0 b1 v + a1 b1 v^2
void mul_by_1_wide(Wide6& r, const Fp6& a, const Fp2& b1) {
  Wide2 t;
  fp2_mul_wide(t, a.c2, b1);
  mul_xi2(r.c0, t);
  fp2_mul_wide(r.c1, a.c0, b1);
  fp2_mul_wide(r.c2, a.c1, b1);
}

// Karatsuba's recombination over Fp6 from T0 = a0 b0, T1 = a1 b1 and
// S = (a0 + a1)(b0 + b1): (T0 + v T1) + (S - T0 - T1) w.
Fp12 combine12(const Wide6& t0, const Wide6& t1, Wide6& s) {
  Wide6 c0;
  mul_v6(c0, t1);
  add6(c0, c0, t0);
  sub6(s, s, t0);
  sub6(s, s, t1);
  return Fp12{reduce6(c0), reduce6(s)};
}

}  // namespace

// ---------------------------------------------------------------- Fp6

Fp6 operator+(const Fp6& a, const Fp6& b) { return Fp6{a.c0 + b.c0, a.c1 + b.c1, a.c2 + b.c2}; }
Fp6 operator-(const Fp6& a, const Fp6& b) { return Fp6{a.c0 - b.c0, a.c1 - b.c1, a.c2 - b.c2}; }
Fp6 operator-(const Fp6& a) { return Fp6{-a.c0, -a.c1, -a.c2}; }
bool operator==(const Fp6& a, const Fp6& b) {
  return static_cast<int>(a.c0 == b.c0) & static_cast<int>(a.c1 == b.c1) & static_cast<int>(a.c2 == b.c2);
}
bool Fp6::is_zero() const {
  return static_cast<int>(c0.is_zero()) & static_cast<int>(c1.is_zero()) & static_cast<int>(c2.is_zero());
}

Fp6 operator*(const Fp6& a, const Fp6& b) {
  Wide6 w;
  fp6_mul_wide(w, a, b);
  return reduce6(w);
}

Fp6 Fp6::square() const {
  const Fp2 s0 = c0.square();
  const Fp2 ab = c0 * c1;
  const Fp2 s1 = ab + ab;
  const Fp2 s2 = (c0 - c1 + c2).square();
  const Fp2 bc = c1 * c2;
  const Fp2 s3 = bc + bc;
  const Fp2 s4 = c2.square();
  return Fp6{s0 + s3.mul_by_nonresidue(), s1 + s4.mul_by_nonresidue(), s1 + s2 + s3 - s0 - s4};
}

Fp6 Fp6::mul_by_nonresidue() const { return Fp6{c2.mul_by_nonresidue(), c0, c1}; }

Fp6 Fp6::inverse() const {
  const Fp2 t0 = c0.square() - (c1 * c2).mul_by_nonresidue();
  const Fp2 t1 = c2.square().mul_by_nonresidue() - c0 * c1;
  const Fp2 t2 = c1.square() - c0 * c2;
  const Fp2 d = c0 * t0 + (c2 * t1 + c1 * t2).mul_by_nonresidue();
  const Fp2 di = d.inverse();
  return Fp6{t0 * di, t1 * di, t2 * di};
}

// ---------------------------------------------------------------- Fp12

bool operator==(const Fp12& a, const Fp12& b) {
  return static_cast<int>(a.c0 == b.c0) & static_cast<int>(a.c1 == b.c1);
}
bool Fp12::is_zero() const { return static_cast<int>(c0.is_zero()) & static_cast<int>(c1.is_zero()); }
bool Fp12::is_one() const { return *this == Fp12::one(); }

Fp12 select(const Fp12& a, const Fp12& b, std::uint64_t mask) {
  return Fp12{Fp6{select(a.c0.c0, b.c0.c0, mask), select(a.c0.c1, b.c0.c1, mask), select(a.c0.c2, b.c0.c2, mask)},
              Fp6{select(a.c1.c0, b.c1.c0, mask), select(a.c1.c1, b.c1.c1, mask), select(a.c1.c2, b.c1.c2, mask)}};
}

Fp12 operator*(const Fp12& a, const Fp12& b) {
  // Karatsuba over Fp6 on unreduced products: c0 = T0 + v T1,
  // c1 = (a0 + a1)(b0 + b1) - T0 - T1, twelve reductions in all.
  Wide6 t0, t1, s;
  fp6_mul_wide(t0, a.c0, b.c0);
  fp6_mul_wide(t1, a.c1, b.c1);
  fp6_mul_wide(s, a.c0 + a.c1, b.c0 + b.c1);
  return combine12(t0, t1, s);
}

Fp12 Fp12::square() const {
  // (c0 + c1 w)^2 = (c0^2 + v c1^2) + 2 c0 c1 w, with
  // c0^2 + v c1^2 = (c0 + c1)(c0 + v c1) - T - v T for T = c0 c1.
  Wide6 t, s;
  fp6_mul_wide(t, c0, c1);
  fp6_mul_wide(s, c0 + c1, c0 + c1.mul_by_nonresidue());
  Wide6 vt;
  mul_v6(vt, t);
  sub6(s, s, t);
  sub6(s, s, vt);
  add6(t, t, t);
  return Fp12{reduce6(s), reduce6(t)};
}

Fp12 Fp12::conjugate() const { return Fp12{c0, -c1}; }

Fp12 Fp12::inverse() const {
  const Fp6 t = (c0.square() - c1.square().mul_by_nonresidue()).inverse();
  return Fp12{c0 * t, -(c1 * t)};
}

Fp12 Fp12::frobenius(int k) const {
  // In the basis w^j the coefficients are c0.c0, c1.c0, c0.c1, c1.c1,
  // c0.c2, c1.c2 for j = 0..5, and w^(j p^k) = xi^(j (p^k - 1)/6) w^j.
  const Fp2* g;
  static constexpr Fp2 k1[5] = {detail::kFrob1_1, detail::kFrob1_2, detail::kFrob1_3, detail::kFrob1_4, detail::kFrob1_5};
  static constexpr Fp2 k2[5] = {detail::kFrob2_1, detail::kFrob2_2, detail::kFrob2_3, detail::kFrob2_4, detail::kFrob2_5};
  static constexpr Fp2 k3[5] = {detail::kFrob3_1, detail::kFrob3_2, detail::kFrob3_3, detail::kFrob3_4, detail::kFrob3_5};
  g = k == 1 ? k1 : (k == 2 ? k2 : k3);
  auto f = [k](const Fp2& x) { return (k & 1) ? x.conjugate() : x; };
  return Fp12{Fp6{f(c0.c0), f(c0.c1) * g[1], f(c0.c2) * g[3]},
              Fp6{f(c1.c0) * g[0], f(c1.c1) * g[2], f(c1.c2) * g[4]}};
}

namespace {
// 768-bit sums and differences for lazily reduced products. Every caller
// keeps its values in [0, p * 2^384) (documented at each use), so nothing
// wraps and redc_wide applies.
using Limbs768 = std::uint64_t[12];
inline void wide_add(Limbs768& r, const Limbs768& a, const std::uint64_t* b) {
  unsigned char c = 0;
  for (int i = 0; i < 12; ++i) r[i] = detail::adc(a[i], b[i], c);
}
inline void wide_sub(Limbs768& r, const Limbs768& a, const Limbs768& b) {
  unsigned char c = 0;
  for (int i = 0; i < 12; ++i) r[i] = detail::sbb(a[i], b[i], c);
}
inline void wide_mul(Limbs768& r, const Fp& a, const Fp& b) { detail::mul_wide(r, a.l, b.l); }

// (x + y s)^2 in Fp4 = Fp2[s]/(s^2 - xi): rx = x^2 + xi y^2, ry = 2 x y,
// from six 768-bit products and four reductions. Each product is below
// 2p^2 (one factor below p, the other an unreduced sum below 2p), so with
// the added multiples of p^2 every combination lies in [0, 6p^2), below the
// p * 2^384 that redc_wide accepts.
void fp4_square(const Fp2& x, const Fp2& y, Fp2& rx, Fp2& ry) {
  using detail::add_unreduced;
  Limbs768 x0, x1, y0, y1, s0, s1, t;
  wide_mul(x0, add_unreduced(x.c0, x.c1), x.c0 - x.c1);  // = re(x^2) mod p
  wide_mul(x1, add_unreduced(x.c0, x.c0), x.c1);         // = im(x^2)
  wide_mul(y0, add_unreduced(y.c0, y.c1), y.c0 - y.c1);
  wide_mul(y1, add_unreduced(y.c0, y.c0), y.c1);
  const Fp2 s = x + y;
  wide_mul(s0, add_unreduced(s.c0, s.c1), s.c0 - s.c1);  // (x + y)^2
  wide_mul(s1, add_unreduced(s.c0, s.c0), s.c1);
  // rx = x^2 + (u + 1) y^2 = (X0 + Y0 - Y1) + (X1 + Y0 + Y1) u
  wide_add(t, x0, detail::kP2x2);
  wide_sub(t, t, y1);
  wide_add(t, t, y0);
  detail::redc_wide(rx.c0.l, t);
  wide_add(t, x1, y0);
  wide_add(t, t, y1);
  detail::redc_wide(rx.c1.l, t);
  // ry = (x + y)^2 - x^2 - y^2
  wide_add(t, s0, detail::kP2x4);
  wide_sub(t, t, x0);
  wide_sub(t, t, y0);
  detail::redc_wide(ry.c0.l, t);
  wide_add(t, s1, detail::kP2x4);
  wide_sub(t, t, x1);
  wide_sub(t, t, y1);
  detail::redc_wide(ry.c1.l, t);
}
}  // namespace

Fp12 Fp12::cyclotomic_square() const {
  // Granger-Scott: view Fp12 as Fp4[t]/(t^3 - s) with s = w^3, s^2 = xi,
  // t = w. Then A0 = c0.c0 + c1.c1 s, A1 = c1.c0 + c0.c2 s,
  // A2 = c0.c1 + c1.c2 s, and for unitary elements
  //   A^2 = (3A0^2 - 2 conj A0) + (3 s A2^2 + 2 conj A1) t + (3 A1^2 - 2 conj A2) t^2.
  Fp2 a0x, a0y, a1x, a1y, a2x, a2y;
  fp4_square(c0.c0, c1.c1, a0x, a0y);
  fp4_square(c1.c0, c0.c2, a1x, a1y);
  fp4_square(c0.c1, c1.c2, a2x, a2y);
  auto triple_minus_twice = [](const Fp2& sq, const Fp2& old) {  // 3 sq - 2 old
    const Fp2 d = sq - old;
    return d + d + sq;
  };
  auto triple_plus_twice = [](const Fp2& sq, const Fp2& old) {  // 3 sq + 2 old
    const Fp2 d = sq + old;
    return d + d + sq;
  };
  Fp12 r;
  r.c0.c0 = triple_minus_twice(a0x, c0.c0);
  r.c1.c1 = triple_plus_twice(a0y, c1.c1);
  r.c1.c0 = triple_plus_twice(a2y.mul_by_nonresidue(), c1.c0);
  r.c0.c2 = triple_minus_twice(a2x, c0.c2);
  r.c0.c1 = triple_minus_twice(a1x, c0.c1);
  r.c1.c2 = triple_plus_twice(a1y, c1.c2);
  return r;
}

Fp12 Fp12::mul_by_line(const Fp2& a, const Fp2& b, const Fp2& c) const {
  // The line is (a + b v) + (c v) w: Karatsuba over Fp6 with the sparse
  // factors, twelve reductions in all.
  Wide6 t0, t1, s;
  mul_by_01_wide(t0, c0, a, b);
  mul_by_1_wide(t1, c1, c);
  mul_by_01_wide(s, c0 + c1, a, b + c);
  return combine12(t0, t1, s);
}

Fp12 Fp12::cyclotomic_pow(std::span<const std::uint64_t> exp_le) const {
  Fp12 acc = Fp12::one();
  bool started = false;
  for (std::size_t i = exp_le.size(); i-- > 0;) {
    for (int b = 63; b >= 0; --b) {
      if (started) acc = acc.cyclotomic_square();
      if ((exp_le[i] >> b) & 1) {
        acc = started ? acc * *this : *this;
        started = true;
      }
    }
  }
  return acc;
}

}  // namespace qz_bls12_381
