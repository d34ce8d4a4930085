// The reader of many JSON texts against parse_json: the same value (member
// order, number kinds and bits, duplicate keys) or the same error for every
// text, and the log reader giving what parse_json gives for every line.
#include <gtest/gtest.h>

#include <bit>
#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "fs_test_util.hpp"
#include "json_mutation.hpp"
#include "qz_base/utf8.hpp"
#include "qz_core/fs_storage.hpp"
#include "qz_core/json.hpp"
#include "qz_core/json_text_reader.hpp"
#include "qz_core/log_file.hpp"

namespace {

using qz_core::Json;
using qz_core::JsonTextReader;

// The value with every kind spelled out: an unsigned 0 and a signed 0 (or
// 1 and 1.0) differ here, as they do for the engine.
void describe(const Json& v, std::string& out) {
  // Each kind gets its own tag ('u', 'i', 'f'), so an unsigned 1, a signed 1 and 1.0 never give
  // the same text, and two readers agree only if they chose the same kind.
  switch (v.type()) {
    case Json::value_t::object:
      out += '{';
      // Members come in the order the value holds them, so a difference in member order or in
      // which place a duplicate key keeps shows up in the text.
      for (const auto& [k, m] : v.items()) {
        out += Json(k).dump() + ':';
        describe(m, out);
        out += ',';
      }
      out += '}';
      return;
    case Json::value_t::array:
      out += '[';
      for (const Json& m : v) {
        describe(m, out);
        out += ',';
      }
      out += ']';
      return;
    case Json::value_t::number_unsigned:
      out += 'u';
      out += std::to_string(v.get<std::uint64_t>());
      return;
    case Json::value_t::number_integer:
      out += 'i';
      out += std::to_string(v.get<std::int64_t>());
      return;
    case Json::value_t::number_float: {
      // "f" plus 16 hex digits plus the terminator is 18 bytes, well within 24. Comparing raw bits
      // tells -0.0 from 0.0 and catches any rounding difference in the last bit.
      char bits[24];
      std::snprintf(bits, sizeof bits, "f%016llx",
                    static_cast<unsigned long long>(std::bit_cast<std::uint64_t>(v.get<double>())));
      out += bits;
      return;
    }
    // Strings, booleans and null fall through to the compact dump.
    default: out += v.dump(); return;
  }
}

std::string outcome(const std::expected<Json, qz_core::JsonError>& r) {
  // Errors are compared by their text(), so both readers must give the same error text, not merely
  // both fail.
  if (!r) return "error: " + r.error().text();
  std::string out;
  describe(*r, out);
  return out;
}

// depth opening brackets then depth closing ones; nested(0) is the empty string.
std::string nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

std::string writer_line(int seq) {
  return R"({"device_identity":"did:key:z6MkiTBz1ymuepAQ4HEHYSF1H8quG5GLVVQR3djdX3mDooWp",)"
         R"("timestamp":"2026-01-01T00:00:00.000000Z","event_id":"0190-0000","event_type":"order.created",)"
         R"("level":"info","sequence":)" +
         std::to_string(seq) +
         R"(,"prev_hash":"sha256:00","row_hash":"sha256:11","signature":"","run_id":"ab",)"
         R"("default":{"ciphertext":"QUJD","field_hashes":{"f1":"hmac-sha256:v1:ff"}}})";
}

std::vector<std::string> corpus() {
  std::vector<std::string> texts = {
      writer_line(0), writer_line(1), writer_line(2147483647),
      // numbers: kinds, signs, ranges, rounding
      "0", "-0", "[-0]", R"({"a":-0})", R"({"a":-0,"b":"x-0"})", R"({"a":0,"b":"x-0"})", R"({"t":"2026-01-05","n":0})",
      "-0.0", "0.0", "1", "1.0", "1e3", "1E+2", "1e-7", "-1", "-1.5", "0.1", "5e-324", "2.4e-324", "1e-400", "-1e-400",
      "1.7976931348623157e308", "1.7976931348623159e308", "1e400", "-1e400", "9223372036854775807",
      "9223372036854775808", "-9223372036854775808", "-9223372036854775809", "18446744073709551615",
      "18446744073709551616", "123456789012345678901234567890", "-123456789012345678901234567890", "01", "-01", "1.",
      ".5", "+1", "1e", "-", "0x10", "1_000", "[1.0,1,1e0,-0,0,-0.0]",
      R"({"sequence":18446744073709551616,"n":1e3,"m":-1,"o":1.0})",
      // strings and escapes
      R"("\u0000")", R"("a\u0000b")", R"("\"\\\/\b\f\n\r\t")", R"("\u00e9\u20ac\ud83d\ude00")", R"("\ud800")",
      R"("\udc00")", R"("\ud800\u0041")", R"("\ud800\udbff")", R"("\x")", "\"a\tb\"", "\"a\x01\"", "\"\xc3\xa9\"",
      "\"\xff\"", "\"\xc3\"", "\"\xed\xa0\x80\"", "\"\xf4\x90\x80\x80\"", std::string("\"a\0b\"", 5),
      // escaped keys, duplicate keys (last value, first place)
      R"({"a":1,"\u0061":2})", R"({"a":1,"b":2,"a":3})", R"({"a":{"x":1},"b":0,"a":[2]})", R"({"a":[1],"a":{"y":2}})",
      R"({"a":1,"a":2,"a":3,"b":{"c":1,"c":{"d":1,"d":2}}})", R"({"\u0000":1,"":2,"\u0000":3})",
      R"({"event\u005ftype":"x","event_type":"y"})",
      // white space, byte order marks, NUL, trailing bytes
      " {} ", "\t[]\r", "\xEF\xBB\xBF{}", "\xEF\xBB\xBF\xEF\xBB\xBF{}", " \xEF\xBB\xBF{}", "{}\xEF\xBB\xBF",
      std::string("{}\0", 3), std::string("\0{}", 3), std::string("{\"a\":\0}", 7), "{} x", "{}{}", "", " ", "\n",
      "\n\n{}\n", "{\n\"a\"\n:\n1\n}",
      // literals and structure
      "true", "false", "null", "tru", "nul", "[1,]", "{\"a\":1,}", "{\"a\"}", "{1:2}", "[", "]", "{", "}", "[[]",
      R"({"a":[true,false,null,{"b":[]}]})",
  };
  // Objects past a short scan for repeated keys, with keys repeated on
  // both sides of it.
  for (const int width : {17, 40}) {
    std::string wide = "{";
    for (int i = 0; i < 2 * width; ++i) {
      wide += "\"k";
      // Keys cycle modulo width - 7, so width 17 writes 34 members over only ten keys, k0 to k9,
      // each several times; width 40 writes 80 members over k0 to k32.
      wide += std::to_string(i % (width - 7));
      wide += "\":";
      wide += std::to_string(i);
      wide += ',';
    }
    // A last k5 whose value is an object, so the kept value of a repeated key also changes type.
    wide += "\"k5\":{\"a\":1}}";
    texts.push_back(wide);
  }
  for (const std::size_t depth : {1u, 127u, 128u, 129u, 130u, 1000u}) {
    texts.push_back(nested(depth));
    // The object adds one level, so both texts nest to depth; for depth 1 this gives {"a":}, an
    // error text.
    texts.push_back(R"({"a":)" + nested(depth - 1) + "}");
  }
  return texts;
}

