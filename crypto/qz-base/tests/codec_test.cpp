/*
 * Checks the hex, base64, base64url and base58 codecs against published vectors, exact error
 * messages for refused texts, random round trips, and base64's rule that each value has one text.
 * The error tests pin both the wording and the offset of the first bad symbol, so any change to a
 * codec's messages must be mirrored here.
 */
#include "qz_base/codec.hpp"

#include <gtest/gtest.h>

#include <random>

using namespace qz_base;

namespace {

ByteVec bytes_of(std::string_view s) { return ByteVec(s.begin(), s.end()); }

}  // namespace

// RFC 4648 §10 vectors, in every codec that shares them.
TEST(Codec, Rfc4648Vectors) {
  // Every base64url row is the standard text with its padding dropped; the two alphabets agree on
  // all symbols used here.
  const struct {
    const char* data;
    const char* hex;
    const char* b64;
    const char* b64url;
  } cases[] = {
      {"", "", "", ""},
      {"f", "66", "Zg==", "Zg"},
      {"fo", "666f", "Zm8=", "Zm8"},
      {"foo", "666f6f", "Zm9v", "Zm9v"},
      {"foob", "666f6f62", "Zm9vYg==", "Zm9vYg"},
      {"fooba", "666f6f6261", "Zm9vYmE=", "Zm9vYmE"},
      {"foobar", "666f6f626172", "Zm9vYmFy", "Zm9vYmFy"},
  };
  for (const auto& c : cases) {
    const ByteVec data = bytes_of(c.data);
    EXPECT_EQ(hex_encode(data), c.hex);
    EXPECT_EQ(base64_encode(data), c.b64);
    EXPECT_EQ(base64url_encode(data), c.b64url);
    EXPECT_EQ(hex_decode(c.hex).value(), data) << c.hex;
    EXPECT_EQ(base64_decode(c.b64).value(), data) << c.b64;
    EXPECT_EQ(base64url_decode(c.b64url).value(), data) << c.b64url;
  }
}

TEST(Codec, AlphabetsDifferOnlyInTheTwoLastSymbols) {
  // Chosen to hit sextets 62 and 63: FB EF FF splits into 62 62 63 63, and F8 into 62 and a
  // zero-filled 0, hence "+A" and two pads.
  const ByteVec data = {0xFB, 0xEF, 0xFF, 0xF8};
  EXPECT_EQ(base64_encode(data), "++//+A==");
  EXPECT_EQ(base64url_encode(data), "--__-A");
  EXPECT_EQ(base64_decode("++//+A==").value(), data);
  EXPECT_EQ(base64url_decode("--__-A").value(), data);
  EXPECT_EQ(hex_encode(data), "fbeffff8");
  // Decoding takes either case of hex digit, while encoding writes lower case.
  EXPECT_EQ(hex_decode("FBEFfff8").value(), data);
}

// Each text is one the encoder never writes; each must be refused.
TEST(Codec, Base64StandardIsStrict) {
  // Offsets point at the first faulty symbol. For the trailing-bit rows, "h" is 33 and with one
  // byte coded its low four bits must be zero, but 33 & 15 = 1; "9" is 61, and 61 & 3 = 1 breaks
  // the two-bit rule.
  const struct {
    const char* text;
    const char* message;
  } cases[] = {
      {"Zg", "invalid input length 2"},                    // padding missing
      {"Zg=", "invalid input length 3"},                   // padding short
      {"Zg===", "invalid input length 5"},
      {"Z===", "invalid padding at offset 1"},             // three "=" never occur
      {"====", "invalid padding at offset 1"},
      {"Zg=a", "invalid padding at offset 2"},             // "=" inside the data
      {"Zg==Zg==", "invalid padding at offset 2"},         // padding then more data
      {"=Zm9", "invalid padding at offset 0"},
      {"Zh==", "non-zero trailing bits in the last symbol at offset 1"},
      {"Zm9=", "non-zero trailing bits in the last symbol at offset 2"},
      {"Zm-v", "invalid byte 45 at offset 2"},             // URL-safe symbol
      {"Zm_v", "invalid byte 95 at offset 2"},
      {"Zm 9", "invalid byte 32 at offset 2"},             // no whitespace
      {"Zm9v\n\n\n\n", "invalid byte 10 at offset 4"},
      {"Zm9\xc3", "invalid byte 195 at offset 3"},
  };
  for (const auto& c : cases) {
    const auto r = base64_decode(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error().message, c.message) << c.text;
  }
}

TEST(Codec, Base64UrlIsStrict) {
  // Without padding a length of 1 mod 4 is refused, as six bits cannot hold a byte; the same
  // trailing-bit rule as the standard form applies.
  const struct {
    const char* text;
    const char* message;
  } cases[] = {
      {"Zg==", "padding is not allowed (offset 2)"},
      {"Zm8=", "padding is not allowed (offset 3)"},
      {"Z", "invalid input length 1"},                    // one symbol holds no byte
      {"Zm9vY", "invalid input length 5"},
      {"Zm9v+w", "invalid byte 43 at offset 4"},           // standard-alphabet symbols
      {"Zm9v/w", "invalid byte 47 at offset 4"},
      {"Zm9v w", "invalid byte 32 at offset 4"},
      {"Zh", "non-zero trailing bits in the last symbol at offset 1"},
      {"Zm9", "non-zero trailing bits in the last symbol at offset 2"},
  };
  for (const auto& c : cases) {
    const auto r = base64url_decode(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error().message, c.message) << c.text;
  }
}

