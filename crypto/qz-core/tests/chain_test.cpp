/*
 * Tests the row hash chain. compute_row_hash feeds SHA-256 the six header texts, each ended by
 * NUL. Next come the public fields as name=rendering plus NUL, in UTF-8 byte order of names. Then
 * each group follows as group:name, ct: with the raw ciphertext, and its tags in name order.
 * Renderings follow a Python-repr-like style: top-level strings raw, nested strings quoted,
 * True/False/None, objects in their own member order. ChainState hands out per-type sequence
 * numbers paired with the last committed hash, and envelope helpers decide which header text may
 * be written as-is.
 */
#include "qz_core/chain.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "qz_core/envelope.hpp"
#include "qz_core/json.hpp"

using qz_core::ChainState;
using qz_core::GroupInput;
using qz_core::Json;
using qz_core::RowHashFields;
using qz_core::RowHashGroups;
using qz_core::RowHashInput;
namespace chain = qz_core::chain;

namespace {

using namespace std::string_literals;

// The hash text of an explicitly spelled byte stream.
std::string hash_of(const std::string& stream) { return chain::hash_text(qz_base::sha256(stream)); }

// The stream for a row whose six headers are all empty: one terminating NUL per header.
const std::string kSixEmptyHeaders(6, '\0');

// Both wrappers collect the appended output of the repr writers into a fresh string.
std::string repr(const Json& v) {
  std::string out;
  chain::python_repr(v, out);
  return out;
}

std::string str_repr(std::string_view s) {
  std::string out;
  chain::python_str_repr(s, out);
  return out;
}

}  // namespace

// A default input with null field and group pointers hashes the same as empty maps, so an absent
// map counts as empty.
TEST(RowHash, SixEmptyHeaderTexts) {
  EXPECT_EQ(chain::compute_row_hash(RowHashInput{}),
            "sha256:b0f66adc83641586656866813fd9dd0b8ebb63796075661ba45d1aa8089e1d44");
  const RowHashFields no_fields;
  const RowHashGroups no_groups;
  EXPECT_EQ(chain::compute_row_hash(RowHashInput{.public_fields = &no_fields, .groups = &no_groups}),
            hash_of(kSixEmptyHeaders));
  EXPECT_EQ(chain::kGenesisHash, "sha256:" + std::string(64, '0'));
}

// Each public value contributes name, "=", its rendering and 0x00.
TEST(RowHash, PublicFieldRenderings) {
  // Used to show that a non-finite float renders as None.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const struct {
    Json value;
    std::string rendering;
  } cases[] = {
      {Json("abc"), "abc"},
      {Json(""), ""},
      {Json("it's \"raw\"\n\x01"), "it's \"raw\"\n\x01"},  // top-level strings: no quotes, no escapes
      {Json::array({"abc"}), "['abc']"},
      {Json(5), "5"},
      {Json(-5), "-5"},
      {Json(std::numeric_limits<std::uint64_t>::max()), "18446744073709551615"},
      {Json(1.0), "1.0"},
      {Json(-0.0), "-0.0"},
      {Json(1e16), "1e+16"},
      {Json(1e-6), "1e-6"},
      {Json(true), "True"},
      {Json(false), "False"},
      {Json(nullptr), "None"},
      {*qz_core::parse_json(R"({"b":1,"a":null})"), "{'b': 1, 'a': None}"},
      {Json::array(), "[]"},
      {Json::object(), "{}"},
      {*qz_core::parse_json(R"([[1.5,[]],{"k":{"z":false,"y":[true]}},"x"])"),
       "[[1.5, []], {'k': {'z': False, 'y': [True]}}, 'x']"},
      {Json::array({"it's"}), "[\"it's\"]"},
      {Json::array({"a'b\"c"}), "['a\\'b\"c']"},
      {Json::array({"say \"hi\""}), "['say \"hi\"']"},
      {Json::array({"\t"}), "['\\t']"},
      {Json::array({"\x0b"}), "['\\x0b']"},
      {Json::array({"\xC3\xA9\xE2\x80\xA8"}), "['\xC3\xA9\xE2\x80\xA8']"},
      {Json::object({{"it's", 1}}), "{\"it's\": 1}"},
      // A non-finite float is written to the line as null and read back as
      // None; the rendering must agree with that.
      {Json(nan), "None"},
      {Json::array({nan}), "[None]"},
  };
  for (const auto& c : cases) {
    // The map holds pointers, so the pointed-to values must still be alive when compute_row_hash
    // runs; here they live in cases.
    const RowHashFields fields{{"n", &c.value}};
    EXPECT_EQ(chain::compute_row_hash(RowHashInput{.public_fields = &fields}),
              hash_of(kSixEmptyHeaders + "n=" + c.rendering + '\0'))
        << c.rendering;
  }
}