TEST(JsonTextReader, AgreesWithParseJson) {
  JsonTextReader reader;
  for (const std::string& text : corpus()) {
    EXPECT_EQ(outcome(reader.parse(text)), outcome(qz_core::parse_json(text))) << "text: " << text;
  }
}

TEST(JsonTextReader, ParsesInPlaceWhenPadded) {
  JsonTextReader reader;
  for (const std::string& text : corpus()) {
    // What follows the text in memory must not matter.
    std::string padded = text + std::string(JsonTextReader::padding(), '1');
    // The view ends at the text but the bytes after it are digits; for the text "1", a reader that
    // ran past the end would see "111...", so any overrun changes the outcome.
    EXPECT_EQ(outcome(reader.parse_padded(std::string_view(padded).substr(0, text.size()))),
              outcome(qz_core::parse_json(text)))
        << "text: " << text;
  }
}

TEST(JsonTextReader, AgreesWithParseJsonOnRandomMutations) {
  JsonTextReader reader;
  // A fixed seed makes every run try the same mutations, so a failure can be reproduced from the
  // printed index.
  std::mt19937_64 rng(20261214);
  const std::vector<std::string> seeds = corpus();
  std::size_t values = 0;
  // The three-second deadline can stop the loop before 10000 mutations; the count of valid values
  // below must still pass then.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  for (int i = 0; i < 10000 && std::chrono::steady_clock::now() < deadline; ++i) {
    // Odd rounds damage a writer line, even rounds a corpus text.
    const std::string seed = i % 2 ? writer_line(static_cast<int>(rng() % 1000)) : seeds[rng() % seeds.size()];
    const std::string text = qz_test::mutate_json_text(seed, rng);
    const std::string got = outcome(reader.parse(text));
    ASSERT_EQ(got, outcome(qz_core::parse_json(text))) << "mutation " << i << ": " << text;
    // Counts only mutations both readers accepted.
    values += got.starts_with("error") ? 0 : 1;
  }
  // Enough mutations stay valid for the comparison to mean something.
  EXPECT_GT(values, 500u);
}

