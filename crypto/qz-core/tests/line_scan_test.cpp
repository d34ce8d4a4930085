// The fast line scan against the full parse: the same members for every
// line, and the same chain heads and initialisation answer for whole logs.
#include <gtest/gtest.h>

#include <filesystem>
#include <random>

#include "qz_core/fs_storage.hpp"
#include "qz_core/log_file.hpp"
#include "qz_core/runtime/chain_seed.hpp"
#include "runtime/line_scan.hpp"
#include "json_mutation.hpp"
#include "runtime_test_util.hpp"

namespace {

using qz_core::line_scan::HeadFields;
using qz_core::line_scan::Scanner;

// The identity the writer lines carry; heads are collected for it, and the reference keeps only
// lines whose device_identity equals it.
constexpr std::string_view kMe = "did:key:z6MkiTBz1ymuepAQ4HEHYSF1H8quG5GLVVQR3djdX3mDooWp";

// Absent fields print as "-", so a field one scan found and the other did not makes the two texts
// differ.
std::string describe(const HeadFields& f) {
  std::string out = f.object ? "object" : "not an object";
  out += " type=" + (f.event_type ? std::string(*f.event_type) : "-");
  out += " seq=" + (f.sequence ? std::to_string(*f.sequence) : "-");
  out += " row=" + (f.row_hash ? std::string(*f.row_hash) : "-");
  out += " did=" + (f.device_identity ? std::string(*f.device_identity) : "-");
  return out;
}

// Both readings of one line, as text (the texts die with the next scan).
std::pair<std::string, std::string> both(Scanner& fast, Scanner& full, std::string_view line) {
  std::string a = describe(fast.scan(line));
  std::string b = describe(full.scan_reference(line));
  return {a, b};
}

// The sequence appears in event_id and row_hash too, so row "sha256:7" belongs to sequence 7; the
// largest unsigned 64-bit value is used too.
std::string writer_line(std::uint64_t seq, std::string_view type = "order.created") {
  return "{\"device_identity\":\"" + std::string(kMe) +
         "\",\"timestamp\":\"2026-01-01T00:00:00.000000Z\",\"event_id\":\"e-" + std::to_string(seq) +
         "\",\"event_type\":\"" + std::string(type) + "\",\"level\":\"info\",\"sequence\":" + std::to_string(seq) +
         ",\"prev_hash\":\"sha256:00\",\"row_hash\":\"sha256:" + std::to_string(seq) +
         "\",\"signature\":\"\",\"a\":[1,2.5,{\"b\":null}],\"g\":{\"ciphertext\":\"QUJD\",\"field_hashes\":{\"x\":"
         "\"hmac-sha256:v1:ff\"}}}";
}

// Only depth - 1 brackets: the enclosing object adds the last level, so nested(128) under "n"
// nests 128 deep in all.
std::string nested(std::size_t depth) { return std::string(depth - 1, '[') + std::string(depth - 1, ']'); }

// Lines chosen to sit where two JSON readers could differ.
std::vector<std::string> edge_lines() {
  std::vector<std::string> lines = {
      writer_line(1),
      writer_line(18446744073709551615u),
      // escaped keys and values
      R"({"event\u005ftype":"a.b","sequence":2,"row_hash":"r","device_identity":"d"})",
      R"({"event_type":"a\"b","sequence":2,"row_hash":"r\u00e9","device_identity":"d\/e"})",
      // duplicate keys: the last value counts, whatever its type
      R"({"event_type":"a","event_type":"b","sequence":1,"sequence":2,"row_hash":"x","row_hash":"y"})",
      R"({"event_type":"a","event_type":5,"sequence":1,"sequence":"2","row_hash":"x","row_hash":null})",
      R"({"sequence":3,"sequence":-3})",
      // numbers as sequence
      R"({"event_type":"a","sequence":1.0,"row_hash":"r"})",
      R"({"event_type":"a","sequence":1e3,"row_hash":"r"})",
      R"({"event_type":"a","sequence":-1,"row_hash":"r"})",
      R"({"event_type":"a","sequence":-0,"row_hash":"r"})",
      R"({"event_type":"a","sequence":0,"row_hash":"r"})",
      R"({"event_type":"a","sequence":18446744073709551616,"row_hash":"r"})",
      R"({"event_type":"a","sequence":18446744073709551615,"row_hash":"r"})",
      R"({"event_type":"a","sequence":9223372036854775808,"row_hash":"r"})",
      R"({"event_type":"a","sequence":01,"row_hash":"r"})",
      R"({"event_type":"a","sequence":1e400,"row_hash":"r"})",
      R"({"event_type":"a","sequence":2,"row_hash":"r","x":1e400})",
      R"({"event_type":"a","sequence":2,"row_hash":"r","x":-1e-400})",
      // byte order marks, NUL, other bytes and white space around
      "\xEF\xBB\xBF{\"event_type\":\"a\",\"sequence\":4,\"row_hash\":\"r\"}",
      "\xEF\xBB\xBF\xEF\xBB\xBF{\"event_type\":\"a\",\"sequence\":4,\"row_hash\":\"r\"}",
      " \xEF\xBB\xBF{\"event_type\":\"a\",\"sequence\":4,\"row_hash\":\"r\"}",
      std::string("{\"event_type\":\"a\0b\",\"sequence\":4,\"row_hash\":\"r\"}", 46),
      std::string("{\"event_type\":\"a\",\"sequence\":4,\"row_hash\":\"r\"}\0", 44),
      std::string("\0{\"event_type\":\"a\",\"sequence\":4}", 33),
      "{\"event_type\":\"a\",\"sequence\":4,\"row_hash\":\"r\"}\r",
      " \t{\"event_type\":\"a\",\"sequence\":4,\"row_hash\":\"r\"} \t",
      "{\"event_type\":\"a\",\"sequence\":4,\"row_hash\":\"r\"} x",
      "{\"event_type\":\"a\",\"sequence\":4,\"row_hash\":\"r\"}{}",
      "{\"event_type\":\"a\\ud800\",\"sequence\":4,\"row_hash\":\"r\"}",
      "{\"event_type\":\"a\\udc00\",\"sequence\":4,\"row_hash\":\"r\"}",
      "{\"event_type\":\"a\\ud83d\\ude00\",\"sequence\":4,\"row_hash\":\"r\"}",
      "{\"event_type\":\"a\\x\",\"sequence\":4,\"row_hash\":\"r\"}",
      "{\"event_type\":\"a\tb\",\"sequence\":4,\"row_hash\":\"r\"}",
      // literals, non-objects, broken structure
      R"({"event_type":"a","sequence":4,"row_hash":"r","t":tru})",
      R"({"event_type":"a","sequence":4,"row_hash":"r","t":nul})",
      R"({"event_type":"a","sequence":4,"row_hash":"r","t":[1,]})",
      R"({"event_type":"a","sequence":4,"row_hash":"r",})",
      R"(["event_type","a"])",
      R"("event_type")",
      "42",
      "null",
      "{}",
      "",
      " ",
  };
  // Depths on both sides of the nesting limit and far past it, each counting the outer object.
  for (const std::size_t depth : {126u, 127u, 128u, 129u, 130u, 1100u}) {
    lines.push_back(R"({"event_type":"a","sequence":5,"row_hash":"r","n":)" + nested(depth) + "}");
  }
  // Torn lines: every cut of a writer's line.
  const std::string full = writer_line(7);
  // Cuts advance three bytes at a time; cut 0 adds the empty line.
  for (std::size_t cut = 0; cut < full.size(); cut += 3) lines.push_back(full.substr(0, cut));
  return lines;
}