TEST(RowHash, FullStream) {
  const Json v_z = 1, v_e = "x", v_big = "B", v_a = Json::array({1, "y"});
  RowHashFields fields;
  // Inserted in no particular order; the map orders by UTF-8 bytes.
  fields.emplace("z", &v_z);
  fields.emplace("\xC3\xA9", &v_e);
  fields.emplace("a", &v_a);
  fields.emplace("B", &v_big);

  // Groups come out in byte order a, b, "é". A group with no ciphertext and no tags still
  // contributes "group:é\0ct:\0".
  RowHashGroups groups;
  groups["b"] = GroupInput{{0x00, 0xff}, {}};
  // Ciphertext bytes, 0x00 included, go into the stream verbatim after "ct:" and are followed by
  // one NUL, giving "ct:c\0t\0".
  groups["a"] = GroupInput{{'c', 0x00, 't'}, {{"name", "hmac-sha256:v1:11"}, {"age", "hmac-sha256:v1:22"}}};
  groups["\xC3\xA9"] = GroupInput{{}, {}};

  const RowHashInput input{.device_identity = "did:key:z6Mk",
                           .timestamp = "2024-01-01T00:00:00.000000Z",
                           .event_id = "e1",
                           .event_type = "app.login",
                           .level = "info",
                           .prev_hash = chain::kGenesisHash,
                           .public_fields = &fields,
                           .groups = &groups};
  // Header order is device_identity, timestamp, event_id, event_type, level, prev_hash. Fields
  // then run B, a, z, "é" by byte value, and tags within group a run age before name.
  const std::string stream = "did:key:z6Mk\0"s "2024-01-01T00:00:00.000000Z\0"s "e1\0"s "app.login\0"s "info\0"s +
                             std::string(chain::kGenesisHash) + '\0' +
                             "B=B\0"s "a=[1, 'y']\0"s "z=1\0"s "\xC3\xA9=x\0"s
                             "group:a\0"s "ct:c\0t\0"s "age=hmac-sha256:v1:22\0"s "name=hmac-sha256:v1:11\0"s
                             "group:b\0"s "ct:\0\xff\0"s
                             "group:\xC3\xA9\0"s "ct:\0"s;
  EXPECT_EQ(chain::compute_row_hash(input), hash_of(stream));

  // Every header takes part.
  RowHashInput other = input;
  // Changing only the level must change the hash.
  other.level = "warn";
  EXPECT_NE(chain::compute_row_hash(other), chain::compute_row_hash(input));
}

// Pieces larger than the feed's internal block still hash as one stream.
TEST(RowHash, LongPieces) {
  const std::string big(5000, 'q');
  const Json value = Json::array({big});
  const RowHashFields fields{{"f", &value}};
  RowHashGroups groups;
  groups["g"] = GroupInput{qz_core::Bytes(3000, 0x41), {{"t", big}}};
  const RowHashInput input{.event_id = big, .public_fields = &fields, .groups = &groups};
  // event_id is the third header, so two NULs for the empty identity and timestamp precede it.
  // Four follow: its own, then event_type, level and prev_hash. The 3000 bytes of 0x41 appear as
  // 'A'.
  const std::string stream = "\0\0"s + big + "\0\0\0\0"s + "f=['" + big + "']\0"s + "group:g\0ct:"s +
                             std::string(3000, 'A') + "\0t="s + big + '\0';
  EXPECT_EQ(chain::compute_row_hash(input), hash_of(stream));
}

