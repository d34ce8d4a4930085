/*
 * Turns bytes into hex text, high nibble first, so byte 0xA7 gives "a7"; an empty span gives an
 * empty string.
 */
#pragma once
#include <cstdint>
#include <span>
#include <string>

namespace qz_ryx_py::detail {

// Two lowercase hexadecimal digits per byte.
inline std::string hex(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 0xf];
  }
  return out;
}

}  // namespace qz_ryx_py::detail
