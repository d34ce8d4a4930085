// The emit pipeline's decisions, case by case: level filter, event-type
// and header checks, routing, write modes and group encryption edge cases.
#include <gtest/gtest.h>

#include <filesystem>

#include "qz_core/canonical.hpp"
#include "qz_core/log_level.hpp"
#include "qz_core/runtime.hpp"
#include "runtime_test_util.hpp"

namespace {

using qz_core::Error;
using qz_core::Json;
using qz_core::Runtime;
using namespace qz_test;

// Puts event_id before timestamp, the reverse of emit_inner's order, and swaps them back on the
// call; the optionals default to none and the AAD defaults to an empty object.
qz_core::Result<std::optional<std::string>> emit(Runtime& rt, std::string_view level, std::string_view type,
                                                 Json fields = Json::object(),
                                                 std::optional<std::string> event_id = std::nullopt,
                                                 std::optional<std::string> timestamp = std::nullopt,
                                                 std::optional<bool> sign = std::nullopt,
                                                 const Json& aad = Json::object()) {
  return rt.emit_inner(level, type, std::move(fields), std::move(timestamp), std::move(event_id), sign, aad);
}

// Throws instead of dereferencing an empty result, so a line that is not JSON fails the test and
// shows its text.
Json parsed(const std::string& line) {
  auto v = qz_core::parse_json(line);
  if (!v) throw std::runtime_error("line is not JSON: " + line);
  return *v;
}

// A ceremony without groups whose public fields take everything the cases use.
class RuntimePublicOnly : public ::testing::Test {
 protected:
  // Public fields a, b, run_id and level2 with no groups: the cases' fields go out in clear, and
  // any other field is refused, as UnroutedFieldWithoutGroups shows.
  void SetUp() override {
    c.write_config("public_fields: [a, b, run_id, level2]\ngroups: {}\n");
    rt = init(c);
  }
  RuntimeEnv env;
  Ceremony c;
  std::shared_ptr<Runtime> rt;
};

// Each case sets the global threshold first. A dropped event still returns success, but with no
// line, and the main log's size stays the same.
TEST_F(RuntimePublicOnly, LevelFilter) {
  struct Case {
    std::int32_t threshold;
    const char* level;
    const char* type;
    bool dropped;
    const char* written_level;
  };
  // Only all-lower or all-upper standard words are compared: DEBUG at 20 and WARNING at 40 fall
  // below, while Debug, Warn and trace pass. The written level is the input lowercased.
  const Case cases[] = {
      {20, "debug", "order.created", true, nullptr},
      {20, "DEBUG", "order created", true, nullptr},  // dropped before the type is even checked
      {20, "Debug", "order.created", false, "debug"},  // mixed case is never dropped
      {20, "trace", "order.created", false, "trace"},  // unknown words are never dropped
      {20, "info", "order.created", false, "info"},
      {40, "WARNING", "order.created", true, nullptr},
      {40, "Warn", "order.created", false, "warn"},
      {40, "warn", "qz.custom.note", false, "warn"},  // the ceremony's own records always pass
      {10, "debug", "order.created", false, "debug"},
  };
  for (const Case& k : cases) {
    qz_core::LOG_LEVEL_THRESHOLD.store(k.threshold);
    // Size taken before the emit so a dropped case can show nothing reached the log; a missing log
    // counts as 0.
    const auto size_before = std::filesystem::exists(c.main_log()) ? std::filesystem::file_size(c.main_log()) : 0;
    auto r = emit(*rt, k.level, k.type, obj({{"a", 1}}));
    SCOPED_TRACE(std::string(k.level) + " at " + std::to_string(k.threshold));
    ASSERT_TRUE(r) << r.error().message();
    if (k.dropped) {
      EXPECT_FALSE(r->has_value());
      const auto size_after = std::filesystem::exists(c.main_log()) ? std::filesystem::file_size(c.main_log()) : 0;
      EXPECT_EQ(size_after, size_before);
    } else {
      ASSERT_TRUE(r->has_value());
      EXPECT_EQ(parsed(**r)["level"], k.written_level);
    }
  }
}

// Bad texts fail with InvalidConfig, and the message quotes the value with JSON escapes, as the
// quote, backslash and newline cases show.
TEST_F(RuntimePublicOnly, EventTypeAndHeaderTextChecks) {
  struct Case {
    std::string type;
    std::optional<std::string> event_id;
    std::optional<std::string> timestamp;
    std::string level;
    const char* reason;  // null: accepted
  };
  // Letters, digits, '.', '-' and '_' pass in the first type. A space or a non-ASCII letter is
  // refused, and so are "." and ".." on their own.
  const Case cases[] = {
      {"order.created-v2_x", {}, {}, "info", nullptr},
      {"", {}, {}, "info", "event_type empty"},
      {"order created", {}, {}, "info", "event_type has invalid chars: \"order created\""},
      {"caf\xc3\xa9", {}, {}, "info", "event_type has invalid chars: \"caf\xc3\xa9\""},
      {".", {}, {}, "info", "event_type may not be \".\""},
      {"..", {}, {}, "info", "event_type may not be \"..\""},
      {"order.created", "e\"1", {}, "info", "event_id has invalid chars: \"e\\\"1\""},
      {"order.created", {}, "2026\\01", "info", "timestamp has invalid chars: \"2026\\\\01\""},
      {"order.created", {}, {}, "in\nfo", "level has invalid chars: \"in\\nfo\""},
      {"order.created", "e-1", "2020-01-01T00:00:00Z", "info", nullptr},  // caller texts written unchanged
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.type);
    // Goes through the local helper, so event_id comes before timestamp here.
    auto r = emit(*rt, k.level, k.type, obj({{"a", 1}}), k.event_id, k.timestamp);
    if (k.reason == nullptr) {
      ASSERT_TRUE(r && r->has_value()) << r.error().message();
      const Json v = parsed(**r);
      if (k.event_id) {
        EXPECT_EQ(v["event_id"], *k.event_id);
      }
      if (k.timestamp) {
        EXPECT_EQ(v["timestamp"], *k.timestamp);
      }
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind(), Error::Kind::InvalidConfig);
      EXPECT_EQ(r.error().message(), std::string("invalid configuration: ") + k.reason);
    }
  }
}

