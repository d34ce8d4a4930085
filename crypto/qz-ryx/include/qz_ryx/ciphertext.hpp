#pragma once
// A ryx ciphertext: the cover entries, each carrying the content key wrapped
// under that subset's key, and the AES-256-GCM body. Public data.
#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "qz_ryx/result.hpp"
#include "qz_ryx/tree.hpp"

namespace qz_ryx {

inline constexpr std::size_t WRAPPED_KEY_LEN = 40;
inline constexpr std::size_t NONCE_LEN = 12;

struct CoverEntry {
  SubsetLabel label;
  std::array<std::uint8_t, WRAPPED_KEY_LEN> wrapped{};
  bool operator==(const CoverEntry&) const = default;
};

struct Ciphertext {
  Bytes32 publisher_id{};
  std::uint32_t epoch = 0;
  std::vector<CoverEntry> entries;
  std::array<std::uint8_t, NONCE_LEN> nonce{};
  std::vector<std::uint8_t> body;  // GCM ciphertext followed by the 16-byte tag
  bool operator==(const Ciphertext&) const = default;

  // The kind-1 wire form. A cover of more than 65,535 entries or a body of
  // 4 GiB or more does not fit its field and is refused as Internal rather
  // than written into bytes that would not parse.
  [[nodiscard]] Result<std::vector<std::uint8_t>> to_bytes() const;
  [[nodiscard]] static Result<Ciphertext> from_bytes(std::span<const std::uint8_t> bytes);
};

}  // namespace qz_ryx
