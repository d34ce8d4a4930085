#pragma once
// The groups G1 (on E: y^2 = x^3 + 4 over Fp) and G2 (on the twist
// E': y^2 = x^3 + 4(u + 1) over Fp2), in homogeneous projective coordinates
// (X : Y : Z) with x = X/Z, y = Y/Z and (0 : 1 : 0) the point at infinity.
//
// Addition and doubling use the complete formulas of Renes, Costello and
// Batina (2016): they are exception-free on both curves (neither has a point
// of order two), so the point at infinity needs no special case anywhere.
//
// Compressed encodings (the format shared by BLS12-381 implementations):
// the x coordinate big-endian (for G2: c1 then c0), and in the first byte
// 0x80 = compressed (always set), 0x40 = point at infinity (then every other
// bit is zero), 0x20 = y is the lexicographically larger root.
#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "qz_bls12_381/fields.hpp"
#include "qz_bls12_381/scalar.hpp"

namespace qz_bls12_381 {

struct G1Affine {
  Fp x, y;
  bool infinity;
};

struct G2Affine {
  Fp2 x, y;
  bool infinity;
};

class G1 {
 public:
  Fp x, y, z;

  static G1 identity();
  static G1 generator();
  // No check: the caller vouches for the point (see is_on_curve and
  // is_torsion_free).
  static G1 from_affine(const G1Affine& a);
  G1Affine to_affine() const;

  bool is_identity() const;
  bool is_on_curve() const;
  // In the subgroup of order r (meaningful for points on the curve).
  bool is_torsion_free() const;

  G1 dbl() const;
  G1 operator-() const;
  friend G1 operator+(const G1& a, const G1& b);
  friend G1 operator-(const G1& a, const G1& b);
  friend bool operator==(const G1& a, const G1& b);
  // Constant time in the scalar. The point itself is treated as public:
  // it must lie in G1.
  G1 mul(const Scalar& k) const;
  // The same product, faster, in time that depends on the scalar: for
  // public scalars only (identity hashes, verification). No branch or
  // address depends on the point's coordinates.
  G1 mul_public(const Scalar& k) const;

  std::array<std::uint8_t, 48> to_compressed() const;
  // Refuses anything but a canonical encoding of a point of G1.
  static std::optional<G1> from_compressed(std::span<const std::uint8_t, 48> in);
};

class G2 {
 public:
  Fp2 x, y, z;

  static G2 identity();
  static G2 generator();
  static G2 from_affine(const G2Affine& a);
  G2Affine to_affine() const;
  // The generator times a random non-zero scalar: uniform over G2 minus
  // the point at infinity.
  static G2 random();

  bool is_identity() const;
  bool is_on_curve() const;
  bool is_torsion_free() const;

  G2 dbl() const;
  G2 operator-() const;
  friend G2 operator+(const G2& a, const G2& b);
  friend G2 operator-(const G2& a, const G2& b);
  friend bool operator==(const G2& a, const G2& b);
  G2 mul(const Scalar& k) const;  // constant time in the scalar; point in G2
  G2 mul_public(const Scalar& k) const;  // variable time in the scalar, as G1's

  std::array<std::uint8_t, 96> to_compressed() const;
  static std::optional<G2> from_compressed(std::span<const std::uint8_t, 96> in);
};

}  // namespace qz_bls12_381