TEST_F(RuntimePublicOnly, GeneratedHeaderValuesAndRunId) {
  auto first = emit(*rt, "info", "order.created", obj({{"a", 1}}));
  // A run_id the caller passes in the fields wins over the runtime's "r1".
  auto second = emit(*rt, "info", "order.created", obj({{"a", 1}, {"run_id", "mine"}}));
  ASSERT_TRUE(first && second);
  const Json v1 = parsed(**first), v2 = parsed(**second);
  const std::string id1 = v1["event_id"], id2 = v2["event_id"];
  EXPECT_EQ(id1.size(), 36u);
  EXPECT_EQ(id1[14], '7');  // version 7
  EXPECT_LT(id1, id2);      // ids of one process increase
  const std::string ts = v1["timestamp"];
  // 27 characters: 19 for date and time, a dot with six fraction digits, and the trailing Z.
  EXPECT_EQ(ts.size(), 27u);
  EXPECT_EQ(ts.back(), 'Z');
  EXPECT_EQ(v1["run_id"], "r1");
  EXPECT_EQ(v1.back(), "r1");  // appended as the last member
  EXPECT_EQ(v2["run_id"], "mine");
}

// A public field with the name of a header member is refused when emitted, not at init; level2
// passes, so only the exact name counts.
TEST_F(RuntimePublicOnly, PublicFieldNamedLikeAHeaderKeyIsRefused) {
  Ceremony c2;
  c2.write_config("public_fields: [level, run_id, level2]\ngroups: {}\n");
  auto rt2 = init(c2);
  auto bad = emit(*rt2, "info", "order.created", obj({{"level", "x"}}));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(),
            "invalid configuration: public field \"level\" has the name of an envelope header member");
  auto good = emit(*rt2, "info", "order.created", obj({{"level2", "x"}}));
  ASSERT_TRUE(good);
  EXPECT_EQ(parsed(**good)["level2"], "x");
}

