#include "qz_bls12_381/curve.hpp"

#include <algorithm>
#include <type_traits>

#include "curve_internal.hpp"

namespace qz_bls12_381 {

namespace {

using namespace internal;

// Shared parts of decoding: flag checks and the x coordinate's bytes with
// the flag bits cleared. Returns false on a malformed infinity or a clear
// compression bit; sets `infinity` for a well-formed point at infinity.
template <std::size_t N>
bool parse_flags(std::span<const std::uint8_t, N> in, std::array<std::uint8_t, N>& x_bytes, bool& infinity,
                 bool& larger) {
  const std::uint8_t flags = in[0];
  if ((flags & 0x80) == 0) return false;
  infinity = (flags & 0x40) != 0;
  larger = (flags & 0x20) != 0;
  std::copy(in.begin(), in.end(), x_bytes.begin());
  x_bytes[0] &= 0x1f;
  if (infinity) {
    if (larger) return false;
    return std::all_of(x_bytes.begin(), x_bytes.end(), [](std::uint8_t b) { return b == 0; });
  }
  return true;
}

// All ones when the root's sign differs from the encoded flag (a select,
// not a branch: private keys are decoded through here).
std::uint64_t flip_mask(bool root_larger, bool flag_larger) {
  return 0 - static_cast<std::uint64_t>(static_cast<unsigned>(root_larger) ^ static_cast<unsigned>(flag_larger));
}

}  // namespace

// ------------------------------------------------------------------ G1

G1 G1::identity() { return G1{Fp::zero(), Fp::one(), Fp::zero()}; }
G1 G1::generator() { return G1{detail::kG1X, detail::kG1Y, Fp::one()}; }
G1 G1::from_affine(const G1Affine& a) {
  if (a.infinity) return identity();
  return G1{a.x, a.y, Fp::one()};
}
G1Affine G1::to_affine() const { return affine_of<G1Affine>(*this); }
bool G1::is_identity() const { return z.is_zero(); }
bool G1::is_on_curve() const { return on_curve(*this); }
bool G1::is_torsion_free() const {
  // The endomorphism (x, y) -> (beta x, y) acts on G1 as multiplication by
  // -x^2 (x the curve parameter), and only points of G1 satisfy that
  // among the points of E(Fp).
  const G1 phi{x * detail::kBeta, y, z};
  return (phi + mul_by_xabs(mul_by_xabs(*this))).is_identity();
}
G1 G1::dbl() const { return point_dbl(*this); }
G1 G1::operator-() const { return G1{x, -y, z}; }
G1 operator+(const G1& a, const G1& b) { return point_add(a, b); }
G1 operator-(const G1& a, const G1& b) { return point_add(a, -b); }
bool operator==(const G1& a, const G1& b) { return point_eq(a, b); }
G1 G1::mul(const Scalar& k) const { return g1_mul(*this, k); }
G1 G1::mul_public(const Scalar& k) const { return g1_mul_public(*this, k); }

std::array<std::uint8_t, 48> G1::to_compressed() const {
  std::array<std::uint8_t, 48> out{};
  const G1Affine a = to_affine();
  if (a.infinity) {
    out[0] = 0xc0;
    return out;
  }
  a.x.to_bytes(out);
  out[0] |= 0x80;
  if (a.y.is_lexicographically_largest()) out[0] |= 0x20;
  return out;
}

std::optional<G1> G1::from_compressed(std::span<const std::uint8_t, 48> in) {
  std::array<std::uint8_t, 48> xb;
  bool infinity = false, larger = false;
  if (!parse_flags<48>(in, xb, infinity, larger)) return std::nullopt;
  if (infinity) return identity();
  const auto x = Fp::from_bytes(xb);
  if (!x) return std::nullopt;
  auto y = (x->square() * *x + Fp::from_u64(4)).sqrt();
  if (!y) return std::nullopt;
  *y = select(*y, -*y, flip_mask(y->is_lexicographically_largest(), larger));
  const G1 p{*x, *y, Fp::one()};
  if (!p.is_torsion_free()) return std::nullopt;
  return p;
}

// ------------------------------------------------------------------ G2

G2 G2::identity() { return G2{Fp2::zero(), Fp2::one(), Fp2::zero()}; }
G2 G2::generator() { return G2{detail::kG2X, detail::kG2Y, Fp2::one()}; }
G2 G2::from_affine(const G2Affine& a) {
  if (a.infinity) return identity();
  return G2{a.x, a.y, Fp2::one()};
}
G2Affine G2::to_affine() const { return affine_of<G2Affine>(*this); }
G2 G2::random() {
  Scalar k = Scalar::random();
  while (k.is_zero()) k = Scalar::random();  // probability about 2^-255
  return generator().mul(k);
}
bool G2::is_identity() const { return z.is_zero(); }
bool G2::is_on_curve() const { return on_curve(*this); }
bool G2::is_torsion_free() const {
  // psi acts on G2 as multiplication by x = -|x|, and among the points of
  // E'(Fp2) only those of G2 satisfy psi(P) = [x]P.
  return (psi(*this) + mul_by_xabs(*this)).is_identity();
}
G2 G2::dbl() const { return point_dbl(*this); }
G2 G2::operator-() const { return G2{x, -y, z}; }
G2 operator+(const G2& a, const G2& b) { return point_add(a, b); }
G2 operator-(const G2& a, const G2& b) { return point_add(a, -b); }
bool operator==(const G2& a, const G2& b) { return point_eq(a, b); }
G2 G2::mul(const Scalar& k) const { return g2_mul(*this, k); }
G2 G2::mul_public(const Scalar& k) const { return g2_mul_public(*this, k); }

std::array<std::uint8_t, 96> G2::to_compressed() const {
  std::array<std::uint8_t, 96> out{};
  const G2Affine a = to_affine();
  if (a.infinity) {
    out[0] = 0xc0;
    return out;
  }
  a.x.c1.to_bytes(std::span<std::uint8_t, 48>(out.data(), 48));
  a.x.c0.to_bytes(std::span<std::uint8_t, 48>(out.data() + 48, 48));
  out[0] |= 0x80;
  if (a.y.is_lexicographically_largest()) out[0] |= 0x20;
  return out;
}

std::optional<G2> G2::from_compressed(std::span<const std::uint8_t, 96> in) {
  std::array<std::uint8_t, 96> xb;
  bool infinity = false, larger = false;
  if (!parse_flags<96>(in, xb, infinity, larger)) return std::nullopt;
  if (infinity) return identity();
  const auto c1 = Fp::from_bytes(std::span<const std::uint8_t, 48>(xb.data(), 48));
  const auto c0 = Fp::from_bytes(std::span<const std::uint8_t, 48>(xb.data() + 48, 48));
  if (!c0 || !c1) return std::nullopt;
  const Fp2 x{*c0, *c1};
  auto y = (x.square() * x + curve_b<Fp2>()).sqrt();
  if (!y) return std::nullopt;
  *y = select(*y, -*y, flip_mask(y->is_lexicographically_largest(), larger));
  const G2 p{x, *y, Fp2::one()};
  if (!p.is_torsion_free()) return std::nullopt;
  return p;
}

}  // namespace qz_bls12_381
