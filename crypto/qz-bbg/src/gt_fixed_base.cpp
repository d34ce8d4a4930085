#include "gt_fixed_base.hpp"

#include "qz_base/secret.hpp"

namespace qz_bbg::detail {

using qz_bls12_381::Fp12;
using qz_bls12_381::GT;
using qz_bls12_381::Scalar;

namespace {

// |x| for the curve parameter x = -0xd201000000010000.
constexpr std::uint64_t kXAbs = 0xd201000000010000ULL;

// n <- n / |x|, returns n mod |x|: one bit per step, the same steps and no
// branch for every n.
std::uint64_t divmod_xabs(std::array<std::uint64_t, 4>& n) {
  unsigned __int128 rem = 0;
  std::array<std::uint64_t, 4> q{0, 0, 0, 0};
  for (int bit = 255; bit >= 0; --bit) {
    const auto li = static_cast<std::size_t>(bit / 64);
    rem = (rem << 1) | ((n[li] >> (bit % 64)) & 1);
    const unsigned __int128 t = rem - kXAbs;
    const auto borrow = static_cast<std::uint64_t>(t >> 127);  // 1 when rem < |x|
    const unsigned __int128 keep = static_cast<unsigned __int128>(0) - borrow;
    rem = (rem & keep) | (t & ~keep);
    q[li] |= (1 - borrow) << (bit % 64);
  }
  n = q;
  qz_base::secure_wipe(q.data(), sizeof(q));
  return static_cast<std::uint64_t>(rem);
}

// All ones when a == b (both below 16), else zero.
std::uint64_t eq_mask(std::uint64_t a, std::uint64_t b) { return 0 - (((a ^ b) - 1) >> 63); }

}  // namespace

GtFixedBase::GtFixedBase(const GT& base) {
  Fp12 p = base.value;  // base^(16^w)
  for (auto& row : table_) {
    row[0] = Fp12::one();
    row[1] = p;
    for (std::size_t j = 2; j < 16; ++j) row[j] = row[j - 1] * p;
    p = row[15] * p;
  }
}

GT GtFixedBase::pow(const Scalar& k) const {
  // k < r < |x|^4: four digits below |x| < 2^64.
  std::array<std::uint64_t, 4> n = k.limbs();
  std::uint64_t d[4];
  for (int i = 0; i < 3; ++i) d[i] = divmod_xabs(n);
  d[3] = n[0];
  qz_base::secure_wipe(n.data(), sizeof(n));

  Fp12 part[4];
  for (int i = 0; i < 4; ++i) {
    Fp12 acc = Fp12::one();
    for (std::size_t w = 0; w < 16; ++w) {
      const std::uint64_t nibble = (d[i] >> (4 * w)) & 15;
      const auto& row = table_[w];
      Fp12 sel = row[0];
      for (std::uint64_t j = 1; j < 16; ++j) sel = select(sel, row[j], eq_mask(j, nibble));
      acc = acc * sel;
      qz_base::secure_wipe(&sel, sizeof(sel));
    }
    part[i] = acc;
    qz_base::secure_wipe(&acc, sizeof(acc));
  }
  qz_base::secure_wipe(d, sizeof(d));

  const Fp12 r = part[0] * part[1].frobenius(1).conjugate() * part[2].frobenius(2) *
                 part[3].frobenius(3).conjugate();
  qz_base::secure_wipe(part, sizeof(part));
  return GT{r};
}

}  // namespace qz_bbg::detail
