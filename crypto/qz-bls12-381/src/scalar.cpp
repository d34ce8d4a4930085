#include "qz_bls12_381/scalar.hpp"

#include <array>

#include "qz_base/secret.hpp"
#include "qz_bls12_381/fields.hpp"

namespace qz_bls12_381 {

using detail::addc;
using detail::subb;

Scalar::~Scalar() { qz_base::secure_wipe(limbs_.data(), sizeof(limbs_)); }

Scalar Scalar::from_wide_le(std::span<const std::uint8_t, 64> in) {
  // Bit-serial reduction from the top bit down: acc = 2 acc + bit, then
  // subtract r when acc >= r. The accumulator stays below r < 2^255, so
  // 2 acc + 1 fits in four limbs. Same instructions for every input.
  std::array<std::uint64_t, 4> acc{0, 0, 0, 0};
  for (int bit = 511; bit >= 0; --bit) {
    const std::uint64_t b = (in[static_cast<std::size_t>(bit >> 3)] >> (bit & 7)) & 1;
    for (int i = 3; i > 0; --i) acc[i] = (acc[i] << 1) | (acc[i - 1] >> 63);
    acc[0] = (acc[0] << 1) | b;
    std::array<std::uint64_t, 4> t;
    std::uint64_t br = 0;
    for (int i = 0; i < 4; ++i) t[i] = subb(acc[i], detail::kOrder[i], br);
    const std::uint64_t keep = 0 - br;  // acc < r: keep acc
    for (int i = 0; i < 4; ++i) acc[i] = (acc[i] & keep) | (t[i] & ~keep);
  }
  Scalar s;
  s.limbs_ = acc;
  qz_base::secure_wipe(acc.data(), sizeof(acc));
  return s;
}

Scalar Scalar::from_digest_be(std::span<const std::uint8_t, 32> in) {
  // The same reduction with the digest's bytes reversed and zero-extended.
  qz_base::SecretArray<64> wide;
  for (std::size_t i = 0; i < 32; ++i) wide[i] = in[31 - i];
  return from_wide_le(wide.span());
}

Scalar Scalar::random() {
  auto wide = qz_base::SecretArray<64>::random();
  return from_wide_le(wide.span());
}

bool Scalar::is_zero() const {
  std::uint64_t acc = 0;
  for (auto l : limbs_) acc |= l;
  return ((acc | (0 - acc)) >> 63) == 0;
}

bool operator==(const Scalar& a, const Scalar& b) {
  std::uint64_t acc = 0;
  for (int i = 0; i < 4; ++i) acc |= a.limbs_[static_cast<std::size_t>(i)] ^ b.limbs_[static_cast<std::size_t>(i)];
  return ((acc | (0 - acc)) >> 63) == 0;
}

}  // namespace qz_bls12_381
