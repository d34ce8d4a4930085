// Runtime construction: its refusals, the chain heads seeded from existing
// logs, fresh-ceremony detection and the start-up effects.
#include <gtest/gtest.h>

#include <filesystem>

#include "qz_core/log_level.hpp"
#include "qz_core/perf.hpp"
#include "qz_core/runtime.hpp"
#include "runtime_test_util.hpp"

using qz_core::Bytes;

namespace {

using qz_core::Error;
using qz_core::Json;
using qz_core::Runtime;
using namespace qz_test;

Json parsed(const std::string& line) { return *qz_core::parse_json(line); }

// Reads each JSON line of a log into values; a missing file gives an empty list, so counting in a
// log that was never written yields zero rather than an error.
std::vector<Json> entries(const std::string& path) {
  std::vector<Json> out;
  if (!std::filesystem::exists(path)) return out;
  for (const auto& l : lines_of(get(path))) {
    if (auto v = qz_core::parse_json(l)) out.push_back(std::move(*v));  // lines that are not JSON left out
  }
  return out;
}

// Counts the entries of one event type, built on entries, so lines that are not JSON are never
// counted.
std::size_t count_type(const std::string& path, const std::string& type) {
  std::size_t n = 0;
  for (const Json& e : entries(path)) n += e["event_type"] == type ? 1 : 0;
  return n;
}

// Each block builds its own ceremony and expects init_with_options to fail: a mismatched DID, a
// wrong-length index key, YAML that is not UTF-8, and a missing private key file.
TEST(RuntimeInit, Refusals) {
  RuntimeEnv env;
  {
    Ceremony c;
    c.write_config("public_fields: [run_id]\ngroups: {}\n");
    // Another device's identity in the configuration.
    std::string text = get(c.yaml());
    // A ceremony from a different 32-byte seed supplies a DID that differs from c's, to be swapped
    // into c's YAML.
    const std::string other = Ceremony(std::array<std::uint8_t, 32>{1}).did();
    // Replaces the first occurrence of c's DID; the error then names the keystore DID first and
    // the YAML one second.
    text.replace(text.find(c.did()), c.did().size(), other);
    put(c.yaml(), text);
    auto r = Runtime::init_with_options(c.yaml());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "invalid configuration: keystore DID " + c.did() +
                                       " does not match yaml device.device_identity " + other);
  }
  // One byte short and one byte over: both sides of the 32-byte length get the same message.
  for (const std::size_t len : {31u, 33u}) {
    Ceremony c;
    c.write_config("public_fields: [run_id]\ngroups: {}\n");
    put_secret(c.keys() + "/index_master.key", Bytes(len, 1));
    auto r = Runtime::init_with_options(c.yaml());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "invalid configuration: index_master.key must be 32 bytes");
  }
  {
    Ceremony c;
    // A lone 0xff byte never occurs in valid UTF-8, so decoding fails; only the message prefix is
    // fixed, so just that is checked.
    put(c.yaml(), "ceremony:\n  id: \xff\n");
    auto r = Runtime::init_with_options(c.yaml());
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message().starts_with("invalid configuration: yaml is not valid UTF-8: "));
  }
  {
    Ceremony c;
    c.write_config("public_fields: [run_id]\ngroups: {}\n");
    // A missing private key file fails as an Io error, not as a configuration error.
    std::filesystem::remove(c.keys() + "/local.private");
    auto r = Runtime::init_with_options(c.yaml());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), Error::Kind::Io);
  }
}

