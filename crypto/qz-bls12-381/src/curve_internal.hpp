#pragma once
// Point arithmetic shared by G1 and G2 (and the scalar multiplications),
// written once over the coordinate field.
#include <cstdint>
#include <type_traits>

#include "qz_bls12_381/curve.hpp"
#include "qz_bls12_381/fields.hpp"
#include "qz_bls12_381/scalar.hpp"

namespace qz_bls12_381::internal {

// |x| for the curve parameter x = -0xd201000000010000.
inline constexpr std::uint64_t kXAbs = 0xd201000000010000ULL;

// Multiplication by 3b: 12 on E, 12(u + 1) on the twist.
inline Fp mul_b3(const Fp& a) {
  Fp t = a + a;
  t = t + a;
  t = t + t;
  return t + t;
}
inline Fp2 mul_b3(const Fp2& a) { return Fp2{mul_b3(a.c0), mul_b3(a.c1)}.mul_by_nonresidue(); }

template <class F>
F curve_b();
template <>
inline Fp curve_b<Fp>() {
  return Fp::from_u64(4);
}
template <>
inline Fp2 curve_b<Fp2>() {
  return Fp2{Fp::from_u64(4), Fp::from_u64(4)};
}

template <class Pt>
using FieldOf = std::remove_cvref_t<decltype(Pt::x)>;

// Complete addition, a = 0 (Renes-Costello-Batina, algorithm 7).
template <class Pt>
Pt point_add(const Pt& p, const Pt& q) {
  using F = FieldOf<Pt>;
  F t0 = p.x * q.x;
  F t1 = p.y * q.y;
  F t2 = p.z * q.z;
  F t3 = (p.x + p.y) * (q.x + q.y);
  F t4 = t0 + t1;
  t3 = t3 - t4;
  t4 = (p.y + p.z) * (q.y + q.z);
  F x3 = t1 + t2;
  t4 = t4 - x3;
  x3 = (p.x + p.z) * (q.x + q.z);
  F y3 = t0 + t2;
  y3 = x3 - y3;
  x3 = t0 + t0;
  t0 = x3 + t0;
  t2 = mul_b3(t2);
  F z3 = t1 + t2;
  t1 = t1 - t2;
  y3 = mul_b3(y3);
  x3 = t4 * y3;
  t2 = t3 * t1;
  x3 = t2 - x3;
  y3 = y3 * t0;
  t1 = t1 * z3;
  y3 = t1 + y3;
  t0 = t0 * t3;
  z3 = z3 * t4;
  z3 = z3 + t0;
  return Pt{x3, y3, z3};
}

// Complete doubling, a = 0 (Renes-Costello-Batina, algorithm 9).
template <class Pt>
Pt point_dbl(const Pt& p) {
  using F = FieldOf<Pt>;
  F t0 = p.y.square();
  F z3 = t0 + t0;
  z3 = z3 + z3;
  z3 = z3 + z3;
  F t1 = p.y * p.z;
  F t2 = p.z.square();
  t2 = mul_b3(t2);
  F x3 = t2 * z3;
  F y3 = t0 + t2;
  z3 = t1 * z3;
  t1 = t2 + t2;
  t2 = t1 + t2;
  t0 = t0 - t2;
  y3 = t0 * y3;
  y3 = x3 + y3;
  t1 = p.x * p.y;
  x3 = t0 * t1;
  x3 = x3 + x3;
  return Pt{x3, y3, z3};
}

template <class Pt>
bool point_eq(const Pt& a, const Pt& b) {
  return static_cast<int>(a.x * b.z == b.x * a.z) & static_cast<int>(a.y * b.z == b.y * a.z);
}

template <class Pt>
bool on_curve(const Pt& p) {
  using F = FieldOf<Pt>;
  // Y^2 Z = X^3 + b Z^3
  const F z2 = p.z.square();
  return p.y.square() * p.z == p.x.square() * p.x + curve_b<F>() * z2 * p.z;
}

template <class Aff, class Pt>
Aff affine_of(const Pt& p) {
  using F = FieldOf<Pt>;
  if (p.z.is_zero()) return Aff{F::zero(), F::zero(), true};
  const F zi = p.z.inverse();  // Fermat: constant time
  return Aff{p.x * zi, p.y * zi, false};
}

template <class Pt>
Pt select_point(const Pt& a, const Pt& b, std::uint64_t mask) {
  return Pt{select(a.x, b.x, mask), select(a.y, b.y, mask), select(a.z, b.z, mask)};
}

// All-ones when a == b, computed without a comparison instruction.
inline std::uint64_t eq_mask(std::uint64_t a, std::uint64_t b) {
  const std::uint64_t d = a ^ b;
  return ((d | (0 - d)) >> 63) - 1;
}

// [|x|] P, variable time (the multiplier is a public constant).
template <class Pt>
Pt mul_by_xabs(const Pt& p) {
  Pt acc = p;
  for (int b = 62; b >= 0; --b) {
    acc = point_dbl(acc);
    if ((kXAbs >> b) & 1) acc = point_add(acc, p);
  }
  return acc;
}

// psi = untwist, Frobenius, twist: (x, y) -> (conj(x) cx, conj(y) cy).
inline G2 psi(const G2& p) {
  return G2{p.x.conjugate() * detail::kPsiX, p.y.conjugate() * detail::kPsiY, p.z.conjugate()};
}

G1 g1_mul(const G1& p, const Scalar& k);
G2 g2_mul(const G2& p, const Scalar& k);
// Variable time in the scalar (public scalars only).
G1 g1_mul_public(const G1& p, const Scalar& k);
G2 g2_mul_public(const G2& p, const Scalar& k);
// g^k for g in GT (the cyclotomic subgroup of order r).
Fp12 gt_pow(const Fp12& g, const Scalar& k);

}  // namespace qz_bls12_381::internal
