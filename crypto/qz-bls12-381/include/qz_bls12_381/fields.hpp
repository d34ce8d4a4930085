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
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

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

inline std::uint64_t addc(std::uint64_t a, std::uint64_t b, std::uint64_t& carry) {
  u128 t = static_cast<u128>(a) + b + carry;
  carry = static_cast<std::uint64_t>(t >> 64);
  return static_cast<std::uint64_t>(t);
}
inline std::uint64_t subb(std::uint64_t a, std::uint64_t b, std::uint64_t& borrow) {
  u128 t = static_cast<u128>(a) - b - borrow;
  borrow = static_cast<std::uint64_t>(t >> 64) & 1;
  return static_cast<std::uint64_t>(t);
}

// a < 2p -> a mod p, without branching on a.
inline void reduce_once(std::uint64_t a[6]) {
  std::uint64_t t[6];
  std::uint64_t br = 0;
  for (int i = 0; i < 6; ++i) t[i] = subb(a[i], kModulus[i], br);
  const std::uint64_t keep = 0 - br;  // all ones when a < p
  for (int i = 0; i < 6; ++i) a[i] = (a[i] & keep) | (t[i] & ~keep);
}

// Montgomery product a*b/2^384 mod p for a, b < 2p (coarsely integrated
// operand scanning; the top limb of p leaves room for the running carry).
inline void mont_mul(std::uint64_t out[6], const std::uint64_t a[6], const std::uint64_t b[6]) {
  std::uint64_t t[6] = {0, 0, 0, 0, 0, 0};
#pragma GCC unroll 6
  for (int i = 0; i < 6; ++i) {
    std::uint64_t carry = 0;
#pragma GCC unroll 6
    for (int j = 0; j < 6; ++j) {
      u128 acc = static_cast<u128>(a[j]) * b[i] + t[j] + carry;
      t[j] = static_cast<std::uint64_t>(acc);
      carry = static_cast<std::uint64_t>(acc >> 64);
    }
    const std::uint64_t hi = carry;
    const std::uint64_t m = t[0] * kModulusInv;
    u128 acc = static_cast<u128>(m) * kModulus[0] + t[0];
    carry = static_cast<std::uint64_t>(acc >> 64);
#pragma GCC unroll 6
    for (int j = 1; j < 6; ++j) {
      acc = static_cast<u128>(m) * kModulus[j] + t[j] + carry;
      t[j - 1] = static_cast<std::uint64_t>(acc);
      carry = static_cast<std::uint64_t>(acc >> 64);
    }
    t[5] = hi + carry;
  }
  reduce_once(t);
  for (int i = 0; i < 6; ++i) out[i] = t[i];
}

// Sum without reduction: below 2p for reduced inputs; only a product may
// consume it.
inline Fp add_unreduced(const Fp& a, const Fp& b) {
  Fp r;
  std::uint64_t c = 0;
  for (int i = 0; i < 6; ++i) r.l[i] = addc(a.l[i], b.l[i], c);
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
  Fp r = detail::add_unreduced(a, b);
  detail::reduce_once(r.l);
  return r;
}
inline Fp operator-(const Fp& a, const Fp& b) {
  Fp r;
  std::uint64_t br = 0;
  for (int i = 0; i < 6; ++i) r.l[i] = detail::subb(a.l[i], b.l[i], br);
  const std::uint64_t mask = 0 - br;
  std::uint64_t c = 0;
  for (int i = 0; i < 6; ++i) r.l[i] = detail::addc(r.l[i], detail::kModulus[i] & mask, c);
  return r;
}
inline Fp operator-(const Fp& a) {
  Fp r;
  std::uint64_t br = 0;
  for (int i = 0; i < 6; ++i) r.l[i] = detail::subb(detail::kModulus[i], a.l[i], br);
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
  std::uint64_t c = 0;
  for (int i = 0; i < 6; ++i) t.l[i] = detail::addc(a.l[i], detail::kModulus[i] & odd, c);
  for (int i = 0; i < 5; ++i) t.l[i] = (t.l[i] >> 1) | (t.l[i + 1] << 63);
  t.l[5] >>= 1;
  return t;
}

// ---- Fp2 ----
inline Fp2 operator+(const Fp2& a, const Fp2& b) { return Fp2{a.c0 + b.c0, a.c1 + b.c1}; }
inline Fp2 operator-(const Fp2& a, const Fp2& b) { return Fp2{a.c0 - b.c0, a.c1 - b.c1}; }
inline Fp2 operator-(const Fp2& a) { return Fp2{-a.c0, -a.c1}; }
inline Fp2 operator*(const Fp2& a, const Fp2& b) {
  // Karatsuba: three products, the cross sum fed unreduced.
  const Fp t0 = a.c0 * b.c0;
  const Fp t1 = a.c1 * b.c1;
  const Fp s = detail::add_unreduced(a.c0, a.c1) * detail::add_unreduced(b.c0, b.c1);
  return Fp2{t0 - t1, s - t0 - t1};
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
