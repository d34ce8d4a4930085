/*
 * Tests that canonical JSON encoding gives one fixed text per value. Integers stay integers.
 * Doubles always carry a fraction or an exponent, and switch to exponent form outside a magnitude
 * window. Strings escape only the quote, the backslash and bytes below 0x20. Object keys are
 * sorted by raw UTF-8 bytes at every depth. Each case goes through both canonical_bytes and encode
 * into a std::string and checks that they agree, and non-finite floats must fail with
 * InvalidConfig. The last test covers aad_bytes_for, which picks one group's object out of a JSON
 * text held in the qz_aad member.
 */
#include "qz_core/canonical.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <random>
#include <string>

#include "qz_core/json.hpp"
#include "qz_core/sealed_object.hpp"

using qz_core::Bytes;
using qz_core::Error;
using qz_core::Json;
namespace canonical = qz_core::canonical;
namespace sealed_object = qz_core::sealed_object;

namespace {

// Copies the bytes one-for-one into a std::string, so byte results can be compared against text
// literals.
std::string as_text(const Bytes& b) { return std::string(b.begin(), b.end()); }

// Canonical text through both output buffer kinds; they must agree.
std::string canon(const Json& v) {
  auto bytes = canonical::canonical_bytes(v);
  EXPECT_TRUE(bytes.has_value()) << v.dump();
  std::string text;
  EXPECT_TRUE(canonical::encode(v, text).has_value());
  // Returning a sentinel on failure keeps the caller's EXPECT_EQ failing with a readable value
  // instead of dereferencing an empty result.
  if (!bytes) return "<error>";
  EXPECT_EQ(as_text(*bytes), text);
  return text;
}

// Assigns members in the order given, so the tests can hand keys over unsorted and the canonical
// sort, not the input order, decides the output.
Json object_in_order(std::initializer_list<std::pair<std::string, Json>> members) {
  Json o = Json::object();
  for (const auto& [k, v] : members) o[k] = v;
  return o;
}

}  // namespace

