/*
 * Tests the YAML value layer: how plain scalars resolve to null, boolean, integer, float or
 * string; that parsing keeps document order, key types, core tags and aliases; which inputs are
 * refused with a Yaml-kind error; and that the writer's block-style output reads back to an equal
 * value, on fixed cases and on 3000 random trees. Small builders make the expected values, and
 * parse_ok turns a failed parse into a test failure while still returning a value so the
 * comparison that follows still runs.
 */
#include "qz_core/yaml_value.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

using qz_core::Error;
using qz_core::yaml::Mapping;
using qz_core::yaml::Sequence;
using qz_core::yaml::Value;
namespace yaml = qz_core::yaml;

namespace qz_core::yaml {
// Readable values in assertion messages.
static void PrintTo(const Value& v, std::ostream* os) { *os << flow_text(v); }
}  // namespace qz_core::yaml

namespace {

// The resolver picks signed or unsigned by sign, so expected values must too: "42" and even "-0"
// become U, and only a negative number becomes I.
Value I(std::int64_t i) { return Value::integer(i); }
Value U(std::uint64_t u) { return Value::unsigned_integer(u); }
Value F(double d) { return Value::floating(d); }
Value B(bool b) { return Value::boolean(b); }
Value S(const char* s) { return Value(s); }
// Entries are pushed in the order listed, which is the document order the parse tests expect back.
Value Map(std::initializer_list<std::pair<Value, Value>> entries) {
  Mapping m;
  for (const auto& [k, v] : entries) m.push_back(k, v);
  return Value(std::move(m));
}
Value Seq(std::initializer_list<Value> items) { return Value(Sequence(items)); }

// On failure the input text and the parser's message are reported, and a null Value is returned so
// EXPECT_EQ still runs and prints both sides.
Value parse_ok(std::string_view text) {
  auto v = yaml::parse(text);
  EXPECT_TRUE(v.has_value()) << text << " -> " << (v ? "" : v.error().message());
  return v ? *v : Value();
}

}  // namespace