TEST(RuntimeInit, EnvironmentAndSets) {
  RuntimeEnv env;
  Ceremony c;
  // Two groups differ only in the case of their policy; the checks below show that only the exact
  // word "public" makes a group public.
  c.make_ryx_group("open");
  c.make_ryx_group("Other");
  c.write_config(
      "public_fields: [run_id, a]\ngroups:\n  open:\n    cipher: ryx\n    policy: public\n"
      "  Other:\n    cipher: ryx\n    policy: Public\n");
  {
    // An empty QZ_RUN_ID is treated like none, so the runtime generates a run id; in the next
    // block it reads "r1" instead.
    ScopedEnv run_id("QZ_RUN_ID", "");
    // "0" turns perf tracing off. "yes" turns it on, and an unset variable leaves it off after
    // that, so each init sets the flag again instead of keeping the earlier value.
    ScopedEnv perf("QZ_PERF_TRACE", "0");
    auto rt = init(c);
    EXPECT_EQ(rt->run_id().size(), 32u);
    EXPECT_EQ(rt->run_id().find_first_not_of("0123456789abcdef"), std::string::npos);
    // 32 lowercase hex digits with '4' at index 12: the shape of a version-4 UUID written without
    // hyphens.
    EXPECT_EQ(rt->run_id()[12], '4');
    EXPECT_FALSE(qz_core::perf::ENABLED.load());
    EXPECT_TRUE(rt->public_groups().contains("open"));
    EXPECT_FALSE(rt->public_groups().contains("Other"));
    EXPECT_TRUE(rt->public_fields().contains("a"));
  }
  {
    ScopedEnv perf("QZ_PERF_TRACE", "yes");
    auto rt = init(c);
    EXPECT_EQ(rt->run_id(), "r1");
    EXPECT_TRUE(qz_core::perf::ENABLED.load());
  }
  {
    ScopedEnv perf("QZ_PERF_TRACE", nullptr);
    init(c);
    EXPECT_FALSE(qz_core::perf::ENABLED.load());
  }
}

TEST(RuntimeInit, ChainHeadsSeededFromExistingLogs) {
  RuntimeEnv env;
  // A static main log: the last entry of a type wins; lines that are not JSON are skipped.
  {
    Ceremony c;
    c.write_config("public_fields: [a, run_id]\ngroups: {}\n");
    std::filesystem::create_directories(c.dir() + "/.qz/logs");
    // Each seeded entry begins with this ceremony's DID, the identity the runtime writes under.
    const std::string me = "{\"device_identity\":\"" + c.did() + "\",";
    // Two x.y entries around a line that is not JSON; the later one (sequence 7, sha256:bb)
    // becomes the head, so the next emit is 8.
    put(c.main_log(), me + "\"event_type\":\"x.y\",\"sequence\":3,\"row_hash\":\"sha256:aa\"}\n" + "not json\n" + me +
                          "\"event_type\":\"x.y\",\"sequence\":7,\"row_hash\":\"sha256:bb\"}\n");
    auto rt = init(c);
    auto line = rt->emit_inner("info", "x.y", obj({{"a", 1}}), std::nullopt, std::nullopt, std::nullopt,
                               Json::object());
    ASSERT_TRUE(line && line->has_value());
    EXPECT_EQ(parsed(**line)["sequence"], 8);
    EXPECT_EQ(parsed(**line)["prev_hash"], "sha256:bb");
  }
  // A dynamic template: the highest sequence of the directory's "*.ndjson" files.
  {
    Ceremony c;
    // With {event_id} in the path each event gets its own file, so the head is seeded from the
    // directory rather than from one log.
    c.write_config("public_fields: [a, run_id]\ngroups: {}\nlogs:\n  path: ./ev/{event_id}.ndjson\n");
    std::filesystem::create_directories(c.dir() + "/ev");
    const std::string me = "{\"device_identity\":\"" + c.did() + "\",";
    put(c.dir() + "/ev/b.ndjson", me + "\"event_type\":\"x.y\",\"sequence\":9,\"row_hash\":\"sha256:nine\"}\n");
    put(c.dir() + "/ev/a.ndjson", me + "\"event_type\":\"x.y\",\"sequence\":5,\"row_hash\":\"sha256:five\"}\n");
    // The .txt file's sequence 50 is ignored and b.ndjson is written before a.ndjson, so the
    // result is the highest, 9, not the last file: next is 10.
    put(c.dir() + "/ev/c.txt", me + "\"event_type\":\"x.y\",\"sequence\":50,\"row_hash\":\"sha256:no\"}\n");
    auto rt = init(c);
    // The event id e-1 fills the path template and names the file this line goes to.
    auto line =
        rt->emit_inner("info", "x.y", obj({{"a", 1}}), std::nullopt, "e-1", std::nullopt, Json::object());
    ASSERT_TRUE(line && line->has_value());
    EXPECT_EQ(parsed(**line)["sequence"], 10);
    EXPECT_EQ(parsed(**line)["prev_hash"], "sha256:nine");
  }
}