TEST(LineScan, AgreesWithTheFullParse) {
  // The fast scanner reads with scan and the other with scan_reference, the full parse they must
  // agree with.
  Scanner fast, full;
  for (const std::string& line : edge_lines()) {
    const auto [a, b] = both(fast, full, line);
    EXPECT_EQ(a, b) << "line: " << line;
  }
}

TEST(LineScan, AgreesWithTheFullParseOnRandomMutations) {
  Scanner fast, full;
  // The same seed as the other mutation test, but a fixed 10000 rounds with no deadline.
  std::mt19937_64 rng(20261214);
  const std::vector<std::string> seeds = edge_lines();
  std::size_t objects = 0;
  for (int i = 0; i < 10000; ++i) {
    const std::string seed = i % 2 ? writer_line(rng() % 1000) : seeds[rng() % seeds.size()];
    const std::string line = qz_test::mutate_json_text(seed, rng);
    const auto [a, b] = both(fast, full, line);
    ASSERT_EQ(a, b) << "mutation " << i << ": " << line;
    // Counts lines the fast scan read as objects; both texts are equal by now.
    objects += a.starts_with("object") ? 1 : 0;
  }
  // The mutations keep enough lines valid for the comparison to mean something.
  EXPECT_GT(objects, 1000u);
}

