/*
 * Gives the ryx tests a fixed seed, a state built from a seed, byte and hex conversions, and a way
 * to mint several kits in sequence, so the test files build their fixtures the same way.
 */
#pragma once
// Small helpers shared by the ryx test files.
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "qz_base/codec.hpp"
#include "qz_ryx/ryx.hpp"

namespace ryx_test {

using Seed = std::array<std::uint8_t, 32>;

inline Seed counting_seed() {
  Seed s{};
  // The bytes 0, 1, …, 31, so every run derives the same ids and kits and the vector tests can pin
  // them.
  for (int i = 0; i < 32; ++i) s[i] = static_cast<std::uint8_t>(i);
  return s;
}

inline qz_ryx::PublisherState make_state(const Seed& seed) {
  return qz_ryx::PublisherState::create(std::span<const std::uint8_t, 32>(seed));
}

inline std::vector<std::uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

inline std::vector<std::uint8_t> to_vec(const qz_base::SecretBytes& s) { return {s.data(), s.data() + s.size()}; }

inline std::string hex(std::span<const std::uint8_t> b) { return qz_base::hex_encode(b); }

// Mints the next `count` kits, in leaf order.
inline std::vector<qz_ryx::ReaderKit> mint_all(qz_ryx::PublisherState& st, std::size_t count) {
  std::vector<qz_ryx::ReaderKit> kits;
  // value() throws if a mint fails, for example once all leaves are issued, so a test asking for
  // too many kits stops there.
  for (std::size_t k = 0; k < count; ++k) kits.push_back(st.mint().value());
  return kits;
}

}  // namespace ryx_test
