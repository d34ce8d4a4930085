#pragma once
// Byte-to-text codecs: lowercase hexadecimal, base64 (standard alphabet with
// padding, and URL-safe without padding) and base58btc.
//
// Every decoder is strict: a text is accepted only in the one form the
// matching encoder writes, so no two texts decode to the same bytes. That
// matters for signatures and hashes compared as text: a lenient decoder would
// let an attacker change the text of a signed value without touching it.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qz_base {

using ByteVec = std::vector<std::uint8_t>;

// A decoding failure; `message` says what was wrong and where. It names at
// most one offending input byte, never the decoded content.
struct DecodeError {
  std::string message;
  bool operator==(const DecodeError&) const = default;
};

// ---- hexadecimal ----

// The lowercase digit of a value 0-15.
constexpr char hex_digit(unsigned nibble) { return "0123456789abcdef"[nibble & 0xF]; }
// Writes two lowercase digits per byte at `out` (2 * bytes.size() chars, no
// terminator) and returns the end; for callers that assemble a text in place.
inline char* hex_encode_to(std::span<const std::uint8_t> bytes, char* out) {
  for (const std::uint8_t b : bytes) {
    *out++ = hex_digit(b >> 4);
    *out++ = hex_digit(b);
  }
  return out;
}
// Two lowercase digits per byte.
std::string hex_encode(std::span<const std::uint8_t> bytes);
// Even length, digits 0-9, a-f and A-F only (no prefix, no whitespace).
[[nodiscard]] std::expected<ByteVec, DecodeError> hex_decode(std::string_view text);

// ---- base64 (RFC 4648) ----

// Standard alphabet (A-Z a-z 0-9 + /), padded with "=" to a multiple of 4.
std::string base64_encode(std::span<const std::uint8_t> bytes);
// The same, appended to `out`.
void base64_append(std::string& out, std::span<const std::uint8_t> bytes);
// Accepts exactly the encoder's output: length a multiple of 4, "=" only as
// the one or two final characters and only where the encoder puts it, no
// whitespace or other characters, and zero bits in the unused low bits of
// the last data character.
[[nodiscard]] std::expected<ByteVec, DecodeError> base64_decode(std::string_view text);

// URL-safe alphabet (A-Z a-z 0-9 - _), no padding.
std::string base64url_encode(std::span<const std::uint8_t> bytes);
// Accepts exactly the encoder's output: no "=", no "+" or "/", no length that
// leaves a single character in the last group, zero unused trailing bits.
[[nodiscard]] std::expected<ByteVec, DecodeError> base64url_decode(std::string_view text);

// ---- base58btc ----

// Bitcoin alphabet, big-endian, each leading zero byte written as "1".
std::string base58_encode(std::span<const std::uint8_t> bytes);

struct Base58Error {
  enum class Kind {
    // Only a decode into a caller-bounded buffer can report this one.
    BufferTooSmall,
    InvalidCharacter,
    NonAsciiCharacter,
  };
  Kind kind;
  char character = 0;     // InvalidCharacter: the offending (ASCII) character
  std::size_t index = 0;  // InvalidCharacter, NonAsciiCharacter: its byte offset

  // "buffer provided to decode base58 encoded string into was too small",
  // "provided string contained invalid character '0' at byte 4",
  // "provided string contained non-ascii character starting at byte 2".
  std::string message() const;
  bool operator==(const Base58Error&) const = default;
};

// Decodes a base58btc text. The work grows with the square of the length:
// callers bound the length of untrusted input first.
[[nodiscard]] std::expected<ByteVec, Base58Error> base58_decode(std::string_view text);

}  // namespace qz_base