// With no groups and no default group, a field outside public_fields has nowhere to go; the
// message tells which config edits would give it one.
TEST_F(RuntimePublicOnly, UnroutedFieldWithoutGroups) {
  auto r = emit(*rt, "info", "order.created", obj({{"zip", 1}}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "invalid configuration: field \"zip\" has no group route and is not in public_fields. Add it to "
            "`groups[<g>].fields` in qz.yaml, list it under public_fields, or define a `default` group to absorb "
            "unknowns.");
}

// Each case starts a fresh ceremony and emits three events, checking sequences 1 to 3 and, per
// mode, the row hash, an 86-character signature and prev_hash linking.
TEST(RuntimePipeline, WriteModes) {
  struct Case {
    const char* ceremony;
    std::optional<bool> sign;
    bool row_hash;
    bool signature;
    bool chained;
  };
  // A per-call sign overrides the ceremony setting; true brings back hash and signature even with
  // chaining off. The row hash is empty only when neither chaining nor signing asks for it.
  const Case cases[] = {
      {"", std::nullopt, true, true, true},
      {"", false, true, false, true},                                  // row hash stays, no signature
      {"  chain: false\n  sign: false\n", std::nullopt, false, false, false},
      {"  chain: false\n  sign: false\n", true, true, true, false},
      {"  chain: false\n", false, true, false, false},                  // ceremony.sign still asks for the hash
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.ceremony);
    RuntimeEnv env;
    Ceremony c;
    c.write_config("public_fields: [a, run_id]\ngroups: {}\n", k.ceremony);
    auto rt = init(c);
    // The first line links to the genesis hash and each later one to the row hash before it; with
    // chaining off, prev_hash is empty.
    std::string prev = std::string(qz_core::chain::kGenesisHash);
    for (int i = 1; i <= 3; ++i) {
      auto r = emit(*rt, "info", "order.created", obj({{"a", i}}), std::nullopt, std::nullopt, k.sign);
      ASSERT_TRUE(r && r->has_value());
      const Json v = parsed(**r);
      EXPECT_EQ(v["sequence"], i);
      EXPECT_EQ(v["row_hash"].get<std::string>().empty(), !k.row_hash);
      EXPECT_EQ(v["signature"].get<std::string>().size(), k.signature ? 86u : 0u);
      EXPECT_EQ(v["prev_hash"], k.chained ? prev : std::string());
      prev = v["row_hash"];
    }
  }
}

TEST(RuntimePipeline, ProtocolEventsGoToTheirLog) {
  for (const bool main_log : {false, true}) {
    RuntimeEnv env;
    Ceremony c;
    c.write_config("public_fields: [a, run_id]\ngroups: {}\n",
                   main_log ? "  admin_log_location: main_log\n" : "");
    auto rt = init(c);
    ASSERT_TRUE(emit(*rt, "info", "qz.custom.note", obj({{"a", 1}})));
    ASSERT_TRUE(emit(*rt, "info", "order.created", obj({{"a", 1}})));
    const std::string admin = c.dir() + "/.qz/admin/admin.ndjson";
    // The fresh ceremony's init comes first, its fields public.
    if (main_log) {
      // Init, note and order line all share the main log, three lines, and no admin log file is
      // created.
      EXPECT_EQ(lines_of(get(c.main_log())).size(), 3u);
      EXPECT_FALSE(std::filesystem::exists(admin));
    } else {
      // Only the order line is in the main log; the admin log holds the init first, with
      // ceremony_id c1, then the note.
      EXPECT_EQ(lines_of(get(c.main_log())).size(), 1u);
      const Json init = parsed(lines_of(get(admin)).at(0));
      EXPECT_EQ(init["event_type"], "qz.ceremony.init");
      EXPECT_EQ(init["ceremony_id"], "c1");
      EXPECT_EQ(parsed(lines_of(get(admin)).at(1))["event_type"], "qz.custom.note");
      // Both logs were written under their own lock file.
      EXPECT_TRUE(std::filesystem::exists(admin + ".emit.lock"));
      EXPECT_TRUE(std::filesystem::exists(c.main_log() + ".emit.lock"));
    }
  }
}

TEST(RuntimePipeline, EventIdTemplateWritesOneFilePerEventWithoutLock) {
  RuntimeEnv env;
  Ceremony c;
  // Both template parts come from the event, so each event lands in ev/<type>/<id>.ndjson holding
  // exactly the returned line.
  c.write_config("public_fields: [a, run_id]\ngroups: {}\nlogs:\n  path: ./ev/{event_type}/{event_id}.ndjson\n");
  auto rt = init(c);
  auto a = emit(*rt, "info", "order.created", obj({{"a", 1}}), "e-1");
  auto b = emit(*rt, "info", "order.created", obj({{"a", 2}}), "e-2");
  ASSERT_TRUE(a && b) << (a ? b.error().message() : a.error().message());
  const std::string dir = c.dir() + "/ev/order.created/";
  EXPECT_EQ(get(dir + "e-1.ndjson"), **a);
  EXPECT_EQ(get(dir + "e-2.ndjson"), **b);
  EXPECT_FALSE(std::filesystem::exists(dir + "e-1.ndjson.emit.lock"));
  EXPECT_EQ(parsed(**b)["prev_hash"], parsed(**a)["row_hash"]);  // still chained, in memory
  // An event id may not lead out of the log's directory.
  for (const char* bad : {"../x", "..", "."}) {
    auto r = emit(*rt, "info", "order.created", obj({{"a", 3}}), bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().kind(), Error::Kind::InvalidConfig);
  }
}