// The heads and the initialisation answer as the log reader gives them:
// every line parsed in full.
struct Reference {
  // Keyed by event type; each entry holds the sequence and row hash of the last qualifying line of
  // that type.
  qz_core::ChainState::Heads heads;
  bool init_seen = false;
};

// Every non-empty line of the file parsed by the engine's full JSON reader
// (the log reader itself parses with the fast reader).
std::vector<qz_core::Result<qz_core::Json>> reference_lines(const std::string& path) {
  std::vector<qz_core::Result<qz_core::Json>> out;
  for (const std::string& line : qz_test::lines_of(qz_test::get(path))) {
    // Empty lines are left out, as the log reader leaves them out.
    if (!line.empty()) out.push_back(qz_core::parse_json_result(line));
  }
  return out;
}

Reference reference_scan(const std::string& path, qz_core::Storage& storage) {
  Reference r;
  // An unreadable log yields an empty reference; the caller then expects collect_heads_from_log to
  // fail.
  if (!qz_core::LogFileReader::open(path, storage)) return r;
  for (auto& line : reference_lines(path)) {
    if (!line || !line->is_object()) continue;
    const qz_core::Json& v = *line;
    const auto et = v.find("event_type");
    if (et == v.end() || !et->is_string()) continue;
    // Set before the sequence, row hash and identity checks, so a ceremony init line counts even
    // when it could not seed a head.
    if (*et == "qz.ceremony.init") r.init_seen = true;
    const auto seq = v.find("sequence");
    const auto rh = v.find("row_hash");
    const auto did = v.find("device_identity");
    // Only an unsigned sequence qualifies, so -1, 1.0 and 1e3 seed nothing.
    if (seq == v.end() || !seq->is_number_unsigned() || rh == v.end() || !rh->is_string()) continue;
    if (did == v.end() || *did != kMe) continue;
    // insert_or_assign lets a later line of the same type replace an earlier one whatever its
    // sequence, so the last qualifying line wins.
    r.heads.insert_or_assign(et->get<std::string>(),
                             qz_core::EventChain{seq->get<std::uint64_t>(), rh->get<std::string>()});
  }
  return r;
}