// Integers print with no fraction and doubles always keep ".0" or an exponent, so 1 and 1.0 stay
// distinct. For example, 1e15 prints plain as 1000000000000000.0 while 1e16 becomes 1e+16, and
// 0.00001 stays plain while 0.000001 becomes 1e-6. Exponents carry an explicit sign and no leading
// zero, and 0.1 + 0.2 shows that the shortest round-tripping digits are used.
TEST(CanonicalJson, Numbers) {
  const struct {
    Json value;
    std::string text;
  } cases[] = {
      {Json(1), "1"},
      {Json(1u), "1"},
      {Json(-42), "-42"},
      {Json(0), "0"},
      {Json(std::numeric_limits<std::uint64_t>::max()), "18446744073709551615"},
      {Json(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808"},
      {Json(1.0), "1.0"},
      {Json(-1.0), "-1.0"},
      {Json(0.0), "0.0"},
      {Json(-0.0), "-0.0"},
      {Json(12.5), "12.5"},
      {Json(0.1), "0.1"},
      {Json(0.1 + 0.2), "0.30000000000000004"},
      {Json(100.0), "100.0"},
      {Json(1e15), "1000000000000000.0"},
      {Json(1234567890123456.7), "1234567890123456.8"},
      {Json(9999999999999998.0), "9999999999999998.0"},
      {Json(1e16), "1e+16"},
      {Json(1e20), "1e+20"},
      {Json(1.5e300), "1.5e+300"},
      {Json(0.00001), "0.00001"},
      {Json(0.000012), "0.000012"},
      {Json(0.000001), "1e-6"},
      {Json(1.5e-7), "1.5e-7"},
      {Json(-2.5e-10), "-2.5e-10"},
      {Json(DBL_MAX), "1.7976931348623157e+308"},
      {Json(-DBL_MAX), "-1.7976931348623157e+308"},
      {Json(5e-324), "5e-324"},
      {Json(DBL_MIN), "2.2250738585072014e-308"},
  };
  for (const auto& c : cases) EXPECT_EQ(canon(c.value), c.text) << c.text;
}

// The parser must keep the source's integer/float split: 1E2 has an exponent, so it reads as a
// float and prints 100.0, while the largest uint64 stays an exact integer.
TEST(CanonicalJson, ParsedNumbersKeepIntegerVersusFloat) {
  EXPECT_EQ(canon(*qz_core::parse_json("[1,1.0,-0.0,-3,1E2,18446744073709551615]")),
            "[1,1.0,-0.0,-3,100.0,18446744073709551615]");
}

TEST(CanonicalJson, StringsAndScalars) {
  const struct {
    Json value;
    std::string text;
  } cases[] = {
      {Json(nullptr), "null"},
      {Json(true), "true"},
      {Json(false), "false"},
      {Json(""), R"("")"},
      {Json::object(), "{}"},
      {Json::array(), "[]"},
      {Json("a/b\x7f" "\xC3\xA9\xE2\x80\xA8\xF0\x9F\x98\x80"), "\"a/b\x7f\xC3\xA9\xE2\x80\xA8\xF0\x9F\x98\x80\""},
      {Json("q\"b\\"), R"("q\"b\\")"},
      {Json("\b\t\n\f\r"), R"("\b\t\n\f\r")"},
      {Json("\x0b"), R"("\u000b")"},
      {Json(std::string("\x00\x01\x1f", 3)), R"("\u0000\u0001\u001f")"},
      {Json(" ~"), R"(" ~")"},
  };
  for (const auto& c : cases) EXPECT_EQ(canon(c.value), c.text) << c.text;

  // write_json_string is the string-escaping step on its own; it appends a quoted literal to the
  // given string.
  std::string lit;
  canonical::write_json_string("tab\there", lit);
  EXPECT_EQ(lit, R"("tab\there")");
}

// Keys compare as raw bytes. So "B" (0x42) comes before "a" (0x61), a prefix comes before its
// extensions, and "é" (lead byte 0xC3) comes after "z" (0x7A).
TEST(CanonicalJson, KeysSortedByUtf8Bytes) {
  const struct {
    Json value;
    std::string text;
  } cases[] = {
      {object_in_order({{"\xC3\xA9", 1}, {"z", 2}}), "{\"z\":2,\"\xC3\xA9\":1}"},
      {object_in_order({{"ab", 1}, {"a", 2}}), R"({"a":2,"ab":1})"},
      {object_in_order({{"a", 1}, {"B", 2}}), R"({"B":2,"a":1})"},
      // U+FF61 sorts after U+1F600 by UTF-16 units, before it by UTF-8 bytes.
      {object_in_order({{"\xF0\x9F\x98\x80", 1}, {"\xEF\xBD\xA1", 2}}),
       "{\"\xEF\xBD\xA1\":2,\"\xF0\x9F\x98\x80\":1}"},
      // Sorting reaches nested objects, including those inside arrays.
      {object_in_order({{"y", object_in_order({{"d", 1}, {"c", 2}})},
                        {"x", Json::array({object_in_order({{"f", 1}, {"e", 2}})})}}),
       R"({"x":[{"e":2,"f":1}],"y":{"c":2,"d":1}})"},
      {object_in_order({{"k\"\n", 1}}), R"({"k\"\n":1})"},
  };
  for (const auto& c : cases) EXPECT_EQ(canon(c.value), c.text) << c.text;
}

TEST(CanonicalJson, ThirtyThreeByteExample) {
  const Json v = object_in_order({{"b", 1}, {"a", Json::array({true, nullptr, "x\x01"})}});
  const std::string text = canon(v);
  EXPECT_EQ(text, R"({"a":[true,null,"x\u0001"],"b":1})");
  EXPECT_EQ(text.size(), 33u);
}

TEST(CanonicalJson, ManyMembersInReverseOrder) {
  Json v = Json::object();
  std::string expected = "{";
  // All keys k1000..k1099 have the same length, so byte order equals numeric order; inserting from
  // 99 down makes the sort reorder all 100 members.
  for (int i = 99; i >= 0; --i) v[std::string("k").append(std::to_string(1000 + i))] = i;
  for (int i = 0; i < 100; ++i) {
    // Only the first member goes without a leading comma.
    expected.append(i ? ",\"k" : "\"k").append(std::to_string(1000 + i)).append("\":").append(std::to_string(i));
  }
  EXPECT_EQ(canon(v), expected + "}");
}

// NaN and both infinities are refused wherever they sit, including inside an object nested in an
// array, with a fixed error kind and message.
TEST(CanonicalJson, NonFiniteFloatsAreRefused) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  for (const Json& v : {Json(nan), Json(inf), Json(-inf), Json::array({1, Json::object({{"a", nan}})})}) {
    auto r = canonical::canonical_bytes(v);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), Error::Kind::InvalidConfig);
    EXPECT_EQ(r.error().message(), "invalid configuration: float NaN/inf not supported in canonical form");
  }
  // encode stops at the failure and leaves what it wrote so far.
  std::string partial = "x";
  // The caller's prior "x" stays as a prefix, which shows that encode appends rather than
  // overwrites.
  EXPECT_FALSE(canonical::encode(Json::array({1, "s", inf, 2}), partial).has_value());
  EXPECT_EQ(partial, R"(x[1,"s",)");
}

