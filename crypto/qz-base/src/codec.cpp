/*
 * Converts bytes to and from hexadecimal, padded base64, unpadded base64url and base58btc text,
 * reporting the offset of the first bad input byte as a DecodeError or Base58Error. The two base64
 * variants share one encoder and one decoder and differ only in alphabet, decode table and padding
 * rules. Decoding is strict, so each byte string has exactly one accepted text. Base58 works as a
 * big-number base change over little-endian digit vectors, with each leading zero byte written as
 * '1'.
 */
#include "qz_base/codec.hpp"

#include <algorithm>
#include <array>

namespace qz_base {
namespace {

constexpr char kB64Std[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kB64Url[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr char kB58[] = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";
// Marks bytes outside an alphabet. Every real symbol value is below 64, so its top two bits (0xC0)
// are clear; the fast decode loop relies on this.
constexpr std::uint8_t kInvalid = 0xFF;

using DecodeTable = std::array<std::uint8_t, 256>;

// Runs at compile time. Each alphabet character maps to its index, and every other byte value maps
// to kInvalid.
constexpr DecodeTable make_table(const char* alphabet, std::size_t n) {
  DecodeTable t{};
  for (auto& v : t) v = kInvalid;
  for (std::size_t i = 0; i < n; ++i) t[static_cast<unsigned char>(alphabet[i])] = static_cast<std::uint8_t>(i);
  return t;
}

constexpr DecodeTable kB64StdTable = make_table(kB64Std, 64);
constexpr DecodeTable kB64UrlTable = make_table(kB64Url, 64);
constexpr DecodeTable kB58Table = make_table(kB58, 58);

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The byte is reported as its decimal value rather than as a character, so control or non-ASCII
// bytes stay readable in the message.
DecodeError invalid_byte(unsigned char b, std::size_t offset) {
  return {"invalid byte " + std::to_string(b) + " at offset " + std::to_string(offset)};
}

// Appends the encoding to `out`, sized once and written through a pointer:
// this runs for every ciphertext and signature of every emitted line.
void encode64_into(std::string& out, std::span<const std::uint8_t> in, const char* alphabet, bool pad) {
  // Example: 5 input bytes give full = 1 and rest = 2, so the tail is 4 symbols padded or 3
  // unpadded, for 8 or 7 characters in all.
  const std::size_t full = in.size() / 3;
  const std::size_t rest = in.size() - full * 3;
  const std::size_t tail = rest == 0 ? 0 : (pad ? 4 : rest + 1);
  const std::size_t at = out.size();
  out.resize(at + full * 4 + tail);
  char* o = out.data() + at;
  const std::uint8_t* p = in.data();
  for (std::size_t k = 0; k < full; ++k, p += 3, o += 4) {
    const std::uint32_t v = (std::uint32_t{p[0]} << 16) | (std::uint32_t{p[1]} << 8) | p[2];
    o[0] = alphabet[(v >> 18) & 63];
    o[1] = alphabet[(v >> 12) & 63];
    o[2] = alphabet[(v >> 6) & 63];
    o[3] = alphabet[v & 63];
  }
  if (rest != 0) {
    // The bytes missing from the last group are zero, so the unused low bits of the last symbol
    // are zero, which decode64_data requires.
    const std::uint32_t v = (std::uint32_t{p[0]} << 16) | (rest == 2 ? std::uint32_t{p[1]} << 8 : 0);
    o[0] = alphabet[(v >> 18) & 63];
    o[1] = alphabet[(v >> 12) & 63];
    if (rest == 2) o[2] = alphabet[(v >> 6) & 63];
    if (pad) {
      if (rest == 1) o[2] = '=';
      o[3] = '=';
    }
  }
}

std::string encode64(std::span<const std::uint8_t> in, const char* alphabet, bool pad) {
  std::string out;
  encode64_into(out, in, alphabet, pad);
  return out;
}

// Decodes `data` (padding already removed) whose length mod 4 is 0, 2 or 3.
// `data` starts at offset 0 of the caller's text, so offsets are the caller's.
[[nodiscard]] std::expected<ByteVec, DecodeError> decode64_data(std::string_view data, const DecodeTable& table) {
  ByteVec out;
  out.reserve(data.size() / 4 * 3 + 2);
  // Whole groups of four symbols make three bytes at a time.
  const std::size_t whole = data.size() / 4 * 4;
  const auto at = [&](std::size_t i) { return table[static_cast<unsigned char>(data[i])]; };
  std::size_t i = 0;
  for (; i < whole; i += 4) {
    const std::uint8_t a = at(i), b = at(i + 1), c = at(i + 2), d = at(i + 3);
    // A group with a bad symbol is not consumed: i still points at its start, so the bit loop
    // re-reads it and reports the exact offset.
    if (((a | b | c | d) & 0xC0) != 0) break;  // an invalid symbol: the loop below names it
    const std::uint32_t group = (std::uint32_t{a} << 18) | (std::uint32_t{b} << 12) | (std::uint32_t{c} << 6) | d;
    out.push_back(static_cast<std::uint8_t>(group >> 16));
    out.push_back(static_cast<std::uint8_t>(group >> 8));
    out.push_back(static_cast<std::uint8_t>(group));
  }
  // Each symbol adds 6 bits, and a byte is emitted once 8 are held. For example, 3 leftover
  // symbols give 18 bits, which make 2 bytes with 2 bits left over; 2 symbols make 1 byte with 4
  // bits left over.
  std::uint32_t acc = 0;
  int bits = 0;
  for (; i < data.size(); ++i) {
    const auto c = static_cast<unsigned char>(data[i]);
    const std::uint8_t v = table[c];
    if (v == kInvalid) return std::unexpected(invalid_byte(c, i));
    acc = (acc << 6) | v;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>(acc >> bits));
      // Keeps only the unconsumed low bits, so acc never holds more than 13 bits and cannot
      // overflow.
      acc &= (1u << bits) - 1;
    }
  }
  // The bits left over from a partial last group must be zero, otherwise
  // several texts would decode to the same bytes.
  if (acc != 0) {
    return std::unexpected(
        DecodeError{"non-zero trailing bits in the last symbol at offset " + std::to_string(data.size() - 1)});
  }
  return out;
}

void append_char_literal(std::string& out, char c) {
  out += '\'';
  switch (c) {
    case '\t': out += "\\t"; break;
    case '\r': out += "\\r"; break;
    case '\n': out += "\\n"; break;
    case '\0': out += "\\0"; break;
    case '\'': out += "\\'"; break;
    case '\\': out += "\\\\"; break;
    default: {
      const auto b = static_cast<unsigned char>(c);
      if (b < 0x20 || b == 0x7F) {
        // Code point in hexadecimal without leading zeros.
        out += "\\u{";
        if (b >= 16) out += hex_digit(b >> 4);
        out += hex_digit(b);
        out += '}';
      } else {
        out += c;
      }
    }
  }
  out += '\'';
}

}  // namespace

// ---- hexadecimal ----

std::string hex_encode(std::span<const std::uint8_t> bytes) {
  // Two characters per byte, filled in place by hex_encode_to.
  std::string out(bytes.size() * 2, '\0');
  hex_encode_to(bytes, out.data());
  return out;
}

std::expected<ByteVec, DecodeError> hex_decode(std::string_view text) {
  // An odd length is refused before any digit is read. Upper- and lower-case digits are both
  // accepted.
  if (text.size() % 2 != 0) return std::unexpected(DecodeError{"odd input length " + std::to_string(text.size())});
  ByteVec out(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int hi = hex_value(text[i]);
    if (hi < 0) return std::unexpected(invalid_byte(static_cast<unsigned char>(text[i]), i));
    const int lo = hex_value(text[i + 1]);
    if (lo < 0) return std::unexpected(invalid_byte(static_cast<unsigned char>(text[i + 1]), i + 1));
    // hi and lo are each 0 to 15 here, so the combined value fits in one byte.
    out[i / 2] = static_cast<std::uint8_t>((hi << 4) | lo);
  }
  return out;
}

// ---- base64 ----

std::string base64_encode(std::span<const std::uint8_t> bytes) { return encode64(bytes, kB64Std, true); }

// Appends to whatever `out` already holds rather than replacing it.
void base64_append(std::string& out, std::span<const std::uint8_t> bytes) { encode64_into(out, bytes, kB64Std, true); }

std::string base64url_encode(std::span<const std::uint8_t> bytes) { return encode64(bytes, kB64Url, false); }

std::expected<ByteVec, DecodeError> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::unexpected(DecodeError{"invalid input length " + std::to_string(text.size())});
  // Counts at most 3 trailing '='. Example: "QQ==" gives pad 2 and data "QQ", which is 12 bits and
  // decodes to one byte.
  std::size_t pad = 0;
  while (pad < text.size() && pad < 3 && text[text.size() - 1 - pad] == '=') ++pad;
  // "=" is legal only as the last one or two characters of the last group.
  if (pad == 3) return std::unexpected(DecodeError{"invalid padding at offset " + std::to_string(text.size() - 3)});
  const std::string_view data = text.substr(0, text.size() - pad);
  // Any '=' left in the data is an '=' that is not among the last two characters, and it is
  // refused at its own offset.
  if (const auto eq = data.find('='); eq != std::string_view::npos) {
    return std::unexpected(DecodeError{"invalid padding at offset " + std::to_string(eq)});
  }
  return decode64_data(data, kB64StdTable);
}