// Worked cases from the table: "0o17" is 1*8+7 = 15, "0x1F" is 31, and "18446744073709551616" is
// one past the unsigned 64-bit maximum, so it falls through to a float; "1e-999" underflows to
// 0.0, while "1e999" gives infinity.
TEST(YamlValue, PlainScalarsResolveByTheCoreSchema) {
  const double inf = std::numeric_limits<double>::infinity();
  const struct {
    const char* text;
    Value expected;
  } cases[] = {
      {"", Value()},
      {"~", Value()},
      {"null", Value()},
      {"Null", Value()},
      {"NULL", Value()},
      {"nULL", S("nULL")},
      {"true", B(true)},
      {"True", B(true)},
      {"FALSE", B(false)},
      {"tRue", S("tRue")},
      // YAML 1.1 booleans are plain strings under the core schema.
      {"yes", S("yes")},
      {"on", S("on")},
      {"off", S("off")},
      {"y", S("y")},
      {"42", U(42)},
      {"+5", U(5)},
      {"-7", I(-7)},
      {"-0", U(0)},
      {"007", U(7)},
      {"0o17", U(15)},
      {"0x1F", U(31)},
      {"0x", S("0x")},
      {"0o8", S("0o8")},
      {"-0x1", S("-0x1")},
      {"18446744073709551615", U(std::numeric_limits<std::uint64_t>::max())},
      {"-9223372036854775808", I(std::numeric_limits<std::int64_t>::min())},
      {"18446744073709551616", F(18446744073709551616.0)},
      {"1.0", F(1.0)},
      {"1.", F(1.0)},
      {".5", F(0.5)},
      {"-2.5e3", F(-2500.0)},
      {"1e3", F(1000.0)},
      {"1.e2", F(100.0)},
      {"1e999", F(inf)},
      {"-1e999", F(-inf)},
      {"1e-999", F(0.0)},
      {".inf", F(inf)},
      {"-.Inf", F(-inf)},
      {"+.INF", F(inf)},
      {"1_000", S("1_000")},
      {"0b101", S("0b101")},
      {"12:30", S("12:30")},
      {"1.2.3", S("1.2.3")},
      {".", S(".")},
      {"e3", S("e3")},
      {"inf", S("inf")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(yaml::resolve_plain(c.text), c.expected) << c.text;
  }
  // NaN cannot be checked with EXPECT_EQ because it never equals itself; a signed ".nan" is not
  // accepted and stays a string.
  EXPECT_TRUE(std::isnan(*yaml::resolve_plain(".nan").as_f64()));
  EXPECT_TRUE(std::isnan(*yaml::resolve_plain(".NaN").as_f64()));
  EXPECT_TRUE(yaml::resolve_plain("-.nan").is_string());
}

TEST(YamlValue, ParseKeepsStyleTagsOrderAndKeys) {
  const struct {
    const char* text;
    Value expected;
  } cases[] = {
      {"a: 42\nb: \"42\"\nc: '42'\n", Map({{S("a"), U(42)}, {S("b"), S("42")}, {S("c"), S("42")}})},
      {"a: yes\nb: \"true\"\nc: true\n", Map({{S("a"), S("yes")}, {S("b"), S("true")}, {S("c"), B(true)}})},
      {"a:\nb: ~\nc: \"\"\n", Map({{S("a"), Value()}, {S("b"), Value()}, {S("c"), S("")}})},
      // Document order, not sorted.
      {"z: 1\na: 2\nm: 3\n", Map({{S("z"), U(1)}, {S("a"), U(2)}, {S("m"), U(3)}})},
      // Core tags are honoured.
      {"a: !!str 42\nb: !!int \"7\"\nc: !!float 1\nd: !!null ''\ne: !!bool \"false\"\nf: !!str\n",
       Map({{S("a"), S("42")}, {S("b"), U(7)}, {S("c"), F(1.0)}, {S("d"), Value()}, {S("e"), B(false)},
            {S("f"), S("")}})},
      {"a: !<tag:yaml.org,2002:str> 5\n", Map({{S("a"), S("5")}})},
      // The non-specific tag makes a string; other tags are transparent.
      {"a: ! 5\nb: !custom 5\nc: !custom \"5\"\nd: !custom {k: 1}\ne: !x &n [1]\n",
       Map({{S("a"), S("5")}, {S("b"), U(5)}, {S("c"), S("5")}, {S("d"), Map({{S("k"), U(1)}})},
            {S("e"), Seq({U(1)})}})},
      // Keys of any type, equal text but different types are different keys.
      {"1: a\n\"1\": b\ntrue: c\n~: d\n? [1, 2]\n: e\n",
       Map({{U(1), S("a")}, {S("1"), S("b")}, {B(true), S("c")}, {Value(), S("d")}, {Seq({U(1), U(2)}), S("e")}})},
      // Aliases expand to copies of their anchor.
      {"a: &x {k: [1, 2]}\nb: *x\n",
       Map({{S("a"), Map({{S("k"), Seq({U(1), U(2)})}})}, {S("b"), Map({{S("k"), Seq({U(1), U(2)})}})}})},
      {"- |\n  line1\n  line2\n- >-\n  folded\n", Seq({S("line1\nline2\n"), S("folded")})},
      {"a: 1\n...\n", Map({{S("a"), U(1)}})},
      {"", Value()},
      {"# only a comment\n", Value()},
      {"--- 5\n", U(5)},
  };
  // The comparison includes each key's type, so U(1) and S("1") must both come out as distinct
  // keys.
  for (const auto& c : cases) {
    EXPECT_EQ(parse_ok(c.text), c.expected) << c.text;
  }
}

TEST(YamlValue, ParseRefusals) {
  // kMaxDepth + 5 nested flow sequences, deeper than the reader allows before any alias is
  // involved.
  std::string deep(yaml::kMaxDepth + 5, '[');
  deep += std::string(yaml::kMaxDepth + 5, ']');
  // Within the reader's limit on its own, too deep once the alias expands.
  const std::size_t half = yaml::kMaxDepth / 2 + 10;
  // The anchor is half levels deep and the alias sits inside another half levels, so after
  // expansion the nesting is 2 * (kMaxDepth / 2 + 10), at least kMaxDepth + 19, past the limit.
  const std::string deep_alias = "a: &a " + std::string(half, '[') + std::string(half, ']') + "\nb: " +
                                 std::string(half, '[') + "*a" + std::string(half, ']') + "\n";
  // Each level doubles the expansion of the one before.
  std::string laughs = "a: &a [x, x, x, x, x, x, x, x, x, x]\n";
  // Anchors a through j: a holds ten scalars and each later anchor holds ten aliases of the one
  // before, so each level multiplies the expansion by ten and j stands for 10^10 scalars.
  for (char c = 'b'; c <= 'j'; ++c) {
    laughs += std::string(1, c) + ": &" + c + " [";
    // Only the first item omits the ", " separator; c - 1 names the previous level's anchor.
    for (int i = 0; i < 10; ++i) laughs += std::string(i ? ", *" : "*") + static_cast<char>(c - 1);
    laughs += "]\n";
  }
  const struct {
    std::string text;
    const char* needle;
  } cases[] = {
      {"a: 1\na: 2\n", "duplicate entry with key \"a\" at line 2 column 1"},
      {"{x: 1, x: 2}", "duplicate entry with key \"x\""},
      {"? [1]\n: a\n? [1]\n: b\n", "duplicate entry with key [1]"},
      {"a: 1\n---\nb: 2\n", "more than one document"},
      {"a: 1\n---\n", "more than one document"},
      {"a: [1\n", "at line"},
      {"a: b: c\n", "at line 1"},
      {"a: !!int abc\n", "invalid value \"abc\" for tag !!int"},
      {"a: !!bool yes\n", "for tag !!bool"},
      {"a: !!null x\n", "for tag !!null"},
      {"a: !!float x\n", "for tag !!float"},
      {"a: !!map [1]\n", "tag !!map cannot describe a sequence"},
      {"a: !!seq 1\n", "tag !!seq cannot describe a scalar"},
      {"a: !!str {k: 1}\n", "tag !!str cannot describe a mapping"},
      {"a: &x [1, *x]\n", "recursive alias"},
      {"a: *nope\n", "at line"},
      {"a: \"\\uD800\"\n", "at line"},
      {deep, "nesting deeper than"},
      {deep_alias, "nesting deeper than"},
      {laughs, "aliases expand to more than"},
  };
  // Every refusal must be a Yaml-kind error whose message contains the needle, which for several
  // cases includes the line and column of the fault.
  for (const auto& c : cases) {
    auto v = yaml::parse(c.text);
    ASSERT_FALSE(v.has_value()) << c.text;
    EXPECT_EQ(v.error().kind(), Error::Kind::Yaml) << c.text;
    EXPECT_NE(v.error().message().find(c.needle), std::string::npos) << c.text << " -> " << v.error().message();
  }
}

// Strings that would resolve to another type if left plain ("42", "true", "null", "", "1.0") are
// quoted, as are ones containing ": ", " #", control characters or a leading "{".
TEST(YamlValue, WriterUsesBlockStyleAndQuotesWhatWouldReadBackDifferently) {
  const struct {
    Value value;
    const char* text;
  } cases[] = {
      {Map({{S("vault"), Map({{S("url"), S("x")}, {S("enabled"), B(false)}})}}),
       "vault:\n  url: x\n  enabled: false\n"},
      {Map({{S("a"), Map({})}, {S("b"), Value()}, {S("c"), Seq({})}}), "a: {}\nb: null\nc: []\n"},
      {Map({{S("l"), Seq({S("x"), Map({{S("k"), U(1)}}), Seq({U(2)})})}}), "l:\n  - x\n  -\n    k: 1\n  -\n    - 2\n"},
      {Map({{S("n"), S("42")}, {S("t"), S("true")}, {S("z"), S("null")}, {S("e"), S("")}, {S("f"), S("1.0")}}),
       "n: \"42\"\nt: \"true\"\nz: \"null\"\ne: \"\"\nf: \"1.0\"\n"},
      {Map({{S("f"), F(2.0)}, {S("g"), F(1e20)}, {S("h"), F(-0.0)},
            {S("i"), F(-std::numeric_limits<double>::infinity())}}),
       "f: 2.0\ng: 1e+20\nh: -0.0\ni: -.inf\n"},
      {Map({{S("p"), S("./.qz/logs/qz.ndjson")}, {S("d"), S("did:key:z6Mk")}, {S("t"), S("{ceremony_id}.log")}}),
       "p: ./.qz/logs/qz.ndjson\nd: did:key:z6Mk\nt: \"{ceremony_id}.log\"\n"},
      {Map({{S("s"), S("a: b")}, {S("c"), S("x #y")}, {S("n"), S("l1\nl2\t\x01")},
            {S("u"), S("\xE2\x80\xA8 \xC3\xA9")}}),
       "s: \"a: b\"\nc: \"x #y\"\nn: \"l1\\nl2\\t\\u0001\"\nu: \"\\u2028 \xC3\xA9\"\n"},
      {Map({{U(1), S("a")}, {S("1"), S("b")}, {Seq({U(1)}), S("c")}}), "1: a\n\"1\": b\n? [1]\n: c\n"},
      {S("top"), "top\n"},
  };
  // Each case is checked twice: the exact text, and that parsing that text gives back an equal
  // value.
  for (const auto& c : cases) {
    EXPECT_EQ(yaml::write(c.value), c.text);
    EXPECT_EQ(parse_ok(yaml::write(c.value)), c.value) << c.text;
  }
  // Keys too long for the implicit form use the explicit one.
  const Value long_key = Map({{Value(std::string(1001, 'k')), U(1)}, {S("b"), U(2)}});
  // A 1001-character key is written in the explicit "? key" form, while the short key "b" after it
  // keeps the implicit form.
  EXPECT_EQ(yaml::write(long_key), "? " + std::string(1001, 'k') + "\n: 1\nb: 2\n");
  EXPECT_EQ(parse_ok(yaml::write(long_key)), long_key);
  // A byte-order mark does not disturb how tagged scalars are read.
  EXPECT_EQ(parse_ok("\xEF\xBB\xBF" "a: !x \"5\"\nb: !x 5\n"), Map({{S("a"), S("5")}, {S("b"), U(5)}}));
  // UTF-8 keys, CRLF line endings and a tag whose scalar follows on a later line after a comment
  // line; the quoted scalar stays a string, the plain 5 resolves to U(5).
  EXPECT_EQ(parse_ok("\xC3\xA9\xC3\xA9: [\xC3\xA9, !x '5', !x 5]\r\nb: !x\r\n  # c\r\n  \"5\"\r\n"),
            Map({{S("\xC3\xA9\xC3\xA9"), Seq({S("\xC3\xA9"), S("5"), U(5)})}, {S("b"), S("5")}}));
  // NaN never equals itself; check its text and that it reads back as NaN.
  const Value nan = Map({{S("x"), F(std::numeric_limits<double>::quiet_NaN())}});
  EXPECT_EQ(yaml::write(nan), "x: .nan\n");
  EXPECT_TRUE(std::isnan(*parse_ok(yaml::write(nan)).get("x")->as_f64()));
}

// The fixed seed makes every run generate the same trees, so a failure can be reproduced.
TEST(YamlValue, WriteThenParseIsIdentityForRandomValues) {
  std::mt19937_64 rng(20240611);
  const std::vector<std::string> atoms = {"",      "a",     "42",     "-1",   "0x1f", "1.5",   "1e3",  "true",
                                          "yes",   "null",  "~",      "- a",  "a: b", "#c",    "x #y", "[1]",
                                          "{a}",   "&a",    "*a",     "!t",   "|",    ">",     "'q'",  "\"d\"",
                                          " sp",   "sp ",   "tab\t",  "nl\n", "\\",   "...",   "---",  "%x",
                                          "@x",    "`x`",   "a,b",    "é",    "\xF0\x9F\x98\x80",   "k:",   "?",
                                          "\xC2\x85", "\xEF\xBB\xBF", "did:key:z6Mk", "/etc/x", "C:\\x", ".inf", "0o7"};
  std::function<Value(int)> gen = [&](int depth) -> Value {
    // Below depth 3 all nine kinds are possible (two of them maps, one a sequence); deeper, only
    // kinds 0 to 5, all scalars, are drawn, which ends the recursion.
    const int kind = static_cast<int>(rng() % (depth > 3 ? 6 : 9));
    switch (kind) {
      case 0: return Value();
      case 1: return B(rng() % 2);
      case 2: return I(static_cast<std::int64_t>(rng()));
      case 3: return U(rng());
      case 4: {
        // Shifting right by 11 leaves 53 bits, so the mantissa is exact in a double, and ldexp
        // scales it by 2^-100 up to 2^99; the round trip therefore checks that the writer prints
        // enough digits to recover the exact double.
        const double mantissa = static_cast<double>(static_cast<std::int64_t>(rng() >> 11));
        return F(std::ldexp(mantissa, static_cast<int>(rng() % 200) - 100));
      }
      case 5: {
        std::string s;
        // Zero to two atoms joined, so the empty string and mixes such as "a: b#c" or "- a..." are
        // exercised.
        const int n = static_cast<int>(rng() % 3);
        for (int i = 0; i < n; ++i) s += atoms[rng() % atoms.size()];
        return Value(s);
      }
      case 6:
      case 7: {
        Mapping m;
        const int n = static_cast<int>(rng() % 4);
        for (int i = 0; i < n; ++i) {
          // One key in five is a generated value, possibly a map or sequence that needs the
          // explicit key form; the others are an atom plus the loop index.
          Value k = (rng() % 5 == 0) ? gen(depth + 1) : Value(atoms[rng() % atoms.size()] + std::to_string(i));
          bool dup = false;
          // A key whose flow text matches an existing key is skipped, because a duplicate key
          // would make the written text fail to parse.
          for (const auto& e : m.entries()) dup = dup || yaml::flow_text(e.first) == yaml::flow_text(k);
          if (!dup) m.push_back(std::move(k), gen(depth + 1));
        }
        return Value(std::move(m));
      }
      default: {
        Sequence s;
        const int n = static_cast<int>(rng() % 4);
        for (int i = 0; i < n; ++i) s.push_back(gen(depth + 1));
        return Value(std::move(s));
      }
    }
  };
  // Each tree must write, parse without error and compare equal to the original.
  for (int i = 0; i < 3000; ++i) {
    const Value v = gen(0);
    const std::string text = yaml::write(v);
    auto back = yaml::parse(text);
    ASSERT_TRUE(back.has_value()) << text << "\n" << back.error().message();
    ASSERT_EQ(*back, v) << text;
  }
}

// describe gives the type name and, for scalars, the value in backticks or quotes; containers and
// null are named by type alone.
TEST(YamlValue, DescribeNamesValuesForTypeMessages) {
  const struct {
    Value value;
    const char* text;
  } cases[] = {
      {S("a\"b"), "string \"a\\\"b\""},
      {I(-1), "integer `-1`"},
      {U(42), "integer `42`"},
      {F(2.0), "floating point `2.0`"},
      {B(true), "boolean `true`"},
      {Value(), "null"},
      {Seq({}), "sequence"},
      {Map({}), "map"},
  };
  for (const auto& c : cases) EXPECT_EQ(yaml::describe(c.value), c.text);
  // flow_text writes one line in flow style and quotes the string "1" so it is not read as the
  // integer 1.
  EXPECT_EQ(yaml::flow_text(Map({{S("a"), Seq({U(1), S("1"), S("x y")})}})), "{a: [1, \"1\", \"x y\"]}");
}