TEST(Codec, HexDecodeRefusesOddLengthAndNonDigits) {
  // Prefixes and whitespace are refused too: "0x00" fails at the x.
  const struct {
    const char* text;
    const char* message;
  } cases[] = {
      {"abc", "odd input length 3"},
      {"0g", "invalid byte 103 at offset 1"},
      {" 0", "invalid byte 32 at offset 0"},
      {"0x00", "invalid byte 120 at offset 1"},
  };
  for (const auto& c : cases) {
    const auto r = hex_decode(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error().message, c.message) << c.text;
  }
}

TEST(Codec, Base58Vectors) {
  // Each leading zero byte becomes one "1", the alphabet's zero digit, and the rest is the number
  // in base 58, so {00 00 01} is "11" then "2".
  const struct {
    ByteVec data;
    const char* text;
  } cases[] = {
      {{}, ""},
      {{0x00}, "1"},
      {{0x00, 0x00, 0x01}, "112"},
      {{0x00, 0x00, 0x28, 0x7f, 0xb4, 0xcd}, "11233QC4"},
      {{0xff, 0xff, 0xff, 0xff}, "7YXq9G"},
      {bytes_of("Hello World!"), "2NEpo7TZRRrLZSi2U"},
      {bytes_of("The quick brown fox jumps over the lazy dog."),
       "USm3fpXnKG5EUBx2ndxBDMPVciP5hGey2Jh4NDv6gmeo1LkMeiKrLJUUBk6Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base58_encode(c.data), c.text);
    EXPECT_EQ(base58_decode(c.text).value(), c.data) << c.text;
  }
}

TEST(Codec, Base58ErrorsNameTheCharacterAndOffset) {
  const struct {
    std::string text;
    const char* message;
  } cases[] = {
      {"0", "provided string contained invalid character '0' at byte 0"},
      {"abcO", "provided string contained invalid character 'O' at byte 3"},
      {"1I", "provided string contained invalid character 'I' at byte 1"},
      {"zl", "provided string contained invalid character 'l' at byte 1"},
      {"z+", "provided string contained invalid character '+' at byte 1"},
      {"z\"", "provided string contained invalid character '\"' at byte 1"},
      {"z'", "provided string contained invalid character '\\'' at byte 1"},
      {"z\\", "provided string contained invalid character '\\\\' at byte 1"},
      {"z\n", "provided string contained invalid character '\\n' at byte 1"},
      {std::string("z\0", 2), "provided string contained invalid character '\\0' at byte 1"},
      {"z\x01", "provided string contained invalid character '\\u{1}' at byte 1"},
      {"z\x7f", "provided string contained invalid character '\\u{7f}' at byte 1"},
      {"ab\xc3\xa9", "provided string contained non-ascii character starting at byte 2"},
      {"\xff" "0", "provided string contained non-ascii character starting at byte 0"},
      {"0\xff", "provided string contained invalid character '0' at byte 0"},  // first fault wins
  };
  for (const auto& c : cases) {
    const auto r = base58_decode(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error().message(), c.message);
  }
  // No decode here writes into a caller buffer, so this kind is built directly to pin its text.
  EXPECT_EQ(Base58Error{Base58Error::Kind::BufferTooSmall}.message(),
            "buffer provided to decode base58 encoded string into was too small");
}

TEST(Codec, RandomRoundTrip) {
  // A fixed seed makes a failing round repeat; lengths run from 0 to 79.
  std::mt19937 rng(20240611);
  for (int n = 0; n < 600; ++n) {
    ByteVec data(rng() % 80);
    for (auto& b : data) b = static_cast<std::uint8_t>(rng());
    // Leading zeros exercise base58's "1" prefix.
    if (n % 5 == 0 && !data.empty()) data[0] = 0;
    ASSERT_EQ(hex_decode(hex_encode(data)).value(), data);
    ASSERT_EQ(base64_decode(base64_encode(data)).value(), data);
    ASSERT_EQ(base64url_decode(base64url_encode(data)).value(), data);
    ASSERT_EQ(base58_decode(base58_encode(data)).value(), data);
  }
}

// Any one-symbol change of a valid base64 text either fails or decodes to
// other bytes that re-encode to exactly that text: one text per value.
TEST(Codec, Base64TextsAreCanonical) {
  std::mt19937 rng(7);
  // Both alphabets, "=" and a space are drawn, so a change can cross alphabets or add padding;
  // drawing the symbol already there leaves the text valid, which still passes.
  const std::string symbols = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/-_= ";
  for (int n = 0; n < 2000; ++n) {
    // At least one byte, so both texts are non-empty and the index modulo below never divides by
    // zero.
    ByteVec data(1 + rng() % 10);
    for (auto& b : data) b = static_cast<std::uint8_t>(rng());
    std::string std_text = base64_encode(data);
    std::string url_text = base64url_encode(data);
    std_text[rng() % std_text.size()] = symbols[rng() % symbols.size()];
    url_text[rng() % url_text.size()] = symbols[rng() % symbols.size()];
    // Refused texts need no further check.
    if (const auto r = base64_decode(std_text)) {
      ASSERT_EQ(base64_encode(*r), std_text);
    }
    if (const auto r = base64url_decode(url_text)) {
      ASSERT_EQ(base64url_encode(*r), url_text);
    }
  }
}
