// Constant-time scalar multiplication in G1, G2 and GT.
//
// The scalar is split with the curve's endomorphisms into short digits
// (below), and the digits are consumed by a fixed 4-bit window: every window
// does the same doublings and one addition per digit, the table entry is
// picked by scanning the whole table with masks, and the addition formulas
// are complete. Neither the sequence of operations nor any memory address
// depends on the scalar.
//
// Splitting: k < r < |x|^4, so k = d0 + d1 |x| + d2 |x|^2 + d3 |x|^3 with
// digits below |x| < 2^64, found by constant-time long division.
//  - G2: psi acts as [x] = -[|x|], so [|x|^i]Q = (-psi)^i(Q): four 64-bit
//    digits over Q, -psi(Q), psi^2(Q), -psi^3(Q).
//  - GT: the p-power Frobenius acts as g -> g^x the same way.
//  - G1: (x, y) -> (beta x, y) acts as [-x^2], so with
//    k = (d0 + d1 |x|) + (d2 + d3 |x|) |x|^2 two 128-bit digits over P and
//    -phi(P).
//
// Public scalars (g1_mul_public, g2_mul_public) take the same split but a
// signed sliding window (width-5 NAF) over odd multiples, adding only for
// the non-zero digits: the sequence of operations follows the scalar, never
// the point, whose coordinates only ever pass through the same complete
// formulas.
#include "curve_internal.hpp"
#include "qz_base/secret.hpp"
#include "qz_bls12_381/pairing.hpp"

#include <algorithm>