// ---- routing and groups ----

class RuntimeGrouped : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* g : {"g1", "g2", "pub", "reader"}) c.make_ryx_group(g);
    // "reader" holds only a kit: this installation can read it, not write it.
    std::filesystem::remove(c.keys() + "/reader.ryx.state");
    // g1 gets a configured AAD; c is in both g1 and g2, p in the public group pub and in g2, r
    // only in reader.
    c.write_config(
        "public_fields: [a, run_id]\n"
        "groups:\n"
        "  g1:\n    cipher: ryx\n    fields: [b, c]\n    aad: {a: 1, b: 2}\n"
        "  g2:\n    cipher: ryx\n    fields: [c, p]\n"
        "  pub:\n    cipher: ryx\n    policy: public\n    fields: [p]\n"
        "  reader:\n    cipher: ryx\n    fields: [r]\n");
    rt = init(c);
  }
  RuntimeEnv env;
  Ceremony c;
  std::shared_ptr<Runtime> rt;
};

TEST_F(RuntimeGrouped, RoutingTable) {
  struct Case {
    Json fields;
    Json public_fields;
    std::map<std::string, Json> buckets;
  };
  const Case cases[] = {
      // The routing example: a public, b to g1, c copied to g1 and g2.
      {obj({{"a", 1}, {"b", 2}, {"c", 3}}), obj({{"a", 1}}), {{"g1", obj({{"b", 2}, {"c", 3}})}, {"g2", obj({{"c", 3}})}}},
      // A field routed to a public-policy group and to g2: public, and a copy in g2.
      {obj({{"p", 5}}), obj({{"p", 5}}), {{"g2", obj({{"p", 5}})}}},
      // Unrouted: no "default" group, so the first group by name (g1).
      {obj({{"zz", 9}}), Json::object(), {{"g1", obj({{"zz", 9}})}}},
  };
  // Buckets are compared by count, then group by group, so an extra group in the result fails at
  // the size check.
  for (const Case& k : cases) {
    auto r = rt->route_fields(k.fields);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->public_fields, k.public_fields) << k.fields.dump();
    ASSERT_EQ(r->buckets.size(), k.buckets.size()) << k.fields.dump();
    for (const auto& [g, f] : k.buckets) EXPECT_EQ(r->buckets.at(g), f) << g;
  }
}

TEST_F(RuntimeGrouped, FallbackGoesToDefaultOrToAPublicFirstGroup) {
  // With a "default" group, unrouted fields go there.
  Ceremony c2;
  c2.make_ryx_group("default");
  c2.make_ryx_group("a0");
  // a0 sorts before default, yet default still takes the unrouted field: a group named default
  // wins over the first-by-name rule.
  c2.write_config("public_fields: [run_id]\ngroups:\n  a0:\n    cipher: ryx\n  default:\n    cipher: ryx\n");
  auto r2 = init(c2)->route_fields(obj({{"x", 1}}));
  ASSERT_TRUE(r2);
  EXPECT_TRUE(r2->buckets.contains("default"));
  EXPECT_EQ(r2->buckets.size(), 1u);
  // When the fallback group is public, the field is public.
  Ceremony c3;
  c3.make_ryx_group("open");
  // The only group is public, so the fallback makes x public and no bucket is filled.
  c3.write_config("public_fields: [run_id]\ngroups:\n  open:\n    cipher: ryx\n    policy: public\n");
  auto r3 = init(c3)->route_fields(obj({{"x", 1}}));
  ASSERT_TRUE(r3);
  EXPECT_EQ(r3->public_fields, obj({{"x", 1}}));
  EXPECT_TRUE(r3->buckets.empty());
}

