#include "qz_bls12_381/pairing.hpp"

#include <vector>

#include "curve_internal.hpp"

namespace qz_bls12_381 {

namespace {

using internal::kXAbs;

// One pairing term during the Miller loop. Neither point is made affine
// (that would cost a field inversion each): P = (Xp : Yp : Zp) and
// Q = (Xq : Yq : Zq) stay projective, and every line is scaled by Zp and by
// a power of Zq. Those factors lie in Fp and Fp2, and the final
// exponentiation sends every element of Fp2* to one (p^2 - 1 divides
// (p^12 - 1)/r), so the pairing value is unchanged.
struct Term {
  Fp xp, neg_yp, zp;   // P, with the negations the formulas use
  Fp2 zq_neg_xp, zq_yp;  // -Xp Zq and Yp Zq, for the addition lines
  Fp2 xq, yq, zq;
  Fp2 tx, ty, tz;      // the running point T
};

// T <- 2T; returns the tangent line at T evaluated at P, in the sparse
// form a + b v + c v w. With the M-type twist, a point (x', y') of E'
// corresponds to (x'/w^2, y'/w^3) on E; the line is scaled by w^3 and by
// factors from Fp2, all of which the final exponentiation removes.
void double_step(Term& t, Fp2& a, Fp2& b, Fp2& c) {
  const Fp2 xy = t.tx * t.ty;
  const Fp2 yy = t.ty.square();
  const Fp2 zz = t.tz.square();
  const Fp2 e = internal::mul_b3(zz);  // 3 b' Z^2
  const Fp2 f = e + e + e;
  const Fp2 g = halve(yy + f);
  const Fp2 h = (t.ty + t.tz).square() - (yy + zz);  // 2 Y Z
  const Fp2 xx = t.tx.square();
  a = (e - yy) * t.zp;
  b = (xx + xx + xx) * t.xp;
  c = h * t.neg_yp;
  const Fp2 e2 = e.square();
  t.tx = halve(xy) * (yy - f);
  t.ty = g.square() - (e2 + e2 + e2);
  t.tz = yy * h;
}

// T <- T + Q (both projective); returns the line through T and Q evaluated
// at P. With theta = Y Zq - Yq Z and lambda = X Zq - Xq Z (Zq times their
// affine-Q values), the line is Zq^2 Zp times the affine one.
void add_step(Term& t, Fp2& a, Fp2& b, Fp2& c) {
  const Fp2 x_zq = t.tx * t.zq;
  const Fp2 y_zq = t.ty * t.zq;
  const Fp2 z_zq = t.tz * t.zq;
  const Fp2 theta = y_zq - t.yq * t.tz;
  const Fp2 lambda = x_zq - t.xq * t.tz;
  const Fp2 cc = theta.square();
  const Fp2 dd = lambda.square();
  const Fp2 ee = lambda * dd;
  const Fp2 ff = z_zq * cc;
  const Fp2 gg = x_zq * dd;
  const Fp2 hh = ee + ff - (gg + gg);
  a = (theta * t.xq - lambda * t.yq) * t.zp;
  b = theta * t.zq_neg_xp;
  c = lambda * t.zq_yp;
  t.tx = lambda * hh;
  t.ty = theta * (gg - hh) - y_zq * ee;
  t.tz = z_zq * ee;
}

// f_{|x|,Q}(P) for every term, conjugated because x < 0.
Fp12 miller_loop(std::vector<Term>& terms) {
  Fp12 f = Fp12::one();
  Fp2 a, b, c;
  for (int bit = 62; bit >= 0; --bit) {
    if (bit != 62) f = f.square();
    for (auto& t : terms) {
      double_step(t, a, b, c);
      f = f.mul_by_line(a, b, c);
    }
    if ((kXAbs >> bit) & 1) {
      for (auto& t : terms) {
        add_step(t, a, b, c);
        f = f.mul_by_line(a, b, c);
      }
    }
  }
  return f.conjugate();
}

Fp12 pow_x(const Fp12& g) {  // g^x for the negative curve parameter x
  static constexpr std::uint64_t kExp[1] = {kXAbs};
  return g.cyclotomic_pow(kExp).conjugate();
}

Fp12 final_exponentiation(const Fp12& f) {
  // Easy part: f^((p^6 - 1)(p^2 + 1)) lands in the cyclotomic subgroup.
  Fp12 g = f.conjugate() * f.inverse();
  g = g.frobenius(2) * g;
  // Hard part. For BLS12 curves 3 (p^4 - p^2 + 1)/r equals
  //   (x - 1)^2 (x + p)(x^2 + p^2 - 1) + 3,
  // and this computes that power: the value every BLS12-381 library
  // publishes as e(G1, G2) (first coefficient 0x1250ebd8...), which is the
  // cube of f^((p^12 - 1)/r). Cubing is an automorphism of GT (3 does not
  // divide r), so bilinearity and non-degeneracy are unaffected; what the
  // choice fixes is the byte form that key derivation consumes.
  const Fp12 t = pow_x(g) * g.conjugate();                          // g^(x - 1)
  const Fp12 a = pow_x(t) * t.conjugate();                          // g^((x - 1)^2)
  const Fp12 b = pow_x(a) * a.frobenius(1);                         // a^(x + p)
  const Fp12 e = pow_x(pow_x(b)) * b.frobenius(2) * b.conjugate();  // b^(x^2 + p^2 - 1)
  return e * g.cyclotomic_square() * g;
}

GT pair_terms(std::span<const std::pair<G1, G2>> in) {
  std::vector<Term> terms;
  terms.reserve(in.size());
  for (const auto& [p, q] : in) {
    if (p.is_identity() || q.is_identity()) continue;  // e(O, Q) = e(P, O) = 1
    terms.push_back(Term{p.x, -p.y, p.z, q.z * (-p.x), q.z * p.y, q.x, q.y, q.z, q.x, q.y, q.z});
  }
  if (terms.empty()) return GT::identity();
  return GT{final_exponentiation(miller_loop(terms))};
}

}  // namespace

GT pairing(const G1& p, const G2& q) {
  const std::pair<G1, G2> t[1] = {{p, q}};
  return pair_terms(t);
}

GT multi_pairing(std::span<const std::pair<G1, G2>> terms) { return pair_terms(terms); }

std::array<Fp, 12> GT::coefficients() const {
  const Fp6* halves[2] = {&value.c0, &value.c1};
  std::array<Fp, 12> out;
  std::size_t i = 0;
  for (const Fp6* h : halves)
    for (const Fp2* c : {&h->c0, &h->c1, &h->c2}) {
      out[i++] = c->c0;
      out[i++] = c->c1;
    }
  return out;
}

std::array<std::uint8_t, 576> GT::to_bytes() const {
  std::array<std::uint8_t, 576> out;
  const auto cs = coefficients();
  for (std::size_t i = 0; i < 12; ++i) cs[i].to_bytes(std::span<std::uint8_t, 48>(out.data() + 48 * i, 48));
  return out;
}

GT GT::pow(const Scalar& k) const { return GT{internal::gt_pow(value, k)}; }

}  // namespace qz_bls12_381
