/*
 * Rng wraps a seeded mt19937_64, so each test draws the same elements and scalars on every run,
 * and field elements are rejection-sampled into canonical range. naive_mul and naive_pow run plain
 * bit-serial loops over little-endian limbs as references. The limb constants store their least
 * significant word first.
 */
#pragma once
// Helpers shared by the BLS12-381 tests: hex, deterministic random field
// elements and scalars, and slow reference computations.
#include <array>
#include <cstdint>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "qz_bls12_381/bls12_381.hpp"

namespace qz_bls12_381::test {

// Characters are not checked, and a final unpaired digit is ignored; letters are case-folded by
// |0x20, so "Ab" gives 0xab.
inline std::vector<std::uint8_t> from_hex(std::string_view hex) {
  std::vector<std::uint8_t> out;
  auto nib = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<std::uint8_t>(nib(hex[i]) << 4 | nib(hex[i + 1])));
  return out;
}

// Input shorter than N leaves a zero tail, and longer input is cut to N bytes.
template <std::size_t N>
std::array<std::uint8_t, N> hex_array(std::string_view hex) {
  std::array<std::uint8_t, N> out{};
  const auto v = from_hex(hex);
  std::copy(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(std::min(N, v.size())), out.begin());
  return out;
}

inline std::string to_hex(std::span<const std::uint8_t> bytes) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (auto b : bytes) {
    s += d[b >> 4];
    s += d[b & 15];
  }
  return s;
}

class Rng {
 public:
  explicit Rng(std::uint64_t seed) : gen_(seed) {}
  std::uint64_t next() { return gen_(); }
  // Clearing the top three bits keeps the draw below 2^381; draws that are still at least p fail
  // from_bytes and are retried. Since p's top byte is 0x1a, roughly 0x1a of every 0x20 draws
  // succeed.
  Fp fp() {
    for (;;) {
      std::array<std::uint8_t, 48> b;
      // Only the low 8 bits of each 64-bit output are used.
      for (auto& x : b) x = static_cast<std::uint8_t>(gen_());
      b[0] &= 0x1f;
      if (auto f = Fp::from_bytes(b)) return *f;
    }
  }
  Fp2 fp2() { return Fp2{fp(), fp()}; }
  Fp6 fp6() { return Fp6{fp2(), fp2(), fp2()}; }
  Fp12 fp12() { return Fp12{fp6(), fp6()}; }
  Scalar scalar() {
    std::array<std::uint8_t, 64> b;
    for (auto& x : b) x = static_cast<std::uint8_t>(gen_());
    return Scalar::from_wide_le(b);
  }

 private:
  std::mt19937_64 gen_;
};

// A scalar from a small integer.
inline Scalar small_scalar(std::uint64_t v) {
  // v goes little-endian into the low 8 bytes; for example, 77 sets only b[0] = 77.
  std::array<std::uint8_t, 64> b{};
  for (int i = 0; i < 8; ++i) b[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (8 * i));
  return Scalar::from_wide_le(b);
}

// Textbook double-and-add over the bits of a little-endian limb array, the
// reference for the windowed multiplications.
template <class Pt>
Pt naive_mul(const Pt& p, std::span<const std::uint64_t> limbs) {
  // Words are read from most significant down, bit 63 to 0, so leading zero bits only double the
  // identity; an empty span returns the identity.
  Pt acc = Pt::identity();
  for (std::size_t i = limbs.size(); i-- > 0;)
    for (int b = 63; b >= 0; --b) {
      acc = acc.dbl();
      if ((limbs[i] >> b) & 1) acc = acc + p;
    }
  return acc;
}

template <class F>
F naive_pow(const F& a, std::span<const std::uint64_t> limbs) {
  // This has the same bit order as naive_mul, with squaring in place of doubling; an empty span
  // returns one.
  F acc = F::one();
  for (std::size_t i = limbs.size(); i-- > 0;)
    for (int b = 63; b >= 0; --b) {
      acc = acc * acc;
      if ((limbs[i] >> b) & 1) acc = acc * a;
    }
  return acc;
}

// The pairing test uses this as the exponent r in e^r = 1.
inline constexpr std::uint64_t kOrderLimbs[4] = {0xffffffff00000001ULL, 0x53bda402fffe5bfeULL,
                                                 0x3339d80809a1d805ULL, 0x73eda753299d7d48ULL};
// The field tests use this as p, in add_mod and as the Frobenius exponent.
inline constexpr std::uint64_t kModulusLimbs[6] = {0xb9feffffffffaaabULL, 0x1eabfffeb153ffffULL,
                                                   0x6730d2a0f6b0f624ULL, 0x64774b84f38512bfULL,
                                                   0x4b1ba7b6434bacd7ULL, 0x1a0111ea397fe69aULL};

}  // namespace qz_bls12_381::test