TEST_F(RuntimeGrouped, LineLayoutAadAndReaderGroups) {
  // The caller's AAD goes to every group this emit writes; g2 has no configured AAD and gets it as
  // given.
  Json aad = obj({{"b", 3}, {"c", 4}});
  auto r = emit(*rt, "info", "order.created", obj({{"a", 1}, {"b", "x"}, {"c", 3}}), std::nullopt,
                std::nullopt, std::nullopt, aad);
  ASSERT_TRUE(r && r->has_value()) << r.error().message();
  const Json v = parsed(**r);
  // Header, public fields, then the groups by name.
  std::vector<std::string> keys;
  for (const auto& [k, _] : v.items()) keys.push_back(k);
  // Fixed header order, then the public field a, run_id appended last, qz_aad, then the encrypted
  // groups by name. pub has no block, since its field p goes out in clear.
  const std::vector<std::string> want = {"device_identity", "timestamp", "event_id", "event_type", "level",
                                         "sequence",        "prev_hash", "row_hash", "signature",  "a",
                                         "run_id",          "qz_aad",    "g1",       "g2"};
  EXPECT_EQ(keys, want);
  // Configured {a:1, b:2} merged with the caller's {b:3, c:4}: b replaced in place, c appended.
  EXPECT_EQ(v["qz_aad"], "{\"g1\":{\"a\":1,\"b\":3,\"c\":4},\"g2\":{\"b\":3,\"c\":4}}");
  // Field hashes by name, and ciphertext first.
  EXPECT_EQ(v["g1"].begin().key(), "ciphertext");
  EXPECT_EQ(v["g1"]["field_hashes"].begin().key(), "b");

  // An empty AAD: no qz_aad.
  auto plain = emit(*rt, "info", "order.created", obj({{"a", 1}}));
  ASSERT_TRUE(plain && plain->has_value()) << plain.error().message();
  EXPECT_FALSE(parsed(**plain).contains("qz_aad"));

  // A field of the group this installation can only read is refused, with
  // or without an AAD (which the reader cipher refuses first), and nothing
  // is written.
  const auto size = std::filesystem::file_size(c.main_log());
  for (const Json& with : {Json::object(), aad}) {
    auto refused = emit(*rt, "info", "order.created", obj({{"a", 1}, {"r", 2}, {"b", 1}}), std::nullopt,
                        std::nullopt, std::nullopt, with);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), Error::Kind::InvalidConfig);
    EXPECT_EQ(refused.error().message(),
              "invalid configuration: group \"reader\" can only be read on this device; its fields cannot be written: r");
  }
  EXPECT_EQ(std::filesystem::file_size(c.main_log()), size);
  // An admin fact routed there is public instead.
  auto admin = rt->route_fields(obj({{"r", 3}, {"b", 4}}), true);
  ASSERT_TRUE(admin);
  EXPECT_EQ(admin->public_fields, obj({{"r", 3}}));
  EXPECT_EQ(admin->buckets.size(), 1u);
  EXPECT_EQ(admin->buckets.at("g1"), obj({{"b", 4}}));
}

TEST_F(RuntimeGrouped, IndexTokensDependOnValueTypeNotOnEvent) {
  auto one = emit(*rt, "info", "order.created", obj({{"b", 1}}));
  auto two = emit(*rt, "info", "order.shipped", obj({{"b", 1}}));
  auto str = emit(*rt, "info", "order.created", obj({{"b", "1"}}));
  ASSERT_TRUE(one && two && str);
  // The field hash of b in g1's block: the same for the integer 1 across event types, but
  // different for the string "1", so the token depends on the JSON type.
  const auto token = [](const std::string& line) { return parsed(line)["g1"]["field_hashes"]["b"]; };
  EXPECT_EQ(token(**one), token(**two));
  EXPECT_NE(token(**one), token(**str));
  // The ciphertexts differ although the fields are equal.
  EXPECT_NE(parsed(**one)["g1"]["ciphertext"], parsed(**two)["g1"]["ciphertext"]);
}

TEST(RuntimePipeline, AdminEventsAreCheckedAgainstTheCatalog) {
  RuntimeEnv env;
  Ceremony c;
  c.make_ryx_group("default");
  c.write_config("public_fields: [run_id]\ngroups:\n  default:\n    cipher: ryx\n");
  auto rt = init(c);
  const std::string admin = c.dir() + "/.qz/admin/admin.ndjson";
  // Count taken after init, so the check below shows that a failed admin event adds no line.
  const auto lines_before = lines_of(get(admin)).size();  // the init event
  // A caller's ceremony init with only ceremony_id fails the catalog schema and is reported as
  // Malformed.
  auto bad = emit(*rt, "info", "qz.ceremony.init", obj({{"ceremony_id", "c1"}}));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), Error::Kind::Malformed);
  EXPECT_TRUE(bad.error().message().starts_with(
      "malformed admin event data: admin event \"qz.ceremony.init\" failed schema: "))
      << bad.error().message();
  EXPECT_EQ(lines_of(get(admin)).size(), lines_before);
  // Protocol types outside the catalog are not checked.
  EXPECT_TRUE(emit(*rt, "info", "qz.something.else", obj({{"x", 1}})));
}

}  // namespace