namespace qz_bls12_381::internal {

namespace {

using Digits = std::array<std::array<std::uint64_t, 2>, 4>;  // up to 4 digits of up to 128 bits

// q = n / |x|, returns n mod |x|; one bit per step, the same steps for
// every n.
std::uint64_t divmod_xabs(std::array<std::uint64_t, 4>& n) {
  unsigned __int128 rem = 0;
  std::array<std::uint64_t, 4> q{0, 0, 0, 0};
  for (int bit = 255; bit >= 0; --bit) {
    const std::size_t li = static_cast<std::size_t>(bit / 64);
    rem = (rem << 1) | ((n[li] >> (bit % 64)) & 1);
    const unsigned __int128 t = rem - kXAbs;
    const std::uint64_t borrow = static_cast<std::uint64_t>(t >> 127);  // rem < |x|
    const unsigned __int128 keep = static_cast<unsigned __int128>(0) - borrow;
    rem = (rem & keep) | (t & ~keep);
    q[li] |= (1 - borrow) << (bit % 64);
  }
  n = q;
  return static_cast<std::uint64_t>(rem);
}

// The four base-|x| digits of k.
void split4(const Scalar& k, std::uint64_t d[4]) {
  std::array<std::uint64_t, 4> n = k.limbs();
  for (int i = 0; i < 3; ++i) d[i] = divmod_xabs(n);
  d[3] = n[0];
  qz_base::secure_wipe(n.data(), sizeof(n));
}

std::uint64_t window(const std::array<std::uint64_t, 2>& digit, int w) {
  return (digit[static_cast<std::size_t>(w / 16)] >> ((w % 16) * 4)) & 15;
}

template <class Pt>
Pt lookup(const Pt (&table)[16], std::uint64_t digit) {
  Pt r = table[0];
  for (std::uint64_t i = 1; i < 16; ++i) r = select_point(r, table[i], eq_mask(i, digit));
  return r;
}

// sum_i [digits[i]] bases_i, where tables[i][j] = [j] bases_i; `windows`
// 4-bit windows per digit.
template <class Pt, int D>
Pt multi_window(const Pt (&tables)[D][16], const Digits& digits, int windows) {
  Pt acc = tables[0][0];  // the identity
  for (int w = windows - 1; w >= 0; --w) {
    if (w != windows - 1)
      for (int j = 0; j < 4; ++j) acc = point_dbl(acc);
    for (int i = 0; i < D; ++i) acc = point_add(acc, lookup(tables[i], window(digits[static_cast<std::size_t>(i)], w)));
  }
  return acc;
}

template <class Pt>
void fill_table(Pt (&table)[16], const Pt& base, const Pt& identity) {
  table[0] = identity;
  table[1] = base;
  for (int i = 2; i < 16; ++i) table[i] = (i % 2 == 0) ? point_dbl(table[i / 2]) : point_add(table[i - 1], base);
}

// Rows 1.. of a table from row 0 (multiples of the base), through the
// endomorphisms that act as powers of |x|: in G1, -phi([j]P) = [x^2][j]P;
// in G2, (-psi)^i([j]Q) = [|x|^i][j]Q.
template <std::size_t N>
void endomorphism_rows(G1 (&t)[2][N]) {
  for (std::size_t j = 0; j < N; ++j) t[1][j] = G1{t[0][j].x * detail::kBeta, -t[0][j].y, t[0][j].z};
}
template <std::size_t N>
void endomorphism_rows(G2 (&t)[4][N]) {
  for (std::size_t j = 0; j < N; ++j) {
    const G2 s1 = psi(t[0][j]);
    const G2 s2 = psi(s1);
    t[1][j] = -s1;
    t[2][j] = s2;
    t[3][j] = -psi(s2);
  }
}

// Width-5 NAF digits of v < 2^128 - 16, least significant first: each
// digit is zero or odd in [-15, 15], and a non-zero digit is followed by at
// least four zeros. Returns the number of digits (at most 129). Variable
// time: public values only.
constexpr int kNafWidth = 5;
int naf_digits(unsigned __int128 v, std::int8_t (&out)[130]) {
  int n = 0;
  while (v != 0) {
    int d = 0;
    if (v & 1) {
      d = static_cast<int>(v & ((1u << kNafWidth) - 1));
      if (d >= (1 << (kNafWidth - 1))) d -= 1 << kNafWidth;
      if (d > 0)
        v -= static_cast<unsigned>(d);
      else
        v += static_cast<unsigned>(-d);
    }
    out[n++] = static_cast<std::int8_t>(d);
    v >>= 1;
  }
  return n;
}

// odd[j] = [2j + 1] base for j < 8.
template <class Pt>
void fill_odd(Pt (&odd)[8], const Pt& base) {
  const Pt twice = point_dbl(base);
  odd[0] = base;
  for (int j = 1; j < 8; ++j) odd[j] = point_add(odd[j - 1], twice);
}

// sum_i [v_i] bases_i with odd[i] the odd multiples of base i, by one
// interleaved signed-window pass (variable time in the v_i).
template <class Pt, int D>
Pt naf_multi(const Pt (&odd)[D][8], const unsigned __int128 (&v)[D]) {
  std::int8_t digits[D][130];
  int len[D];
  int top = 0;
  for (int i = 0; i < D; ++i) {
    len[i] = naf_digits(v[i], digits[i]);
    top = std::max(top, len[i]);
  }
  Pt acc = Pt::identity();
  bool started = false;
  for (int b = top - 1; b >= 0; --b) {
    if (started) acc = point_dbl(acc);
    for (int i = 0; i < D; ++i) {
      if (b >= len[i] || digits[i][b] == 0) continue;
      const int d = digits[i][b];
      const Pt& t = odd[i][(d < 0 ? -d : d) >> 1];
      const Pt term = d < 0 ? Pt{t.x, -t.y, t.z} : t;
      acc = started ? point_add(acc, term) : term;
      started = true;
    }
  }
  return acc;
}

}  // namespace

G1 g1_mul_public(const G1& p, const Scalar& k) {
  std::uint64_t d[4];
  split4(k, d);
  unsigned __int128 v[2];
  for (int h = 0; h < 2; ++h) v[h] = static_cast<unsigned __int128>(d[2 * h + 1]) * kXAbs + d[2 * h];
  G1 odd[2][8];
  fill_odd(odd[0], p);
  endomorphism_rows(odd);
  return naf_multi(odd, v);
}

G2 g2_mul_public(const G2& p, const Scalar& k) {
  std::uint64_t d[4];
  split4(k, d);
  const unsigned __int128 v[4] = {d[0], d[1], d[2], d[3]};
  G2 odd[4][8];
  fill_odd(odd[0], p);
  endomorphism_rows(odd);
  return naf_multi(odd, v);
}

G1 g1_mul(const G1& p, const Scalar& k) {
  std::uint64_t d[4];
  split4(k, d);
  Digits digits{};
  for (int h = 0; h < 2; ++h) {  // d_2h + d_2h+1 |x| < |x|^2 < 2^128
    const unsigned __int128 v = static_cast<unsigned __int128>(d[2 * h + 1]) * kXAbs + d[2 * h];
    digits[static_cast<std::size_t>(h)] = {static_cast<std::uint64_t>(v), static_cast<std::uint64_t>(v >> 64)};
  }
  G1 tables[2][16];
  fill_table(tables[0], p, G1::identity());
  endomorphism_rows(tables);
  const G1 r = multi_window(tables, digits, 32);
  qz_base::secure_wipe(d, sizeof(d));
  qz_base::secure_wipe(digits.data(), sizeof(digits));
  return r;
}

G2 g2_mul(const G2& p, const Scalar& k) {
  std::uint64_t d[4];
  split4(k, d);
  Digits digits{};
  for (int i = 0; i < 4; ++i) digits[static_cast<std::size_t>(i)] = {d[i], 0};
  G2 tables[4][16];
  fill_table(tables[0], p, G2::identity());
  endomorphism_rows(tables);
  const G2 r = multi_window(tables, digits, 16);
  qz_base::secure_wipe(d, sizeof(d));
  qz_base::secure_wipe(digits.data(), sizeof(digits));
  return r;
}

Fp12 gt_pow(const Fp12& g, const Scalar& k) {
  std::uint64_t d[4];
  split4(k, d);
  Fp12 tables[4][16];
  tables[0][0] = Fp12::one();
  tables[0][1] = g;
  for (int i = 2; i < 16; ++i)
    tables[0][i] = (i % 2 == 0) ? tables[0][i / 2].cyclotomic_square() : tables[0][i - 1] * g;
  for (int j = 0; j < 16; ++j) {  // t^(|x|^i) = conj^i(frob^i(t))
    tables[1][j] = tables[0][j].frobenius(1).conjugate();
    tables[2][j] = tables[0][j].frobenius(2);
    tables[3][j] = tables[0][j].frobenius(3).conjugate();
  }
  Fp12 acc = Fp12::one();
  for (int w = 15; w >= 0; --w) {
    if (w != 15)
      for (int j = 0; j < 4; ++j) acc = acc.cyclotomic_square();
    for (int i = 0; i < 4; ++i) {
      const std::uint64_t digit = (d[i] >> (w * 4)) & 15;
      Fp12 sel = tables[i][0];
      for (std::uint64_t e = 1; e < 16; ++e) sel = select(sel, tables[i][e], eq_mask(e, digit));
      acc = acc * sel;
    }
  }
  qz_base::secure_wipe(d, sizeof(d));
  return acc;
}

}  // namespace qz_bls12_381::internal