// The number text must read back to exactly the same double, and choose the
// plain layout exactly for magnitudes from 1e-5 up to (not including) 1e16.
TEST(CanonicalJson, DoubleTextRoundTripsAndFollowsLayout) {
  // A fixed seed makes the random sequence reproducible, so any failure repeats on rerun.
  std::mt19937_64 rng(20240601);
  std::uniform_int_distribution<int> exp10(-330, 310);
  std::uniform_int_distribution<int> digits(1, 17);
  auto check = [](double v) {
    canonical::NumberBuffer buf;
    const std::string text(canonical::format_double(v, buf));
    ASSERT_EQ(std::strtod(text.c_str(), nullptr), v) << text;
    // Comparing bits also tells -0.0 from 0.0, which the == check above cannot.
    ASSERT_EQ(std::bit_cast<std::uint64_t>(std::strtod(text.c_str(), nullptr)), std::bit_cast<std::uint64_t>(v))
        << text;
    const double mag = std::fabs(v);
    // Zero is never scientific, so both 0.0 and -0.0 take the plain layout.
    const bool scientific = mag != 0 && (mag < 1e-5 || mag >= 1e16);
    ASSERT_EQ(text.find('e') != std::string::npos, scientific) << text;
    // The plain layout must show a decimal point, so that a double never reads back as an integer.
    ASSERT_TRUE(text.find('.') != std::string::npos || scientific) << text;
    if (scientific) {
      const auto e = text.find('e');
      ASSERT_TRUE(text[e + 1] == '+' || text[e + 1] == '-') << text;
      ASSERT_NE(text[e + 2], '0') << text;
    }
    // A fraction is never left empty; 1 must print as 1.0, not "1.".
    ASSERT_NE(text.back(), '.') << text;
  };
  for (int i = 0; i < 200000; ++i) {
    // Arbitrary bit patterns cover the whole range, subnormals included.
    const double any = std::bit_cast<double>(rng());
    // Random bit patterns include NaN and infinity, which format_double is not checked on.
    if (std::isfinite(any)) check(any);
    // Short decimals near the layout boundaries.
    const int d = digits(rng);
    // An integer below 10^17 divided by 10^(17-d); for d = 3 that is a value below 1000 with up to
    // 14 fractional digits.
    const double mantissa = static_cast<double>(rng() % 100000000000000000ull) / std::pow(10.0, 17 - d);
    // Integer division truncates toward zero, so exp10 / 20 ranges from -330/20 = -16 to 310/20 =
    // 15, scaling by 10^-16 up to 10^15.
    check(mantissa * std::pow(10.0, exp10(rng) / 20));
  }
  // The exact edges are checked: 1e-5 is plain while its next-lower neighbour is scientific, 1e16
  // is scientific while its predecessor is plain, and 5e-324 is the smallest subnormal. Each is
  // checked with both signs.
  for (double v : {1e-5, std::nextafter(1e-5, 0.0), 1e16, std::nextafter(1e16, 0.0), 1e15, 0.1, 5e-324}) {
    check(v);
    check(-v);
  }
}

// A result comes only when the line is an object whose lower-case qz_aad member is a string that
// parses as exactly one JSON object. That object must map the group name, case-sensitively, to a
// non-empty object. The result is that inner object in canonical form: keys z,a come out as a,z,
// and other groups are dropped. Trailing text, wrong types, an empty group or a differently cased
// name give nothing.
TEST(SealedObject, AadBytesFor) {
  const struct {
    std::string line;
    std::string group;
    std::optional<std::string> aad;
  } cases[] = {
      {R"({"a":1})", "g", std::nullopt},
      {R"({"qz_aad":5})", "g", std::nullopt},
      {R"({"qz_aad":""})", "g", std::nullopt},
      {R"({"qz_aad":"{not json"})", "g", std::nullopt},
      {R"({"qz_aad":"{\"g\":{\"a\":1}} x"})", "g", std::nullopt},
      {R"({"qz_aad":"[1]"})", "g", std::nullopt},
      {R"({"qz_aad":"{\"h\":{\"a\":1}}"})", "g", std::nullopt},
      {R"({"qz_aad":"{\"g\":{}}"})", "g", std::nullopt},
      {R"({"qz_aad":"{\"g\":[1]}"})", "g", std::nullopt},
      {R"({"qz_aad":"{\"g\":\"x\"}"})", "g", std::nullopt},
      {R"({"QZ_AAD":"{\"g\":{\"a\":1}}"})", "g", std::nullopt},
      {R"({"qz_aad":"{\"G\":{\"a\":1}}"})", "g", std::nullopt},
      {R"(["qz_aad"])", "g", std::nullopt},
      {R"({"qz_aad":"{\"g\":{\"z\":1,\"a\":\"x\"},\"h\":{\"b\":2}}"})", "g", R"({"a":"x","z":1})"},
      {R"({"qz_aad":"{\"g\":{\"z\":1,\"a\":\"x\"},\"h\":{\"b\":2}}"})", "h", R"({"b":2})"},
  };
  for (const auto& c : cases) {
    // Every line must parse, so each nullopt case tests aad_bytes_for's own refusal, not a parse
    // error.
    const auto line = qz_core::parse_json(c.line);
    ASSERT_TRUE(line.has_value()) << c.line;
    const auto aad = sealed_object::aad_bytes_for(*line, c.group);
    if (!c.aad) {
      EXPECT_FALSE(aad.has_value()) << c.line;
    } else {
      ASSERT_TRUE(aad.has_value()) << c.line;
      EXPECT_EQ(as_text(*aad), *c.aad);
    }
  }
}
