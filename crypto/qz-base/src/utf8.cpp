/*
 * Validates and decodes UTF-8 under RFC 3629's limits: no overlong forms, no surrogates, nothing
 * above U+10FFFF. step classifies the sequence at one index; check_utf8 walks steps to the first
 * fault, next_code_point turns each step into a code point or one U+FFFD, and utf8_lossy feeds
 * those code points to append_utf8.
 */
#include "qz_base/utf8.hpp"

#include <cstdint>

namespace qz_base {
namespace {

// Length of the valid sequence at s[i] (1..4), or 0 with `bad` set to the
// length of the maximal invalid subpart (at least 1), or 0/0 when the input
// ends inside an otherwise valid prefix.
struct Step {
  std::size_t ok;
  std::size_t bad;
  bool truncated;
};

Step step(std::string_view s, std::size_t i) {
  const auto b = [&](std::size_t k) { return static_cast<std::uint8_t>(s[i + k]); };
  const std::uint8_t c = b(0);
  if (c < 0x80) return {1, 0, false};
  std::size_t need;
  // lo and hi bound only the second byte: E0 needs A0 or more (lower is overlong), ED allows at
  // most 9F (higher is a surrogate), F0 needs at least 90 and F4 allows at most 8F.
  std::uint8_t lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    need = 1;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 2;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 3;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return {0, 1, false};
  }
  for (std::size_t k = 1; k <= need; ++k) {
    // The input ends after k bytes of the sequence, so a trailing E2 82 gives {0, 2, true} and one
    // U+FFFD covers both bytes.
    if (i + k >= s.size()) return {0, k, true};
    const std::uint8_t x = b(k);
    const std::uint8_t l = (k == 1) ? lo : 0x80, h = (k == 1) ? hi : 0xBF;
    // The failing byte is left for the next step: E0 80 gives {0, 1, false}, and the 80 is then
    // judged alone as a bad lead byte.
    if (x < l || x > h) return {0, k, false};
  }
  return {need + 1, 0, false};
}

}  // namespace

std::string Utf8Error::message() const {
  if (len) {
    return "invalid utf-8 sequence of " + std::to_string(*len) + " bytes from index " + std::to_string(valid_up_to);
  }
  return "incomplete utf-8 byte sequence from index " + std::to_string(valid_up_to);
}

std::optional<Utf8Error> check_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const Step st = step(s, i);
    if (st.ok) {
      i += st.ok;
      continue;
    }
    // A fault caused by the end of input carries no length and reads as incomplete.
    if (st.truncated) return Utf8Error{i, std::nullopt};
    return Utf8Error{i, st.bad};
  }
  return std::nullopt;
}

// Requires i < s.size(); a bad step still advances i by at least 1, so loops always end. E2 82 AC
// yields (2<<12)|(2<<6)|0x2C = 0x20AC.
char32_t next_code_point(std::string_view s, std::size_t& i) {
  const Step st = step(s, i);
  if (!st.ok) {
    i += st.bad;
    return 0xFFFD;
  }
  const auto b = [&](std::size_t k) { return static_cast<char32_t>(static_cast<std::uint8_t>(s[i + k])); };
  char32_t cp;
  switch (st.ok) {
    case 1: cp = b(0); break;
    case 2: cp = ((b(0) & 0x1F) << 6) | (b(1) & 0x3F); break;
    case 3: cp = ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F); break;
    default: cp = ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F); break;
  }
  i += st.ok;
  return cp;
}

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

std::string utf8_lossy(std::string_view s) {
  if (is_utf8(s)) return std::string(s);
  std::string out;
  out.reserve(s.size() + 8);
  std::size_t i = 0;
  while (i < s.size()) append_utf8(out, next_code_point(s, i));
  return out;
}

}  // namespace qz_base
