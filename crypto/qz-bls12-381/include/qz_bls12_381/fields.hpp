#pragma once
// The BLS12-381 field tower:
//   Fp   integers modulo p (381 bits), six 64-bit limbs in Montgomery form
//   Fp2  = Fp[u]  / (u^2 + 1)
//   Fp6  = Fp2[v] / (v^3 - (u + 1))
//   Fp12 = Fp6[w] / (w^2 - v)
//
// Every operation here runs in time independent of the values it works on,
// with two documented exceptions that only ever see public data:
// Fp2::sqrt (used by point decompression) and is_square-style tests.
// Exponentiations take public exponents; their bases may be secret.
//
// Elements are always kept fully reduced (limbs < p) between operations.
// Internally a product may be fed an unreduced sum below 2p: Montgomery
// multiplication stays correct for inputs below 2p because 4p < 2^384.
// Fp2 products (and the Fp4 squarings of the cyclotomic squaring) go
// further: they combine full 768-bit products and reduce once per output
// coefficient, which is sound while every combination stays in
// [0, p * 2^384).
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

// Carry chains through the x86-64 add-with-carry intrinsics where they exist
// (define QZ_BLS12_381_X86_CARRY=0 to build the portable form instead).
#ifndef QZ_BLS12_381_X86_CARRY
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define QZ_BLS12_381_X86_CARRY 1
#else
#define QZ_BLS12_381_X86_CARRY 0
#endif
#endif
#if QZ_BLS12_381_X86_CARRY
#include <x86intrin.h>
#endif

// On x86-64 the three multiplication kernels also exist as BMI2/ADX
// assembly (mulx with two carry chains), chosen at start-up when the
// processor has both extensions; the portable kernels remain for every other
// processor (define QZ_BLS12_381_MULX=0 to build without the assembly).
#ifndef QZ_BLS12_381_MULX
#if QZ_BLS12_381_X86_CARRY && defined(__GNUC__)
#define QZ_BLS12_381_MULX 1
#else
#define QZ_BLS12_381_MULX 0
#endif
#endif

namespace qz_bls12_381 {

struct Fp {
  std::uint64_t l[6];  // Montgomery form a*2^384 mod p, least significant limb first

  static Fp zero() { return Fp{{0, 0, 0, 0, 0, 0}}; }
  static Fp one();
  // Small constants for tests and formulas.
  static Fp from_u64(std::uint64_t v);
  // Canonical 48-byte big-endian form; nullopt when the integer is >= p.
  static std::optional<Fp> from_bytes(std::span<const std::uint8_t, 48> in);
  void to_bytes(std::span<std::uint8_t, 48> out) const;
  std::array<std::uint8_t, 48> to_bytes() const;

  bool is_zero() const;
  // True when the canonical integer is greater than (p - 1) / 2.
  bool is_lexicographically_largest() const;
  Fp square() const;
  Fp inverse() const;  // a^(p-2); zero maps to zero
  Fp pow(std::span<const std::uint64_t> exp_le) const;
  // A square root when one exists (variable time; public inputs only).
  std::optional<Fp> sqrt() const;
};

struct Fp2 {
  Fp c0, c1;  // c0 + c1*u

  static Fp2 zero() { return Fp2{Fp::zero(), Fp::zero()}; }
  static Fp2 one() { return Fp2{Fp::one(), Fp::zero()}; }
  bool is_zero() const;
  Fp2 square() const;
  Fp2 conjugate() const;  // also the Frobenius map x -> x^p
  Fp2 mul_by_nonresidue() const;  // times (u + 1)
  Fp2 inverse() const;
  Fp2 pow(std::span<const std::uint64_t> exp_le) const;
  // Larger by the rule used in point encodings: compare c1, then c0.
  bool is_lexicographically_largest() const;
  std::optional<Fp2> sqrt() const;  // variable time; public inputs only
};

struct Fp6 {
  Fp2 c0, c1, c2;  // c0 + c1*v + c2*v^2

  static Fp6 zero() { return Fp6{Fp2::zero(), Fp2::zero(), Fp2::zero()}; }
  static Fp6 one() { return Fp6{Fp2::one(), Fp2::zero(), Fp2::zero()}; }
  bool is_zero() const;
  Fp6 square() const;
  Fp6 mul_by_nonresidue() const;  // times v
  Fp6 inverse() const;
};

struct Fp12 {
  Fp6 c0, c1;  // c0 + c1*w

