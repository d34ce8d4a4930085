#pragma once
// The common frame of the four ryx wire artifacts (big-endian, a three-byte
// header, exact fit) and the cursor that parses them.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "qz_ryx/result.hpp"

namespace qz_ryx::wire {

inline constexpr std::uint8_t MAGIC = 0xB7;
inline constexpr std::uint8_t VERSION = 0x01;

inline constexpr std::uint8_t KIND_CIPHERTEXT = 1;
inline constexpr std::uint8_t KIND_READER_KIT = 2;
inline constexpr std::uint8_t KIND_PUBLISHER_STATE = 3;
inline constexpr std::uint8_t KIND_RETIRED_PUBLISHER_STATE = 4;

// Artifact names as error messages show them.
inline constexpr const char* ARTIFACT_CIPHERTEXT = "ciphertext";
inline constexpr const char* ARTIFACT_READER_KIT = "reader_kit";
inline constexpr const char* ARTIFACT_PUBLISHER_STATE = "publisher_state";
inline constexpr const char* ARTIFACT_RETIRED_PUBLISHER_STATE = "retired_publisher_state";

inline constexpr std::size_t RETIRED_PUBLISHER_STATE_LEN = 79;

// "0x" and the value in lower-case hexadecimal without leading zeros.
std::string hex_form(std::uint64_t v);

// A bounds-checked big-endian cursor. Every read checks position + size
// against the length first and does not move on failure.
class Reader {
 public:
  Reader(std::span<const std::uint8_t> buf, const char* artifact) : buf_(buf), artifact_(artifact) {}

  [[nodiscard]] Result<std::uint8_t> u8();
  [[nodiscard]] Result<std::uint16_t> u16();
  [[nodiscard]] Result<std::uint32_t> u32();
  [[nodiscard]] Result<std::uint64_t> u64();
  template <std::size_t N>
  [[nodiscard]] Result<std::array<std::uint8_t, N>> array() {
    std::array<std::uint8_t, N> out;
    if (auto s = read_into(out); !s) return std::unexpected(std::move(s.error()));
    return out;
  }
  // Copies the next out.size() bytes into `out` (used for secrets, which go
  // straight into their wiping containers).
  [[nodiscard]] Status read_into(std::span<std::uint8_t> out);
  // A copy of the next n bytes; nothing is allocated unless they are there.
  [[nodiscard]] Result<std::vector<std::uint8_t>> bytes_vec(std::size_t n);
  [[nodiscard]] Status check_fully_consumed() const;

  std::size_t position() const { return pos_; }
  std::size_t remaining() const { return buf_.size() - pos_; }
  const char* artifact() const { return artifact_; }

 private:
  [[nodiscard]] Result<std::uint64_t> uint_be(std::size_t size);
  [[nodiscard]] Status need(std::size_t size) const;

  std::span<const std::uint8_t> buf_;
  const char* artifact_;
  std::size_t pos_ = 0;
};

// Reads the three header bytes and checks magic, version and kind in order.
[[nodiscard]] Status read_header(Reader& r, std::uint8_t expected_kind);

}  // namespace qz_ryx::wire