TEST(RuntimeInit, ProtocolEventChainsContinueAcrossRestarts) {
  RuntimeEnv env;
  Ceremony c;
  c.write_config("public_fields: [a, run_id]\ngroups: {}\n");
  const std::string admin = c.dir() + "/.qz/admin/admin.ndjson";
  // Two runtimes in turn, each emitting one note to the admin log; the second must seed its head
  // from the first one's line.
  for (int run = 0; run < 2; ++run) {
    auto rt = init(c);
    ASSERT_TRUE(rt->emit("info", "qz.custom.note", obj({{"a", run}})));
  }
  // The first run also records the ceremony's init.
  auto es = entries(admin);
  // The init event shares the admin log, so filtering to the note type isolates that chain:
  // sequence 2 linked to the first note's row hash.
  std::erase_if(es, [](const Json& e) { return e["event_type"] != "qz.custom.note"; });
  ASSERT_EQ(es.size(), 2u);
  EXPECT_EQ(es[1]["sequence"], 2);
  EXPECT_EQ(es[1]["prev_hash"], es[0]["row_hash"]);
}

TEST(RuntimeInit, FreshCeremonyDetection) {
  RuntimeEnv env;
  const std::string groups = "public_fields: [run_id]\ngroups:\n  default:\n    cipher: ryx\n";
  {
    // Fresh: the init event is written once; a second start finds it.
    Ceremony c;
    c.make_ryx_group("default");
    c.write_config(groups);
    init(c);
    // A second start on the same ceremony must find the existing init entry and write none.
    init(c);
    EXPECT_EQ(count_type(c.dir() + "/.qz/admin/admin.ndjson", "qz.ceremony.init"), 1u);
  }
  {
    // An init entry in backup 2 of the main log: not fresh.
    Ceremony c;
    c.make_ryx_group("default");
    c.write_config(groups);
    std::filesystem::create_directories(c.dir() + "/.qz/logs");
    // A bare entry holding only event_type, in a rotated file rather than the main log itself, is
    // enough to mark the ceremony as initialised.
    put(c.main_log() + ".2", "{\"event_type\":\"qz.ceremony.init\"}\n");
    init(c);
    EXPECT_EQ(count_type(c.dir() + "/.qz/admin/admin.ndjson", "qz.ceremony.init"), 0u);
  }
  // Both cases end with one init entry. Without one in the log the runtime writes it; with one
  // after the bad line it must not write another.
  for (const bool init_after : {false, true}) {
    // A protocol-event log line that is not JSON is passed over, as the
    // admin replay passes it over: an init entry after it is still found.
    Ceremony c;
    c.make_ryx_group("default");
    c.write_config(groups);
    std::filesystem::create_directories(c.dir() + "/.qz/admin");
    const std::string admin = c.dir() + "/.qz/admin/admin.ndjson";
    put(admin, std::string("not json\n") + (init_after ? "{\"event_type\":\"qz.ceremony.init\"}\n" : ""));
    auto r = Runtime::init_with_options(c.yaml());
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(count_type(admin, "qz.ceremony.init"), 1u) << init_after;
  }
  {
    // With the protocol events in the main log, an empty main log is fresh.
    Ceremony c;
    c.make_ryx_group("default");
    // The extra YAML line moves the protocol events into the main log, so freshness is judged from
    // that log.
    c.write_config(groups, "  admin_log_location: main_log\n");
    init(c);
    EXPECT_EQ(count_type(c.main_log(), "qz.ceremony.init"), 1u);
  }
}