TEST(PythonRepr, StringQuoting) {
  const struct {
    std::string text, repr;
  } cases[] = {
      {"", "''"},
      {"abc", "'abc'"},
      {"it's", "\"it's\""},
      {"say \"hi\"", "'say \"hi\"'"},
      {"a'b\"c", "'a\\'b\"c'"},
      {"\t\n\r\\", "'\\t\\n\\r\\\\'"},
      {"\x01\x1f\x7f"s, "'\\x01\\x1f\\x7f'"},
      {"\0"s, "'\\x00'"},
      {"\x0c", "'\\x0c'"},
      {"\xC3\xA9\xE2\x80\xA8\xC2\x85", "'\xC3\xA9\xE2\x80\xA8\xC2\x85'"},
      {"it's\t", "\"it's\\t\""},
  };
  for (const auto& c : cases) EXPECT_EQ(str_repr(c.text), c.repr) << c.text;
  // Members keep the object's own order.
  EXPECT_EQ(repr(*qz_core::parse_json(R"({"z":1,"a":{"y":2,"b":3}})")), "{'z': 1, 'a': {'y': 2, 'b': 3}}");
}

// advance returns the next number and the last committed hash; a type's first call gives 1 and the
// genesis hash.
TEST(ChainState, AdvanceCommitSeed) {
  ChainState state;
  const std::string h1 = "sha256:" + std::string(64, '1');
  const std::string h2 = "sha256:" + std::string(64, '2');

  EXPECT_EQ(state.advance("a"), std::make_pair(std::uint64_t{1}, std::string(chain::kGenesisHash)));
  state.commit("a", h1);
  EXPECT_EQ(state.advance("a"), std::make_pair(std::uint64_t{2}, h1));
  // Without a commit in between, consecutive numbers share the previous hash.
  EXPECT_EQ(state.advance("a"), std::make_pair(std::uint64_t{3}, h1));

  // Commit of a type without head creates none.
  state.commit("b", h2);
  EXPECT_EQ(state.advance("b"), std::make_pair(std::uint64_t{1}, std::string(chain::kGenesisHash)));

  // Seed replaces the given heads exactly and leaves the others alone.
  state.seed({{"b", {41, h2}}, {"c", {7, h1}}});
  EXPECT_EQ(state.advance("b"), std::make_pair(std::uint64_t{42}, h2));
  EXPECT_EQ(state.advance("c"), std::make_pair(std::uint64_t{8}, h1));
  EXPECT_EQ(state.advance("a"), std::make_pair(std::uint64_t{4}, h1));
  state.seed({{"a", {0, h2}}});
  EXPECT_EQ(state.advance("a"), std::make_pair(std::uint64_t{1}, h2));
}

// 8 threads making 2000 advances each on one type must yield 16000 distinct numbers topping out at
// 16000, that is, exactly 1..16000 with no gaps or repeats.
TEST(ChainState, ConcurrentAdvancesHandOutDistinctNumbers) {
  ChainState state;
  constexpr int kThreads = 8, kEach = 2000;
  std::vector<std::vector<std::uint64_t>> seen(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // Each thread writes only its own vector in seen, so that vector needs no lock; state is the
    // only shared object.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        seen[t].push_back(state.advance("e").first);
        state.commit("e", "sha256:x");
      }
    });
  }
  for (auto& th : threads) th.join();
  std::set<std::uint64_t> all;
  for (const auto& v : seen) all.insert(v.begin(), v.end());
  EXPECT_EQ(all.size(), std::size_t{kThreads * kEach});
  EXPECT_EQ(*all.rbegin(), std::uint64_t{kThreads * kEach});
}

TEST(Envelope, SafeStringField) {
  std::string line = "{";
  // The helper appends "name":"value" with no comma or braces, so the caller supplies the
  // separators.
  qz_core::envelope::write_safe_string_field(line, "level", "info");
  line += ',';
  qz_core::envelope::write_safe_string_field(line, "row_hash", "");
  EXPECT_EQ(line, R"({"level":"info","row_hash":"")");

  const struct {
    std::string text;
    bool safe;
  } cases[] = {
      {"", true},
      {"2024-01-01T00:00:00Z", true},
      {"\xC3\xA9 /\x7f'", true},
      {"a\"b", false},
      {"a\\b", false},
      {"a\nb", false},
      {"\x1f", false},
      {"\0"s, false},
  };
  // Text is safe unless it contains a quote, a backslash or a byte below 0x20, NUL included; DEL,
  // the apostrophe, the slash and multibyte UTF-8 are accepted.
  for (const auto& c : cases) EXPECT_EQ(qz_core::envelope::is_safe_header_text(c.text), c.safe) << c.text;
}