  static Fp12 zero() { return Fp12{Fp6::zero(), Fp6::zero()}; }
  static Fp12 one() { return Fp12{Fp6::one(), Fp6::zero()}; }
  bool is_zero() const;
  bool is_one() const;
  Fp12 square() const;
  Fp12 conjugate() const;  // x -> x^(p^6); the inverse on the cyclotomic subgroup
  Fp12 inverse() const;
  Fp12 frobenius(int k) const;  // x -> x^(p^k) for k in 1..3
  // Squaring valid only for elements of the cyclotomic subgroup
  // (norm 1 over Fp6 and over Fp4), such as pairing values.
  Fp12 cyclotomic_square() const;
  // Multiplication by a sparse element a + b*v + c*v*w (a line value).
  Fp12 mul_by_line(const Fp2& a, const Fp2& b, const Fp2& c) const;
  // Public-exponent power in the cyclotomic subgroup.
  Fp12 cyclotomic_pow(std::span<const std::uint64_t> exp_le) const;
};

namespace detail {
using u128 = unsigned __int128;
#include "qz_bls12_381/detail/constants.inc"

// Add and subtract with carry / borrow (c is 0 or 1). On x86-64 the compiler
// intrinsics give plain adc/sbb chains; elsewhere 128-bit arithmetic.
inline std::uint64_t adc(std::uint64_t a, std::uint64_t b, unsigned char& c) {
#if QZ_BLS12_381_X86_CARRY
  unsigned long long r;
  c = _addcarry_u64(c, a, b, &r);
  return r;
#else
  const u128 t = static_cast<u128>(a) + b + c;
  c = static_cast<unsigned char>(t >> 64);
  return static_cast<std::uint64_t>(t);
#endif
}
inline std::uint64_t sbb(std::uint64_t a, std::uint64_t b, unsigned char& c) {
#if QZ_BLS12_381_X86_CARRY
  unsigned long long r;
  c = _subborrow_u64(c, a, b, &r);
  return r;
#else
  const u128 t = static_cast<u128>(a) - b - c;
  c = static_cast<unsigned char>((t >> 64) & 1);
  return static_cast<std::uint64_t>(t);
#endif
}

inline std::uint64_t addc(std::uint64_t a, std::uint64_t b, std::uint64_t& carry) {
  unsigned char c = static_cast<unsigned char>(carry);
  const std::uint64_t r = adc(a, b, c);
  carry = c;
  return r;
}
inline std::uint64_t subb(std::uint64_t a, std::uint64_t b, std::uint64_t& borrow) {
  unsigned char c = static_cast<unsigned char>(borrow);
  const std::uint64_t r = sbb(a, b, c);
  borrow = c;
  return r;
}

// t < 2p -> t mod p into out, without branching on t.
inline void reduce_once_to(std::uint64_t out[6], std::uint64_t t0, std::uint64_t t1, std::uint64_t t2,
                           std::uint64_t t3, std::uint64_t t4, std::uint64_t t5) {
  unsigned char br = 0;
  const std::uint64_t s0 = sbb(t0, kModulus[0], br);
  const std::uint64_t s1 = sbb(t1, kModulus[1], br);
  const std::uint64_t s2 = sbb(t2, kModulus[2], br);
  const std::uint64_t s3 = sbb(t3, kModulus[3], br);
  const std::uint64_t s4 = sbb(t4, kModulus[4], br);
  const std::uint64_t s5 = sbb(t5, kModulus[5], br);
  const std::uint64_t keep = 0 - static_cast<std::uint64_t>(br);  // all ones when t < p
  out[0] = (t0 & keep) | (s0 & ~keep);
  out[1] = (t1 & keep) | (s1 & ~keep);
  out[2] = (t2 & keep) | (s2 & ~keep);
  out[3] = (t3 & keep) | (s3 & ~keep);
  out[4] = (t4 & keep) | (s4 & ~keep);
  out[5] = (t5 & keep) | (s5 & ~keep);
}
inline void reduce_once(std::uint64_t a[6]) { reduce_once_to(a, a[0], a[1], a[2], a[3], a[4], a[5]); }

// Montgomery product a*b/2^384 mod p for a, b < 2p, fully reduced.
// Operand scanning, one row per limb of b: the six products of the row are
// formed first and then added in two unbroken carry chains (low halves,
// then high halves), and likewise for the reduction by m*p. The top limb
// of p leaves three spare bits, so the running value never needs an eighth
// word, and the intermediate stays below 3p. The result before the final
// subtraction is below 2p (4p < 2^384).
inline void mont_mul_portable(std::uint64_t out[6], const std::uint64_t a[6], const std::uint64_t b[6]) {
  std::uint64_t t0 = 0, t1 = 0, t2 = 0, t3 = 0, t4 = 0, t5 = 0, t6;
  const std::uint64_t a0 = a[0], a1 = a[1], a2 = a[2], a3 = a[3], a4 = a[4], a5 = a[5];
#pragma GCC unroll 6
  for (int i = 0; i < 6; ++i) {
    const std::uint64_t bi = b[i];
    u128 p0 = static_cast<u128>(a0) * bi, p1 = static_cast<u128>(a1) * bi, p2 = static_cast<u128>(a2) * bi;
    u128 p3 = static_cast<u128>(a3) * bi, p4 = static_cast<u128>(a4) * bi, p5 = static_cast<u128>(a5) * bi;
    unsigned char c = 0;
    t0 = adc(t0, static_cast<std::uint64_t>(p0), c);
    t1 = adc(t1, static_cast<std::uint64_t>(p1), c);
    t2 = adc(t2, static_cast<std::uint64_t>(p2), c);
    t3 = adc(t3, static_cast<std::uint64_t>(p3), c);
    t4 = adc(t4, static_cast<std::uint64_t>(p4), c);
    t5 = adc(t5, static_cast<std::uint64_t>(p5), c);
    t6 = c;
    c = 0;
    t1 = adc(t1, static_cast<std::uint64_t>(p0 >> 64), c);
    t2 = adc(t2, static_cast<std::uint64_t>(p1 >> 64), c);
    t3 = adc(t3, static_cast<std::uint64_t>(p2 >> 64), c);
    t4 = adc(t4, static_cast<std::uint64_t>(p3 >> 64), c);
    t5 = adc(t5, static_cast<std::uint64_t>(p4 >> 64), c);
    t6 = adc(t6, static_cast<std::uint64_t>(p5 >> 64), c);
    const std::uint64_t m = t0 * kModulusInv;
    p0 = static_cast<u128>(m) * kModulus[0];
    p1 = static_cast<u128>(m) * kModulus[1];
    p2 = static_cast<u128>(m) * kModulus[2];
    p3 = static_cast<u128>(m) * kModulus[3];
    p4 = static_cast<u128>(m) * kModulus[4];
    p5 = static_cast<u128>(m) * kModulus[5];
    c = 0;
    t0 = adc(t0, static_cast<std::uint64_t>(p0), c);  // becomes zero
    t1 = adc(t1, static_cast<std::uint64_t>(p1), c);
    t2 = adc(t2, static_cast<std::uint64_t>(p2), c);
    t3 = adc(t3, static_cast<std::uint64_t>(p3), c);
    t4 = adc(t4, static_cast<std::uint64_t>(p4), c);
    t5 = adc(t5, static_cast<std::uint64_t>(p5), c);
    t6 = adc(t6, 0, c);
    c = 0;
    t0 = adc(t1, static_cast<std::uint64_t>(p0 >> 64), c);
    t1 = adc(t2, static_cast<std::uint64_t>(p1 >> 64), c);
    t2 = adc(t3, static_cast<std::uint64_t>(p2 >> 64), c);
    t3 = adc(t4, static_cast<std::uint64_t>(p3 >> 64), c);
    t4 = adc(t5, static_cast<std::uint64_t>(p4 >> 64), c);
    t5 = adc(t6, static_cast<std::uint64_t>(p5 >> 64), c);
  }
  reduce_once_to(out, t0, t1, t2, t3, t4, t5);
}

// The full 768-bit product of a, b < 2^384 (no reduction), by product
// scanning: column k accumulates every a[i] b[k - i] into a three-word sum.
// Fewer instructions than rows; the three products of a Karatsuba Fp2
// product are independent, so their carry chains overlap in the pipeline.
inline void mul_wide_portable(std::uint64_t r[12], const std::uint64_t a[6], const std::uint64_t b[6]) {
  std::uint64_t c0 = 0, c1 = 0, c2 = 0;
#pragma GCC unroll 11
  for (int k = 0; k < 11; ++k) {
#pragma GCC unroll 6
    for (int i = (k < 6 ? 0 : k - 5); i <= (k < 6 ? k : 5); ++i) {
      const u128 p = static_cast<u128>(a[i]) * b[k - i];
      unsigned char c = 0;
      c0 = adc(c0, static_cast<std::uint64_t>(p), c);
      c1 = adc(c1, static_cast<std::uint64_t>(p >> 64), c);
      c2 = adc(c2, 0, c);
    }
    r[k] = c0;
    c0 = c1;
    c1 = c2;
    c2 = 0;
  }
  r[11] = c0;
}

// Montgomery reduction of a 768-bit r < p*2^384: r/2^384 mod p, fully
// reduced. The low half is folded by six rounds of m*p; the high half is
// added at the end (the sum stays below 2p).
inline void redc_wide_portable(std::uint64_t out[6], const std::uint64_t r[12]) {
  std::uint64_t t0 = r[0], t1 = r[1], t2 = r[2], t3 = r[3], t4 = r[4], t5 = r[5];
#pragma GCC unroll 6
  for (int i = 0; i < 6; ++i) {
    const std::uint64_t m = t0 * kModulusInv;
    const u128 p0 = static_cast<u128>(m) * kModulus[0], p1 = static_cast<u128>(m) * kModulus[1];
    const u128 p2 = static_cast<u128>(m) * kModulus[2], p3 = static_cast<u128>(m) * kModulus[3];
    const u128 p4 = static_cast<u128>(m) * kModulus[4], p5 = static_cast<u128>(m) * kModulus[5];
    unsigned char c = 0;
    t0 = adc(t0, static_cast<std::uint64_t>(p0), c);  // becomes zero
    t1 = adc(t1, static_cast<std::uint64_t>(p1), c);
    t2 = adc(t2, static_cast<std::uint64_t>(p2), c);
    t3 = adc(t3, static_cast<std::uint64_t>(p3), c);
    t4 = adc(t4, static_cast<std::uint64_t>(p4), c);
    t5 = adc(t5, static_cast<std::uint64_t>(p5), c);
    const std::uint64_t t6 = c;
    c = 0;
    t0 = adc(t1, static_cast<std::uint64_t>(p0 >> 64), c);
    t1 = adc(t2, static_cast<std::uint64_t>(p1 >> 64), c);
    t2 = adc(t3, static_cast<std::uint64_t>(p2 >> 64), c);
    t3 = adc(t4, static_cast<std::uint64_t>(p3 >> 64), c);
    t4 = adc(t5, static_cast<std::uint64_t>(p4 >> 64), c);
    t5 = adc(t6, static_cast<std::uint64_t>(p5 >> 64), c);
  }
  unsigned char c = 0;
  t0 = adc(t0, r[6], c);
  t1 = adc(t1, r[7], c);
  t2 = adc(t2, r[8], c);
  t3 = adc(t3, r[9], c);
  t4 = adc(t4, r[10], c);
  t5 = adc(t5, r[11], c);
  reduce_once_to(out, t0, t1, t2, t3, t4, t5);
}

#if QZ_BLS12_381_MULX
#include "qz_bls12_381/detail/mulx.inc"

// Whether the assembly kernels run: decided once at start-up from the
// processor's features. The environment variable QZ_BLS12_381_ARITH set to
// "portable" forces the portable kernels, and "mulx" the assembly (for
// checking tools such as valgrind that hide the processor's ADX flag while
// running its instructions). Which kernel runs depends on the machine only,
// never on the data.
bool detect_mulx();
inline bool use_mulx = detect_mulx();
#endif

inline void mont_mul(std::uint64_t out[6], const std::uint64_t a[6], const std::uint64_t b[6]) {
#if QZ_BLS12_381_MULX
  if (use_mulx) return mont_mul_mulx(out, a, b);
#endif
  mont_mul_portable(out, a, b);
}
inline void mul_wide(std::uint64_t r[12], const std::uint64_t a[6], const std::uint64_t b[6]) {
#if QZ_BLS12_381_MULX
  if (use_mulx) return mul_wide_mulx(r, a, b);
#endif
  mul_wide_portable(r, a, b);
}
inline void redc_wide(std::uint64_t out[6], const std::uint64_t r[12]) {
#if QZ_BLS12_381_MULX
  if (use_mulx) return redc_wide_mulx(out, r);
#endif
  redc_wide_portable(out, r);
}

// Sum without reduction: below 2p for reduced inputs; only a product may
// consume it.
inline Fp add_unreduced(const Fp& a, const Fp& b) {
  Fp r;
  unsigned char c = 0;
  for (int i = 0; i < 6; ++i) r.l[i] = adc(a.l[i], b.l[i], c);
  return r;
}

// All-ones mask when the limbs are all zero, else zero.
inline std::uint64_t zero_mask(const Fp& a) {
  std::uint64_t acc = 0;
  for (int i = 0; i < 6; ++i) acc |= a.l[i];
  return ((acc | (0 - acc)) >> 63) - 1;
}
}  // namespace detail

inline Fp Fp::one() { return detail::kFpOne; }

inline Fp operator+(const Fp& a, const Fp& b) {
  unsigned char c = 0;
  const std::uint64_t t0 = detail::adc(a.l[0], b.l[0], c);
  const std::uint64_t t1 = detail::adc(a.l[1], b.l[1], c);
  const std::uint64_t t2 = detail::adc(a.l[2], b.l[2], c);
  const std::uint64_t t3 = detail::adc(a.l[3], b.l[3], c);
  const std::uint64_t t4 = detail::adc(a.l[4], b.l[4], c);
  const std::uint64_t t5 = detail::adc(a.l[5], b.l[5], c);
  Fp r;
  detail::reduce_once_to(r.l, t0, t1, t2, t3, t4, t5);
  return r;
}
inline Fp operator-(const Fp& a, const Fp& b) {
  Fp r;
  unsigned char br = 0;
  for (int i = 0; i < 6; ++i) r.l[i] = detail::sbb(a.l[i], b.l[i], br);
  const std::uint64_t mask = 0 - static_cast<std::uint64_t>(br);
  unsigned char c = 0;
  for (int i = 0; i < 6; ++i) r.l[i] = detail::adc(r.l[i], detail::kModulus[i] & mask, c);
  return r;
}
inline Fp operator-(const Fp& a) {
  Fp r;
  unsigned char br = 0;
  for (int i = 0; i < 6; ++i) r.l[i] = detail::sbb(detail::kModulus[i], a.l[i], br);
  const std::uint64_t keep = ~detail::zero_mask(a);
  for (int i = 0; i < 6; ++i) r.l[i] &= keep;
  return r;
}
inline Fp operator*(const Fp& a, const Fp& b) {
  Fp r;
  detail::mont_mul(r.l, a.l, b.l);
  return r;
}
inline Fp& operator+=(Fp& a, const Fp& b) { return a = a + b; }
inline Fp& operator-=(Fp& a, const Fp& b) { return a = a - b; }
inline Fp& operator*=(Fp& a, const Fp& b) { return a = a * b; }
inline Fp Fp::square() const { return *this * *this; }
inline bool Fp::is_zero() const { return detail::zero_mask(*this) != 0; }
// Constant-time comparison.
inline bool operator==(const Fp& a, const Fp& b) {
  std::uint64_t acc = 0;
  for (int i = 0; i < 6; ++i) acc |= a.l[i] ^ b.l[i];
  return acc == 0;
}
// Constant-time choice: mask all ones picks b, zero picks a.
inline Fp select(const Fp& a, const Fp& b, std::uint64_t mask) {
  Fp r;
  for (int i = 0; i < 6; ++i) r.l[i] = (a.l[i] & ~mask) | (b.l[i] & mask);
  return r;
}
// a / 2
inline Fp halve(const Fp& a) {
  const std::uint64_t odd = 0 - (a.l[0] & 1);
  Fp t;
  unsigned char c = 0;
  for (int i = 0; i < 6; ++i) t.l[i] = detail::adc(a.l[i], detail::kModulus[i] & odd, c);
  for (int i = 0; i < 5; ++i) t.l[i] = (t.l[i] >> 1) | (t.l[i + 1] << 63);
  t.l[5] >>= 1;
  return t;
}

// ---- Fp2 ----
inline Fp2 operator+(const Fp2& a, const Fp2& b) { return Fp2{a.c0 + b.c0, a.c1 + b.c1}; }
inline Fp2 operator-(const Fp2& a, const Fp2& b) { return Fp2{a.c0 - b.c0, a.c1 - b.c1}; }
inline Fp2 operator-(const Fp2& a) { return Fp2{-a.c0, -a.c1}; }
inline Fp2 operator*(const Fp2& a, const Fp2& b) {
  // Karatsuba with lazy reduction: three 768-bit products, combined before
  // two Montgomery reductions.
  //   c0 = a0 b0 - a1 b1       (plus p*2^384 when negative: in [0, p 2^384))
  //   c1 = (a0 + a1)(b0 + b1) - a0 b0 - a1 b1 = a0 b1 + a1 b0 < 2p^2
  using detail::adc;
  using detail::sbb;
  std::uint64_t t0[12], t1[12], s[12];
  detail::mul_wide(t0, a.c0.l, b.c0.l);
  detail::mul_wide(t1, a.c1.l, b.c1.l);
  const Fp sa = detail::add_unreduced(a.c0, a.c1);
  const Fp sb = detail::add_unreduced(b.c0, b.c1);
  detail::mul_wide(s, sa.l, sb.l);
  unsigned char br = 0;
  for (int i = 0; i < 12; ++i) s[i] = sbb(s[i], t0[i], br);
  br = 0;
  for (int i = 0; i < 12; ++i) s[i] = sbb(s[i], t1[i], br);
  br = 0;
  for (int i = 0; i < 12; ++i) t0[i] = sbb(t0[i], t1[i], br);
  const std::uint64_t neg = 0 - static_cast<std::uint64_t>(br);
  unsigned char c = 0;
  for (int i = 0; i < 6; ++i) t0[6 + i] = adc(t0[6 + i], detail::kModulus[i] & neg, c);
  Fp2 r;
  detail::redc_wide(r.c0.l, t0);
  detail::redc_wide(r.c1.l, s);
  return r;
}
inline Fp2 operator*(const Fp2& a, const Fp& b) { return Fp2{a.c0 * b, a.c1 * b}; }
inline Fp2& operator+=(Fp2& a, const Fp2& b) { return a = a + b; }
inline Fp2& operator-=(Fp2& a, const Fp2& b) { return a = a - b; }
inline Fp2& operator*=(Fp2& a, const Fp2& b) { return a = a * b; }
inline Fp2 Fp2::square() const {
  // (c0 + c1)(c0 - c1) + 2 c0 c1 u
  const Fp t = detail::add_unreduced(c0, c1) * (c0 - c1);
  return Fp2{t, detail::add_unreduced(c0, c0) * c1};
}
inline Fp2 Fp2::conjugate() const { return Fp2{c0, -c1}; }
inline Fp2 Fp2::mul_by_nonresidue() const { return Fp2{c0 - c1, c0 + c1}; }
inline bool Fp2::is_zero() const { return (detail::zero_mask(c0) & detail::zero_mask(c1)) != 0; }
inline bool operator==(const Fp2& a, const Fp2& b) {
  std::uint64_t acc = 0;
  for (int i = 0; i < 6; ++i) acc |= (a.c0.l[i] ^ b.c0.l[i]) | (a.c1.l[i] ^ b.c1.l[i]);
  return acc == 0;
}
inline Fp2 select(const Fp2& a, const Fp2& b, std::uint64_t mask) {
  return Fp2{select(a.c0, b.c0, mask), select(a.c1, b.c1, mask)};
}
inline Fp2 halve(const Fp2& a) { return Fp2{halve(a.c0), halve(a.c1)}; }

// ---- Fp6 / Fp12 (out of line) ----
Fp6 operator+(const Fp6& a, const Fp6& b);
Fp6 operator-(const Fp6& a, const Fp6& b);
Fp6 operator-(const Fp6& a);
Fp6 operator*(const Fp6& a, const Fp6& b);
bool operator==(const Fp6& a, const Fp6& b);
Fp12 operator*(const Fp12& a, const Fp12& b);
bool operator==(const Fp12& a, const Fp12& b);
Fp12 select(const Fp12& a, const Fp12& b, std::uint64_t mask);

}  // namespace qz_bls12_381
