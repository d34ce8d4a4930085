#pragma once
// Integers modulo the prime group order r (255 bits).
#include <array>
#include <cstdint>
#include <span>

namespace qz_bls12_381 {

// A scalar in [0, r), four 64-bit limbs, least significant first. Scalars
// are usually secret: every operation here runs in constant time, the value
// never appears in any text, and the limbs are wiped on destruction.
class Scalar {
 public:
  Scalar() : limbs_{0, 0, 0, 0} {}
  Scalar(const Scalar&) = default;
  Scalar& operator=(const Scalar&) = default;
  ~Scalar();

  // 64 bytes read as a little-endian 512-bit integer, reduced mod r
  // (uniform enough for random scalars).
  static Scalar from_wide_le(std::span<const std::uint8_t, 64> in);
  // A 32-byte big-endian integer (a hash digest), reduced mod r.
  static Scalar from_digest_be(std::span<const std::uint8_t, 32> in);
  // 64 bytes from the operating system's random source, reduced mod r.
  static Scalar random();

  bool is_zero() const;
  friend bool operator==(const Scalar& a, const Scalar& b);

  const std::array<std::uint64_t, 4>& limbs() const { return limbs_; }

 private:
  std::array<std::uint64_t, 4> limbs_;
};

}  // namespace qz_bls12_381
