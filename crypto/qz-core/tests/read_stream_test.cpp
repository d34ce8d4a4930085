// The readers that hand entries over one by one against the ones that
// gather the whole log, and the flattening that takes an entry's values
// against the one that copies them.
#include <gtest/gtest.h>

#include "qz_base/codec.hpp"
#include "qz_core/runtime.hpp"
#include "qz_core/runtime/read.hpp"
#include "runtime_test_util.hpp"

namespace {

using qz_core::Json;
using qz_core::ReadEntry;
namespace read = qz_core::read;
using namespace qz_test;

// Renders an entry as one comparable string: the envelope, its line number and each group's
// plaintext, so an entry handed over by a callback can be matched against the gathered one.
std::string dump(const ReadEntry& e) {
  std::string out = e.envelope.dump() + " line " + std::to_string(e.line);
  for (const auto& [group, value] : e.plaintext) out += " " + group + "=" + value.dump();
  return out;
}

TEST(ReadStream, EachEntryAsTheGatheringReadsGiveIt) {
  RuntimeEnv env;
  Ceremony c;
  c.make_ryx_group("g1");
  // Fields a and run_id stay public and x is encrypted into group g1, so every emitted line
  // carries one ryx group.
  c.write_config("public_fields: [a, run_id]\ngroups:\n  g1:\n    cipher: ryx\n    fields: [x]\n");
  auto rt = init(c);
  std::string text;
  for (int i = 0; i < 5; ++i) {
    auto line = rt->emit_inner("info", "t", obj({{"a", i}, {"x", "s" + std::to_string(i)}}), std::nullopt,
                               std::nullopt, std::nullopt, Json::object());
    // The outer check is the emit result, the inner one that a line was actually produced.
    ASSERT_TRUE(line && *line);
    text += **line;
  }
  Json v = qz_core::parse_json(text.substr(0, text.find('\n'))).value();
  Json broken = v;
  // broken holds valid base64 that is no ryx ciphertext, stranger a group this runtime does not
  // hold, not_base64 a ciphertext that fails base64 decoding.
  broken["g1"]["ciphertext"] = qz_base::base64_encode(std::vector<std::uint8_t>{1, 2, 3});
  Json stranger = v;
  stranger["zz"] = obj({{"ciphertext", "AAAA"}, {"field_hashes", Json::object()}});
  Json not_base64 = v;
  not_base64["g1"]["ciphertext"] = "**";
  // After the five good lines the log holds those three variants, a non-JSON line, an empty line
  // and a non-object, and ends in a 30-character fragment without a line feed, so the streaming
  // readers meet each kind of damage.
  put(c.main_log(), text + broken.dump() + "\n{oops\n\n[1,2]\n" + stranger.dump() + "\n" + not_base64.dump() +
                        "\n" + text.substr(0, 30));
  const read::ReadContext ctx = read::context_of(*rt);

  auto all = read::read_raw(ctx);
  ASSERT_TRUE(all) << all.error().message();
  std::vector<std::string> each;
  // Both readers must yield the same number of entries in the same order, entry for entry.
  ASSERT_TRUE(read::read_raw_each(ctx, [&](ReadEntry&& e) { each.push_back(dump(e)); }));
  ASSERT_EQ(each.size(), all->size());
  for (std::size_t i = 0; i < each.size(); ++i) EXPECT_EQ(each[i], dump(all->at(i))) << i;

  auto from = read::read_from(ctx, c.main_log());
  ASSERT_TRUE(from);
  each.clear();
  ASSERT_TRUE(read::read_from_each(ctx, c.main_log(), [&](ReadEntry&& e) { each.push_back(dump(e)); }));
  ASSERT_EQ(each.size(), from->size());
  for (std::size_t i = 0; i < each.size(); ++i) EXPECT_EQ(each[i], dump(from->at(i))) << i;

  auto verified = read::read_raw_with_validity(ctx);
  ASSERT_TRUE(verified);
  std::vector<std::pair<std::string, qz_core::ValidFlags>> checked;
  // The validity reader also hands over each entry's flags, which must equal the gathered pairs.
  ASSERT_TRUE(read::read_raw_with_validity_each(
      ctx, [&](ReadEntry&& e, const qz_core::ValidFlags& f) { checked.emplace_back(dump(e), f); }));
  ASSERT_EQ(checked.size(), verified->size());
  for (std::size_t i = 0; i < checked.size(); ++i) {
    EXPECT_EQ(checked[i].first, dump(verified->at(i).first)) << i;
    EXPECT_EQ(checked[i].second, verified->at(i).second) << i;
  }
  // The flattening that takes the values gives the record the copying one gives.
  for (auto& [entry, flags] : *verified) {
    // The copy is taken first because the moving overload leaves entry in a moved-from state.
    const Json copied = read::flatten_raw_entry(entry);
    EXPECT_EQ(read::flatten_raw_entry(std::move(entry)).dump(), copied.dump());
  }
  for (ReadEntry& entry : *all) {
    const Json copied = read::flatten_raw_entry(entry);
    EXPECT_EQ(read::flatten_raw_entry(std::move(entry)).dump(), copied.dump());
  }

  // An absent log hands nothing over.
  EXPECT_TRUE(read::read_from_each(ctx, c.dir() + "/nope.ndjson", [](ReadEntry&&) { FAIL(); }));
}

TEST(ReadStream, FlattenTakingValuesKeepsTheRecord) {
  ReadEntry e;
  // The groups cover each plaintext kind: decrypted (a1, b1), no read key (c1), decrypt error (d1)
  // and none at all (e1, whose ciphertext is a number); plain is an ordinary object member and did
  // an extra key.
  e.envelope = Json::parse(
      R"({"device_identity":"did:key:z1","timestamp":"ts","event_id":"e","event_type":"t","level":"info",)"
      R"("sequence":3,"prev_hash":"p","row_hash":"r","signature":"s","a":1,"qz_aad":"{}",)"
      R"("a1":{"ciphertext":"A","field_hashes":{}},"b1":{"ciphertext":"B"},"c1":{"ciphertext":"C"},)"
      R"("d1":{"ciphertext":"D"},"plain":{"k":1},"e1":{"ciphertext":5},"did":"x"})");
  e.plaintext["a1"] = obj({{"level", "secret"}, {"x", 1}, {"a", Json::array({1, 2})}});
  e.plaintext["b1"] = obj({{"x", 2}});
  e.plaintext["c1"] = read::marker(read::kNoReadKey);
  e.plaintext["d1"] = read::marker(read::kDecryptError);
  const Json copied = read::flatten_raw_entry(e);
  EXPECT_EQ(read::flatten_raw_entry(std::move(e)).dump(), copied.dump());
  // The edge entries are a parse-error entry and one whose envelope is not an object.
  for (ReadEntry edge : {read::parse_error_entry("bad"), ReadEntry{Json::array({1}), {}}}) {
    const Json want = read::flatten_raw_entry(edge);
    EXPECT_EQ(read::flatten_raw_entry(std::move(edge)), want);
  }
}

}  // namespace
