#pragma once
// The optimal ate pairing e: G1 x G2 -> GT, with GT the order-r subgroup
// of Fp12*, and the final exponentiation to exactly (p^12 - 1)/r.
#include <array>
#include <cstdint>
#include <span>
#include <utility>

#include "qz_bls12_381/curve.hpp"
#include "qz_bls12_381/fields.hpp"
#include "qz_bls12_381/scalar.hpp"

namespace qz_bls12_381 {

class GT {
 public:
  Fp12 value;

  static GT identity() { return GT{Fp12::one()}; }
  bool is_identity() const { return value.is_one(); }
  friend GT operator*(const GT& a, const GT& b) { return GT{a.value * b.value}; }
  friend bool operator==(const GT& a, const GT& b) { return a.value == b.value; }
  // Inversion is conjugation on the cyclotomic subgroup.
  GT inverse() const { return GT{value.conjugate()}; }
  // Constant time in the scalar.
  GT pow(const Scalar& k) const;

  // The twelve base-field coefficients in the order c0.c0.c0, c0.c0.c1,
  // c0.c1.c0, ..., c1.c2.c1 (Fp12 part, Fp6 part, Fp2 part).
  std::array<Fp, 12> coefficients() const;
  // Those coefficients as 48-byte big-endian integers, 576 bytes.
  std::array<std::uint8_t, 576> to_bytes() const;
};

GT pairing(const G1& p, const G2& q);
// The product of e(p_i, q_i): one Miller loop per pair, sharing the
// squarings, and a single final exponentiation.
GT multi_pairing(std::span<const std::pair<G1, G2>> terms);

}  // namespace qz_bls12_381