TEST(RuntimeInit, StartupEffects) {
  RuntimeEnv env;
  Ceremony c;
  c.make_ryx_group("default");
  const std::string base = "public_fields: [run_id]\ngroups:\n  default:\n    cipher: ryx\n";
  {
    ScopedEnv no_stdout("QZ_NO_STDOUT", "yes");  // only "1" suppresses
    c.write_config(base);
    // With "yes", which does not suppress, the base config has one handler; a configured file
    // handler list gives none.
    EXPECT_EQ(init(c)->handlers().lock()->size(), 1u);
    c.write_config(base + "handlers:\n  - kind: file\n");
    EXPECT_EQ(init(c)->handlers().lock()->size(), 0u);
  }
  c.write_config(base);
  EXPECT_EQ(init(c)->handlers().lock()->size(), 0u);  // QZ_NO_STDOUT=1

  // The threshold is set from the configuration in any case, once.
  c.write_config(base, "  log_level: INFO\n");
  // INFO gives 20. The later "error" config still leaves 20, since the threshold is set only once
  // per process.
  init(c);
  EXPECT_EQ(qz_core::LOG_LEVEL_THRESHOLD.load(), 20);
  c.write_config(base, "  log_level: error\n");
  init(c);
  EXPECT_EQ(qz_core::LOG_LEVEL_THRESHOLD.load(), 20);
}

TEST(RuntimeInit, AgentsPolicyPublishedOncePerVersion) {
  RuntimeEnv env;
  Ceremony c;
  c.make_ryx_group("default");
  c.write_config(
      "public_fields: [run_id, instruction, use_for, do_not_use_for, consequences, on_violation_or_error, "
      "policy]\ngroups:\n  default:\n    cipher: ryx\n");
  std::filesystem::create_directories(c.dir() + "/.qz/config");
  // Front matter gives version 1, then one section for order.created with one subsection per
  // stamped field; each of these names is in public_fields, so stamped values stay in clear.
  const std::string policy =
      "---\nversion: 1\n---\n# Policy\n\n## order.created\n### instruction\nUse it.\n### use_for\naudit\n"
      "### do_not_use_for\nmarketing\n### consequences\nnone\n### on_violation_or_error\nreport\n";
  put(c.dir() + "/.qz/config/agents.md", policy);
  const std::string admin = c.dir() + "/.qz/admin/admin.ndjson";

  auto rt = init(c);
  // policy() is set once agents.md is parsed; its content_hash appears in the stamp checked below.
  ASSERT_TRUE(rt->policy());
  EXPECT_EQ(count_type(admin, "qz.agents.policy_published"), 1u);
  // The same policy again: found in the log (inside the encrypted group), not republished.
  init(c);
  EXPECT_EQ(count_type(admin, "qz.agents.policy_published"), 1u);
  // A changed policy is published.
  put(c.dir() + "/.qz/config/agents.md", policy + "\n## order.shipped\n### instruction\nx\n### use_for\nx\n"
                                                  "### do_not_use_for\nx\n### consequences\nx\n"
                                                  "### on_violation_or_error\nx\n");
  init(c);
  EXPECT_EQ(count_type(admin, "qz.agents.policy_published"), 2u);

  // Events of a covered type are stamped; a caller's own key wins.
  auto line = rt->emit_inner("info", "order.created", obj({{"use_for", "x"}}), std::nullopt, std::nullopt,
                             std::nullopt, Json::object());
  ASSERT_TRUE(line && line->has_value()) << line.error().message();
  const Json v = parsed(**line);
  EXPECT_EQ(v["use_for"], "x");
  EXPECT_EQ(v["instruction"], "Use it.");
  EXPECT_EQ(v["on_violation_or_error"], "report");
  EXPECT_EQ(v["policy"], ".qz/config/agents.md#order.created@1#" + rt->policy()->content_hash);
  // Other types get nothing.
  auto plain = rt->emit_inner("info", "order.other", Json::object(), std::nullopt, std::nullopt, std::nullopt,
                              Json::object());
  ASSERT_TRUE(plain && plain->has_value());
  EXPECT_FALSE(parsed(**plain).contains("instruction"));
}

}  // namespace