std::expected<ByteVec, DecodeError> base64url_decode(std::string_view text) {
  if (const auto eq = text.find('='); eq != std::string_view::npos) {
    return std::unexpected(DecodeError{"padding is not allowed (offset " + std::to_string(eq) + ")"});
  }
  // A length of 1 mod 4 leaves a final symbol of only 6 bits, which cannot complete a byte.
  if (text.size() % 4 == 1) return std::unexpected(DecodeError{"invalid input length " + std::to_string(text.size())});
  return decode64_data(text, kB64UrlTable);
}

// ---- base58btc ----

std::string base58_encode(std::span<const std::uint8_t> bytes) {
  // Leading zero bytes vanish in the number conversion, so they are counted here and written back
  // as '1' characters.
  std::size_t zeros = 0;
  while (zeros < bytes.size() && bytes[zeros] == 0) ++zeros;
  // Base-58 digits, least significant first.
  std::vector<std::uint8_t> digits;
  // Each byte needs about 1.37 base-58 digits (log 256 / log 58), so 138/100 bounds the digit
  // count.
  digits.reserve((bytes.size() - zeros) * 138 / 100 + 1);
  for (std::size_t i = zeros; i < bytes.size(); ++i) {
    // Multiplies the current number by 256 and adds the byte, digit by digit. Example: {0x00,
    // 0x3A} gives zeros = 1 and digits [0, 1], so the output is "121".
    std::uint32_t carry = bytes[i];
    for (auto& d : digits) {
      carry += std::uint32_t{d} << 8;
      d = static_cast<std::uint8_t>(carry % 58);
      carry /= 58;
    }
    while (carry != 0) {
      digits.push_back(static_cast<std::uint8_t>(carry % 58));
      carry /= 58;
    }
  }
  std::string out(zeros, '1');
  out.reserve(zeros + digits.size());
  for (auto it = digits.rbegin(); it != digits.rend(); ++it) out += kB58[*it];
  return out;
}