TEST(LineScan, SeedsTheSameHeadsAndInitAnswerAsTheFullParse) {
  qz_test::TempDir dir;
  auto storage = std::make_shared<qz_core::FsStorage>();
  std::mt19937_64 rng(7);
  const std::vector<std::string> seeds = edge_lines();
  for (int round = 0; round < 40; ++round) {
    std::string text;
    // Between 20 and 219 lines per log.
    const int n = 20 + static_cast<int>(rng() % 200);
    for (int i = 0; i < n; ++i) {
      // Two thirds are writer lines with sequences below 50, of type "t.a" or ceremony init; the
      // rest are edge lines.
      std::string line = rng() % 3 ? writer_line(rng() % 50, rng() % 2 ? "t.a" : "qz.ceremony.init")
                                   : seeds[rng() % seeds.size()];
      if (rng() % 4 == 0) line = qz_test::mutate_json_text(std::move(line), rng);
      // A line with a line feed inside would become two lines and split the reference from the
      // file.
      if (line.find('\n') != std::string::npos) continue;
      text += line;
      text += '\n';
    }
    // Some logs end in a torn line, some lines are long.
    if (round % 3 == 0) text += writer_line(99).substr(0, 40);
    // A first line over 3 MiB long; the spaces after the object are only white space, so it still
    // parses.
    if (round % 5 == 0) text = writer_line(3) + std::string(3 << 20, ' ') + "\n" + text;
    const std::string path = dir.path() + "/log" + std::to_string(round) + ".ndjson";
    qz_test::put(path, text);

    qz_core::ChainState::Heads heads;
    qz_core::ScanMark mark;
    // Returns whether a ceremony init was seen, fills heads, and sets mark to where the scan
    // stopped.
    auto seen = qz_core::log_rotation::collect_heads_from_log(path, kMe, heads, *storage, &mark);
    const Reference want = reference_scan(path, *storage);
    // Damage can put invalid UTF-8 into the file; then both the reader and the head scan must
    // refuse it.
    if (!qz_core::LogFileReader::open(path, *storage)) {
      EXPECT_FALSE(seen) << "round " << round;
      continue;
    }
    ASSERT_TRUE(seen) << "round " << round;
    EXPECT_EQ(*seen, want.init_seen) << "round " << round;
    ASSERT_EQ(heads.size(), want.heads.size()) << "round " << round;
    for (const auto& [type, head] : want.heads) {
      EXPECT_EQ(heads.at(type).seq, head.seq) << type;
      // The head's prev_hash must be the row hash of the last line for that type, the hash the
      // next line would chain to.
      EXPECT_EQ(heads.at(type).prev_hash, head.prev_hash) << type;
    }
    // Just past the last line feed, so a torn end is excluded; with no line feed at all, npos + 1
    // wraps to 0.
    EXPECT_EQ(mark.offset, text.rfind('\n') + 1) << "round " << round;

    // The initialisation answer: lines that are not JSON objects are passed
    // over, as the admin replay passes them over.
    auto init = qz_core::log_rotation::scan_for_ceremony_init(path, *storage);
    bool want_init = false;
    for (auto& line : reference_lines(path)) {
      // A missing or non-string event_type becomes null or another value and never equals the init
      // type; sequence, row hash and identity do not matter here.
      if (line && line->is_object() && line->value("event_type", qz_core::Json()) == "qz.ceremony.init") {
        want_init = true;
        break;
      }
    }
    ASSERT_TRUE(init) << init.error().message();
    EXPECT_EQ(*init, want_init) << "round " << round;
  }
}

TEST(LineScan, NonUtf8LogIsTheReadersError) {
  qz_test::TempDir dir;
  auto storage = std::make_shared<qz_core::FsStorage>();
  const std::string path = dir.path() + "/bad.ndjson";
  // A good line followed by a line holding one invalid byte.
  qz_test::put(path, writer_line(1) + "\n\xff\n");
  qz_core::ChainState::Heads heads;
  auto seen = qz_core::log_rotation::collect_heads_from_log(path, kMe, heads, *storage);
  auto reader = qz_core::LogFileReader::open(path, *storage);
  ASSERT_FALSE(seen);
  ASSERT_FALSE(reader);
  // The head scan must fail with exactly the reader's open error, and heads must stay empty.
  EXPECT_EQ(seen.error().message(), reader.error().message());
  EXPECT_TRUE(heads.empty());
  auto init = qz_core::log_rotation::scan_for_ceremony_init(path, *storage);
  ASSERT_FALSE(init);
  // The init scan fails with the same message rather than answering false.
  EXPECT_EQ(init.error().message(), reader.error().message());
}

}  // namespace
