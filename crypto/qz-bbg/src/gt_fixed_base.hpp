#pragma once
// Exponentiation of one fixed GT value by secret scalars.
//
// The scalar is split into four digits below |x| (k = d0 + d1|x| + d2|x|^2 +
// d3|x|^3, |x| the curve parameter), and base^d_i comes from a table of
// base^(j * 16^w) for every 4-bit window w of a 64-bit digit, so one power
// costs 64 multiplications and three Frobenius maps, with no squaring:
// t^(|x|) = conj(frob(t)), t^(|x|^2) = frob^2(t), t^(|x|^3) = conj(frob^3(t))
// on GT, because p = x mod r. Each table entry is picked by a masked scan of
// all sixteen entries of its window, so no address depends on the scalar.
#include <array>

#include "qz_bls12_381/pairing.hpp"

namespace qz_bbg::detail {

class GtFixedBase {
 public:
  explicit GtFixedBase(const qz_bls12_381::GT& base);
  qz_bls12_381::GT pow(const qz_bls12_381::Scalar& k) const;

 private:
  std::array<std::array<qz_bls12_381::Fp12, 16>, 16> table_;  // [w][j] = base^(j * 16^w)
};

}  // namespace qz_bbg::detail