std::string Base58Error::message() const {
  switch (kind) {
    case Kind::BufferTooSmall: return "buffer provided to decode base58 encoded string into was too small";
    case Kind::InvalidCharacter: {
      std::string m = "provided string contained invalid character ";
      append_char_literal(m, character);
      return m + " at byte " + std::to_string(index);
    }
    case Kind::NonAsciiCharacter:
      return "provided string contained non-ascii character starting at byte " + std::to_string(index);
  }
  // Reached only for a kind value outside the enumerators.
  return {};
}

// Each symbol multiplies the little-endian byte vector by 58 and adds its value. A '1' while out
// is empty pushes nothing, so leading '1's add no bytes of their own. An empty text gives an empty
// vector.
std::expected<ByteVec, Base58Error> base58_decode(std::string_view text) {
  // Bytes, least significant first; never longer than the text.
  ByteVec out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    // The ASCII check comes first, because kB58Table is indexed by the byte.
    if (c > 127) return std::unexpected(Base58Error{Base58Error::Kind::NonAsciiCharacter, 0, i});
    const std::uint8_t v = kB58Table[c];
    if (v == kInvalid) return std::unexpected(Base58Error{Base58Error::Kind::InvalidCharacter, text[i], i});
    std::uint32_t carry = v;
    for (auto& b : out) {
      carry += std::uint32_t{b} * 58;
      b = static_cast<std::uint8_t>(carry & 0xFF);
      carry >>= 8;
    }
    while (carry != 0) {
      out.push_back(static_cast<std::uint8_t>(carry & 0xFF));
      carry >>= 8;
    }
  }
  std::size_t ones = 0;
  while (ones < text.size() && text[ones] == '1') ++ones;
  // Appended before the reverse so they become the leading zero bytes. Example: "121" builds [58],
  // then [58, 0], and reverses to [0, 58].
  out.insert(out.end(), ones, 0);
  std::reverse(out.begin(), out.end());
  return out;
}

}  // namespace qz_base