TEST(JsonTextReader, LogReaderGivesWhatParseJsonGivesPerLine) {
  qz_test::TempDir dir;
  qz_core::FsStorage storage;
  std::mt19937_64 rng(5);
  const std::vector<std::string> seeds = corpus();
  for (int round = 0; round < 20; ++round) {
    std::vector<std::string> lines;
    std::string text;
    for (int i = 0; i < 50; ++i) {
      // About half the lines are writer lines, the rest corpus texts; a third of either kind is
      // then damaged.
      std::string line = rng() % 2 ? writer_line(i) : seeds[rng() % seeds.size()];
      if (rng() % 3 == 0) line = qz_test::mutate_json_text(std::move(line), rng);
      // Lines are what lies between line feeds; the file must be UTF-8.
      if (line.find('\n') != std::string::npos || qz_base::check_utf8(line)) continue;
      lines.push_back(line);
      text += line + "\n";
    }
    // The last line short enough that the reader must copy it to parse it.
    if (round % 2) {
      lines.push_back("[1]");
      text += "[1]";
    }
    const std::string path = dir.path() + "/log" + std::to_string(round);
    qz_test::put(path, text);
    // open is where the UTF-8 check of the whole file happens, so it must succeed here for the
    // line-by-line comparison to start.
    auto reader = qz_core::LogFileReader::open(path, storage);
    ASSERT_TRUE(reader) << reader.error().message();
    std::size_t at = 0;
    while (auto next = reader->next()) {
      while (at < lines.size() && lines[at].empty()) ++at;
      ASSERT_LT(at, lines.size());
      const auto want = qz_core::parse_json_result(lines[at]);
      // Both sides go through the Result wrapper, so an error must match in its full message,
      // position included.
      ASSERT_EQ(next->has_value(), want.has_value()) << lines[at];
      if (want) {
        std::string a, b;
        describe(**next, a);
        describe(*want, b);
        EXPECT_EQ(a, b) << lines[at];
      } else {
        EXPECT_EQ(next->error().message(), want.error().message()) << lines[at];
      }
      ++at;
    }
    while (at < lines.size() && lines[at].empty()) ++at;
    EXPECT_EQ(at, lines.size()) << "round " << round;
  }
}

}  // namespace
