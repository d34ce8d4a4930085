#include "qz_base/text_trim.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace {

// The plain definition: leading white space, then everything up to the end
// of the last code point that is not white space.
std::string_view reference_trim(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    std::size_t i = begin;
    if (!qz_base::is_unicode_white_space(qz_base::next_code_point(s, i))) break;
    begin = i;
  }
  s.remove_prefix(begin);
  std::size_t end = 0;
  for (std::size_t i = 0; i < s.size();) {
    if (!qz_base::is_unicode_white_space(qz_base::next_code_point(s, i))) end = i;
  }
  return s.substr(0, end);
}

TEST(TextTrim, AgreesWithTheDefinitionOnMixedAndBrokenUtf8) {
  // Spaces, multi-byte white space (U+00A0, U+0085, U+2028), letters, and
  // bytes that break sequences, in every short arrangement drawn at random.
  const std::string pieces[] = {" ", "\t", "\n", "a", "}", "\xC2\xA0", "\xC2\x85", "\xE2\x80\xA8",
                                "\xC2", "\xE2\x80", "\x80", "\xFF", "\xC3\xA9"};
  std::mt19937 rng(7);
  for (int round = 0; round < 20000; ++round) {
    std::string s;
    const int n = static_cast<int>(rng() % 7);
    for (int k = 0; k < n; ++k) s += pieces[rng() % std::size(pieces)];
    ASSERT_EQ(qz_base::trim_white_space(s), reference_trim(s)) << "input bytes: " << s.size();
  }
  EXPECT_EQ(qz_base::trim_white_space(" \xC2\xA0{\"a\":1}\r"), "{\"a\":1}");
  EXPECT_EQ(qz_base::trim_white_space("{}"), "{}");
}

}  // namespace
