// Reading logs back: validity flags over real runtime logs and tampered
// copies, the secure read modes, foreign reading with another ceremony's
// kit, and the shaping of entries into records.
#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <thread>

#include "qz_base/codec.hpp"
#include "qz_core/chain.hpp"
#include "qz_core/fs_storage.hpp"
#include "qz_core/runtime.hpp"
#include "qz_core/runtime/read.hpp"
#include "runtime_test_util.hpp"

namespace {

using qz_core::Error;
using qz_core::Json;
using qz_core::ReadEntry;
using qz_core::Runtime;
using qz_core::SecureReadMode;
using qz_core::ValidFlags;
namespace read = qz_core::read;
using namespace qz_test;

std::string emit(Runtime& rt, const std::string& type, Json fields, const std::string& event_id,
                 const Json& aad = Json::object()) {
  auto line = rt.emit_inner("info", type, std::move(fields), "2026-01-01T00:00:00.000000Z", event_id, std::nullopt,
                            aad);
  if (!line || !line->has_value()) throw std::runtime_error("emit failed");
  return **line;
}

std::string numbered(std::string prefix, int i) {
  prefix += std::to_string(i);
  return prefix;
}

std::string join_lines(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

// Replaces the first occurrence of `from` in line `index` of the file.
void edit_line(const std::string& path, std::size_t index, const std::string& from, const std::string& to) {
  auto lines = lines_of(get(path));
  const std::size_t at = lines.at(index).find(from);
  if (at == std::string::npos) throw std::runtime_error("no " + from + " in line");
  lines[index] = lines[index].substr(0, at) + to + lines[index].substr(at + from.size());
  put(path, join_lines(lines));
}

// The same in the line of the given event id.
void edit_event(const std::string& path, const std::string& event_id, const std::string& from, const std::string& to) {
  const auto lines = lines_of(get(path));
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].find("\"event_id\":\"" + event_id + "\"") != std::string::npos) return edit_line(path, i, from, to);
  }
  throw std::runtime_error("no event " + event_id);
}

std::vector<std::string> ids_of(const std::vector<qz_core::SecureEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.fields.value("event_id", ""));
  return out;
}

// The lines of the skipped-row reports in the file.
std::vector<Json> reports_in(const std::string& path) {
  std::vector<Json> out;
  for (const auto& l : lines_of(get(path))) {
    auto v = qz_core::parse_json(l);
    if (v && v->is_object() && v->value("event_type", "") == "qz.read.tampered_row_skipped") out.push_back(*v);
  }
  return out;
}

std::vector<ValidFlags> flags_of(const qz_core::ValidatedEntries& entries) {
  std::vector<ValidFlags> out;
  for (const auto& [e, f] : entries) out.push_back(f);
  return out;
}

constexpr ValidFlags kValid{true, true, true};

// ---- the deterministic lines ----

TEST(VerifiedRead, DeterministicLinesAndTheirTampering) {
  RuntimeEnv env;
  Ceremony c;
  c.write_config("public_fields: [a, run_id]\ngroups: {}\n");
  auto rt = init(c);
  const std::string l1 = emit(*rt, "order.created", obj({{"a", 1}}), "e-1");
  emit(*rt, "order.created", obj({{"a", 1}}), "e-2");
  ASSERT_NE(l1.find("\"row_hash\":\"sha256:203887bd"), std::string::npos);
  const std::string pristine = get(c.main_log());

  auto r = read::read_raw_with_validity(read::context_of(*rt));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(flags_of(*r), (std::vector<ValidFlags>{kValid, kValid}));
  EXPECT_EQ(r->at(0).first.envelope["event_id"], "e-1");
  EXPECT_TRUE(r->at(0).first.plaintext.empty());

  // One digit of a public value.
  edit_line(c.main_log(), 0, "\"a\":1", "\"a\":2");
  r = read::read_raw_with_validity(read::context_of(*rt));
  ASSERT_TRUE(r);
  EXPECT_EQ(flags_of(*r), (std::vector<ValidFlags>{{true, false, true}, kValid}));

  // The stored row hash: its signature no longer matches and the next line
  // no longer links to it.
  put(c.main_log(), pristine);
  edit_line(c.main_log(), 0, "sha256:203887bd", "sha256:203887be");
  r = read::read_raw_with_validity(read::context_of(*rt));
  ASSERT_TRUE(r);
  EXPECT_EQ(flags_of(*r), (std::vector<ValidFlags>{{false, false, true}, {true, true, false}}));

  // A member added to a stored line is part of what was hashed.
  put(c.main_log(), pristine);
  edit_line(c.main_log(), 1, "\"run_id\"", "\"zz\":0,\"run_id\"");
  r = read::read_raw_with_validity(read::context_of(*rt));
  ASSERT_TRUE(r);
  EXPECT_EQ(flags_of(*r), (std::vector<ValidFlags>{kValid, {true, false, true}}));
}

// A line re-hashed and re-signed under a key of someone else's verifies
// cryptographically, but this reader vouches only for its own device.
TEST(VerifiedRead, ResignedUnderAnotherKeyIsNotValid) {
  RuntimeEnv env;
  Ceremony c;
  c.write_config("public_fields: [a, run_id]\ngroups: {}\n");
  auto rt = init(c);
  const std::string line = emit(*rt, "order.created", obj({{"a", 1}}), "e-1");

  std::array<std::uint8_t, 32> other_seed{};
  other_seed.fill(7);
  const auto other = qz_core::DeviceKey::from_private_bytes(other_seed).value();
  Json v = qz_core::parse_json(line).value();
  v["device_identity"] = other.did();
  const auto pub = read::recompute_public_fields(v);
  const qz_core::RowHashInput in{other.did(), "2026-01-01T00:00:00.000000Z", "e-1", "order.created", "info",
                                 qz_core::chain::kGenesisHash, &pub, nullptr};
  const std::string row_hash = qz_core::chain::compute_row_hash(in);
  v["row_hash"] = row_hash;
  v["signature"] = other.sign_row_hash(row_hash);
  put(c.main_log(), v.dump() + "\n");

  auto r = read::read_raw_with_validity(read::context_of(*rt));
  ASSERT_TRUE(r);
  EXPECT_EQ(flags_of(*r), (std::vector<ValidFlags>{{false, true, true}}));
}

TEST(VerifiedRead, SwitchesAndDamagedLines) {
  RuntimeEnv env;
  Ceremony c;
  c.make_ryx_group("default");
  c.write_config("public_fields: [a, run_id]\ngroups:\n  default:\n    cipher: ryx\n  pub:\n    cipher: ryx\n"
                 "    policy: public\n    fields: [p]\n",
                 "  sign: false\n  chain: false\n");
  c.make_ryx_group("pub");
  auto rt = init(c);
  // A public-policy group's field sits in the clear and was hashed as such.
  emit(*rt, "t", obj({{"a", 1}, {"p", "open"}, {"x", "secret"}}), "e-1");
  emit(*rt, "t", obj({{"a", 2}}), "e-2");
  std::string text = get(c.main_log());
  text += "not json\n[1,2]\n";
  // A group whose ciphertext is not base64 spoils its whole entry.
  text += R"({"event_type":"t","g":{"ciphertext":"!!","field_hashes":{}}})" "\n";
  put(c.main_log(), text);

  auto r = read::read_raw_with_validity(read::context_of(*rt));
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->size(), 5u);
  // Unsigned, unchained: empty signatures and previous hashes are fine.
  EXPECT_EQ(r->at(0).second, kValid);
  EXPECT_EQ(r->at(1).second, kValid);
  EXPECT_EQ(r->at(0).first.envelope["p"], "open");
  EXPECT_EQ(r->at(0).first.plaintext.at("default"), obj({{"x", "secret"}}));
  EXPECT_EQ(r->at(2).second, ValidFlags{});
  EXPECT_EQ(r->at(2).first.envelope["event_type"], "<parse-error>");
  EXPECT_TRUE(r->at(2).first.envelope["_parse_error"].get<std::string>().starts_with("JSON error: "));
  // Not an object: no texts, and with both switches off nothing to fail but
  // the signature, which is empty.
  EXPECT_EQ(r->at(3).first.envelope, Json::parse("[1,2]"));
  EXPECT_EQ(r->at(3).second, kValid);
  EXPECT_EQ(r->at(4).second, ValidFlags{});
  EXPECT_TRUE(r->at(4).first.envelope["_parse_error"].get<std::string>().starts_with(
      "ciphertext base64 in group \"g\": "));
}

// ---- the tamper sweep ----

// Where the bytes of the "sequence" value sit in a line: the sequence is not
// covered by the row hash or the signature (the format leaves it out), so a
// changed digit is invisible to any verifier and is not part of the sweep.
std::pair<std::size_t, std::size_t> sequence_span(const std::string& line) {
  const std::size_t start = line.find("\"sequence\":") + 11;
  return {start, line.find(',', start)};
}

TEST(VerifiedRead, TamperSweepFlagsExactlyTheChangedLine) {
  RuntimeEnv env;
  Ceremony c;
  c.make_ryx_group("g1");
  c.make_ryx_group("g2");
  c.write_config("public_fields: [a, run_id]\ngroups:\n  g1:\n    cipher: ryx\n    fields: [x]\n"
                 "  g2:\n    cipher: ryx\n    fields: [y]\n");
  auto rt = init(c);
  const char* types[] = {"order.created", "order.paid", "user.login"};
  for (int i = 0; i < 300; ++i) {
    const Json aad = i % 10 == 0 ? obj({{"tenant", i}}) : Json::object();
    emit(*rt, types[i % 3], obj({{"a", i}, {"x", numbered("v", i)}, {"y", i * 7}}), numbered("e-", i), aad);
  }
  const std::vector<std::string> lines = lines_of(get(c.main_log()));
  ASSERT_EQ(lines.size(), 300u);
  auto base = read::read_raw_with_validity(read::context_of(*rt));
  ASSERT_TRUE(base);
  for (const auto& [e, f] : *base) ASSERT_EQ(f, kValid);

  // The changes are drawn up front; four threads then check them, each on
  // copies of its own (a verified read costs ~300 signature checks here).
  struct Change {
    std::size_t line, pos;
    char byte;
  };
  std::mt19937 rng(20260101);
  std::vector<Change> changes;
  for (int round = 0; round < 200; ++round) {
    const std::size_t k = rng() % lines.size();
    const auto [seq_from, seq_to] = sequence_span(lines[k]);
    std::size_t pos;
    do {
      pos = rng() % lines[k].size();
    } while (pos >= seq_from && pos < seq_to);
    char b;
    do {
      b = static_cast<char>(0x20 + rng() % 95);
    } while (b == lines[k][pos]);
    changes.push_back({k, pos, b});
  }

  const auto check = [&](std::size_t worker, std::size_t workers) {
    const std::string path = c.dir() + "/sweep-" + std::to_string(worker) + ".ndjson";
    for (std::size_t i = worker; i < changes.size(); i += workers) {
      const Change& ch = changes[i];
      std::vector<std::string> copy = lines;
      copy[ch.line][ch.pos] = ch.byte;
      put(path, join_lines(copy));
      // Each copy is read as the main log is: a changed device identity on
      // the first line must not turn the whole copy into a foreign log.
      const qz_core::read::ReadContext base_ctx = read::context_of(*rt);
      const qz_core::read::ReadContext ctx{base_ctx.config, base_ctx.groups,       base_ctx.own_did,
                                           base_ctx.keystore_dir, path, nullptr, base_ctx.storage};
      auto r = read::read_raw_with_validity(ctx);
      ASSERT_TRUE(r) << r.error().message();
      ASSERT_EQ(r->size(), 300u);
      const std::string what =
          "line " + std::to_string(ch.line) + " byte " + std::to_string(ch.pos) + ": " + copy[ch.line];
      EXPECT_FALSE(r->at(ch.line).second.all()) << what;
      // Untouched lines stay valid, except that the next line of the same
      // type may no longer link to the changed one.
      for (std::size_t j = 0; j < r->size(); ++j) {
        if (j == ch.line) continue;
        ValidFlags f = r->at(j).second;
        if (j == ch.line + 3) f.chain = true;
        ASSERT_EQ(f, kValid) << what << " / flagged line " << j;
      }
    }
  };
  std::vector<std::thread> threads;
  for (std::size_t w = 0; w < 4; ++w) threads.emplace_back(check, w, 4);
  for (auto& t : threads) t.join();
}

// ---- secure read ----

class SecureRead : public ::testing::Test {
 protected:
  void SetUp() override {
    c.make_ryx_group("default");
    c.write_config("public_fields: [a, run_id]\ngroups:\n  default:\n    cipher: ryx\n",
                   "  admin_log_location: main_log\n");
    rt = init(c);
    emit(*rt, "order.created", obj({{"a", 1}, {"x", "one"}}), "e-1");
    emit(*rt, "order.created", obj({{"a", 2}, {"x", "two"}}), "e-2");
    emit(*rt, "order.paid", obj({{"a", 3}}), "e-3");
    // e-2's public value changed: its row hash fails, e-3 is untouched.
    edit_event(c.main_log(), "e-2", "\"a\":2", "\"a\":5");
  }

  qz_core::Result<std::vector<qz_core::SecureEntry>> secure(SecureReadMode mode) {
    return read::secure_read(read::context_of(*rt), mode, read::emit_through(*rt));
  }

  RuntimeEnv env;
  Ceremony c;
  std::shared_ptr<Runtime> rt;
};

TEST_F(SecureRead, ModeTexts) {
  EXPECT_EQ(read::parse_secure_read_mode("skip").value(), SecureReadMode::Skip);
  EXPECT_EQ(read::parse_secure_read_mode("raise").value(), SecureReadMode::Raise);
  EXPECT_EQ(read::parse_secure_read_mode("forensic").value(), SecureReadMode::Forensic);
  const auto bad = read::parse_secure_read_mode("Skip");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(),
            "invalid configuration: qz.secure_read: unknown on_invalid=\"Skip\"; expected 'skip' | 'raise' | "
            "'forensic'");
}

TEST_F(SecureRead, RaiseNamesTheFirstFailingEntry) {
  auto r = secure(SecureReadMode::Raise);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), Error::Kind::Malformed);
  EXPECT_EQ(r.error().message(),
            "malformed verification data: qz.secure_read: envelope event_type=\"order.created\" event_id=\"e-2\" "
            "failed verification: [\"row_hash\"]");

  // All three reasons, in their fixed order.
  edit_event(c.main_log(), "e-2", "\"signature\":\"", "\"signature\":\"x");
  edit_event(c.main_log(), "e-2", "\"prev_hash\":\"sha256:", "\"prev_hash\":\"sha256:f");
  r = secure(SecureReadMode::Raise);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().ends_with("failed verification: [\"signature\", \"row_hash\", \"chain\"]"))
      << r.error().message();
}

TEST_F(SecureRead, SkipDropsAndRecordsOnce) {
  // The ceremony's own start-up event shares the main log here.
  ASSERT_TRUE(reports_in(c.main_log()).empty());
  auto r = secure(SecureReadMode::Skip);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(ids_of(*r).size(), 3u);
  EXPECT_EQ(r->at(0).fields["event_type"], "qz.ceremony.init");
  EXPECT_EQ(r->at(1).fields["event_id"], "e-1");
  EXPECT_EQ(r->at(1).fields["x"], "one");
  EXPECT_EQ(r->at(2).fields["event_id"], "e-3");

  auto reports = reports_in(c.main_log());
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0]["level"], "warning");
  auto all = read::read_raw(read::context_of(*rt));
  ASSERT_TRUE(all);
  const ReadEntry& report = all->back();
  ASSERT_EQ(report.envelope["event_type"], "qz.read.tampered_row_skipped");
  const Json expected = obj({{"envelope_event_id", "e-2"},
                             {"envelope_device_identity", c.did()},
                             {"envelope_event_type", "order.created"},
                             {"envelope_sequence", 2},
                             {"invalid_reasons", Json::array({"row_hash"})}});
  const Json& fields = report.plaintext.at("default");
  for (const auto& [k, v] : expected.items()) EXPECT_EQ(fields.at(k), v) << k;

  // A damaged report is dropped without a report of its own; e-2 is
  // reported again, and a line that does not parse leaves a report naming
  // its place, with stand-ins for what it lacks.
  edit_line(c.main_log(), lines_of(get(c.main_log())).size() - 1, "\"level\":\"warning\"",
            "\"level\":\"warninG\"");
  put(c.main_log(), get(c.main_log()) + "garbage\n");
  const std::size_t garbage_line = lines_of(get(c.main_log())).size();
  r = secure(SecureReadMode::Skip);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->size(), 3u);
  reports = reports_in(c.main_log());
  ASSERT_EQ(reports.size(), 3u);
  all = read::read_raw(read::context_of(*rt));
  ASSERT_EQ(all->at(all->size() - 2).envelope["event_type"], "qz.read.tampered_row_skipped");
  EXPECT_EQ(all->at(all->size() - 2).plaintext.at("default")["envelope_event_id"], "e-2");
  ASSERT_EQ(all->back().envelope["event_type"], "qz.read.tampered_row_skipped");
  const std::string place = "<unparsable line " + std::to_string(garbage_line) + ">";
  const Json garbage = obj({{"envelope_event_id", place},
                            {"envelope_device_identity", "<unknown>"},
                            {"envelope_event_type", place},
                            {"envelope_sequence", nullptr},
                            {"invalid_reasons", Json::array({"signature", "row_hash", "chain"})}});
  for (const auto& [k, v] : garbage.items()) EXPECT_EQ(all->back().plaintext.at("default").at(k), v) << k;
}

// Every line skip mode drops leaves one report, whatever it lacks: a line
// that is not an object, an object without event type or id, a line whose
// group payload is not base64.
TEST_F(SecureRead, SkipReportsEveryKindOfUnusableLine) {
  const std::string base = get(c.main_log());
  const std::vector<std::string> cases = {
      "[1,2]",
      "42",
      "{\"sequence\":\"x\"}",
      "{\"event_type\":\"t\",\"default\":{\"ciphertext\":\"!!\"}}",
  };
  for (const std::string& text : cases) {
    SCOPED_TRACE(text);
    put(c.main_log(), base + text + "\n");
    const std::string place = "<unparsable line " + std::to_string(lines_of(base).size() + 1) + ">";
    ASSERT_TRUE(secure(SecureReadMode::Skip));
    // e-2 and the new line.
    ASSERT_EQ(reports_in(c.main_log()).size(), 2u);
    auto all = read::read_raw(read::context_of(*rt));
    ASSERT_TRUE(all);
    const Json& fields = all->back().plaintext.at("default");
    EXPECT_EQ(fields.at("envelope_event_id"), place);
    EXPECT_EQ(fields.at("envelope_event_type"), place);
    EXPECT_EQ(fields.at("envelope_device_identity"), "<unknown>");
    EXPECT_EQ(fields.at("envelope_sequence"), nullptr);
  }
}

TEST_F(SecureRead, ForensicKeepsFailingEntriesMarked) {
  auto r = secure(SecureReadMode::Forensic);
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->size(), 4u);
  EXPECT_FALSE(r->at(1).fields.contains("_valid"));
  const Json& bad = r->at(2).fields;
  ASSERT_EQ(bad["event_id"], "e-2");
  EXPECT_EQ(bad["a"], 5);
  EXPECT_EQ(bad["x"], "two");
  ASSERT_GE(bad.size(), 2u);
  const auto last = std::prev(bad.end());
  EXPECT_EQ(last.key(), "_invalid_reasons");
  EXPECT_EQ(*last, Json::array({"row_hash"}));
  EXPECT_EQ(std::prev(last).key(), "_valid");
  EXPECT_EQ(std::prev(last)->dump(), R"({"signature":true,"row_hash":false,"chain":true})");
  EXPECT_TRUE(reports_in(c.main_log()).empty());
}

// ---- plain and foreign reading ----

TEST(PlainRead, MarkersAndDamage) {
  RuntimeEnv env;
  Ceremony c;
  c.make_ryx_group("g1");
  c.write_config("public_fields: [a, run_id]\ngroups:\n  g1:\n    cipher: ryx\n    fields: [x]\n");
  auto rt = init(c);
  const std::string good = emit(*rt, "t", obj({{"a", 1}, {"x", "s"}}), "e-1");
  Json v = qz_core::parse_json(good).value();

  // A valid base64 text that is no ryx ciphertext: only that group is marked.
  Json broken = v;
  broken["g1"]["ciphertext"] = qz_base::base64_encode(std::vector<std::uint8_t>{1, 2, 3});
  // A group this runtime does not hold is left out of the plaintext.
  Json stranger = v;
  stranger["zz"] = obj({{"ciphertext", "AAAA"}, {"field_hashes", Json::object()}});
  put(c.main_log(), good + broken.dump() + "\n{oops\n" + stranger.dump() + "\n");

  auto r = read::read_raw(read::context_of(*rt));
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->size(), 4u);
  EXPECT_EQ(r->at(0).plaintext.at("g1"), obj({{"x", "s"}}));
  EXPECT_EQ(r->at(1).plaintext.at("g1"), read::marker(read::kDecryptError));
  EXPECT_EQ(r->at(2).envelope["event_type"], "<parse-error>");
  EXPECT_EQ(r->at(3).plaintext.size(), 1u);
  EXPECT_EQ(read::flatten_raw_entry(r->at(3))["_hidden_groups"], Json::array({"zz"}));
  EXPECT_EQ(read::flatten_raw_entry(r->at(1))["_decrypt_errors"], Json::array({"g1"}));

  // An absent log is empty.
  auto none = read::read_from(read::context_of(*rt), c.dir() + "/nope.ndjson");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST(PlainRead, TemplateMainLogReadsEveryFile) {
  RuntimeEnv env;
  Ceremony c;
  c.write_config("public_fields: [a, run_id]\ngroups: {}\nlogs:\n  path: ./.qz/logs/{event_type}.ndjson\n");
  auto rt = init(c);
  emit(*rt, "b.second", obj({{"a", 1}}), "e-1");
  emit(*rt, "a.first", obj({{"a", 2}}), "e-2");
  emit(*rt, "b.second", obj({{"a", 3}}), "e-3");
  put(c.dir() + "/.qz/logs/unrelated.txt", "x\n");

  auto r = read::read_raw(read::context_of(*rt));
  ASSERT_TRUE(r) << r.error().message();
  std::vector<std::string> ids;
  for (const auto& e : *r) ids.push_back(e.envelope["event_id"]);
  EXPECT_EQ(ids, (std::vector<std::string>{"e-2", "e-1", "e-3"}));
  auto v = read::read_raw_with_validity(read::context_of(*rt));
  ASSERT_TRUE(v);
  EXPECT_EQ(flags_of(*v), (std::vector<ValidFlags>(3, kValid)));
}

TEST(PlainRead, TemplateFilesMatchWithinOneComponent) {
  qz_test::TempDir t;
  auto storage = std::make_shared<qz_core::FsStorage>();
  const auto tmpl = qz_core::PathTemplate::parse("logs/{date}/{event_class}-x.ndjson", t.path(), "c1", "did:key:z1");
  ASSERT_TRUE(tmpl);
  auto writers = qz_core::LogWriters::build(*tmpl, storage);
  ASSERT_TRUE(writers);
  for (const char* f : {"logs/2026-01-02/user-x.ndjson", "logs/2026-01-01/order-x.ndjson",
                        "logs/2026-01-02/order-x.ndjson", "logs/2026-01-02/order-x.ndjson.emit.lock",
                        "logs/2026-01-02/order.ndjson", "logs/2026-01-02/deep/a-x.ndjson", "logs/stray-x.ndjson"}) {
    std::filesystem::create_directories(std::filesystem::path(t / f).parent_path());
    put(t / f, "");
  }
  std::filesystem::create_directories(t / "logs/2026-01-03/dir-x.ndjson");
  const std::string main = t / "logs/{date}/{event_class}-x.ndjson";
  const std::string ks = t / "keys";
  const qz_core::Config config;
  const qz_core::GroupStates groups;
  const read::ReadContext ctx{config, groups, "did:key:z1", ks, main, &*writers, *storage};
  EXPECT_EQ(read::main_log_files(ctx),
            (std::vector<std::string>{t / "logs/2026-01-01/order-x.ndjson", t / "logs/2026-01-02/order-x.ndjson",
                                      t / "logs/2026-01-02/user-x.ndjson"}));
}

// Two ceremonies: A writes its main log; B, given the second reader kit of
// A's group, reads that log as another device's.
class ForeignLog : public ::testing::Test {
 protected:
  void SetUp() override {
    kits_ = a.make_ryx_group("default", 2);
    a.write_config("public_fields: [a, run_id]\ngroups:\n  default:\n    cipher: ryx\n");
    b.write_config("public_fields: [a, run_id]\ngroups: {}\n");
    rt_a = init(a);
  }
  // B's runtime, once its keystore holds the kit.
  std::shared_ptr<Runtime> init_b() {
    put_secret(b.keys() + "/default.ryx.mykit", kits_.at(1));
    return init(b);
  }

  RuntimeEnv env_;
  Ceremony a;
  Ceremony b{seed_of(9)};
  std::shared_ptr<Runtime> rt_a;

 private:
  std::vector<qz_core::Bytes> kits_;
};

TEST_F(ForeignLog, AnotherCeremonysKitReadsItsLog) {
  emit(*rt_a, "t", obj({{"a", 1}, {"x", "for b"}}), "e-1");
  emit(*rt_a, "t", obj({{"a", 2}, {"x", "bound"}}), "e-2", obj({{"tenant", 1}}));
  auto rt_b = init_b();

  auto r = read::read_from(read::context_of(*rt_b), a.main_log());
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->size(), 2u);
  EXPECT_EQ(r->at(0).plaintext.at("default"), obj({{"x", "for b"}}));
  // The shortcut decrypts without AAD.
  EXPECT_EQ(r->at(1).plaintext.at("default"), read::marker(read::kNoReadKey));

  auto v = read::read_from_with_validity(read::context_of(*rt_b), a.main_log());
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().message(),
            "feature not implemented: read_from_with_validity: foreign recipient-kit reads are not implemented in "
            "qz-core; use read_from for RYX plaintext or a native configured runtime for same-ceremony reads");

  // Other key kinds in the keystore are refused before anything is read.
  put(b.keys() + "/h.hibe.sk", "x");
  r = read::read_from(read::context_of(*rt_b), a.main_log());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), Error::Kind::NotImplemented);
  EXPECT_NE(r.error().message().find("cipher=hibe is not implemented; HIBE reads"), std::string::npos);
  put(b.keys() + "/j.jwe.mykey", "x");
  v = read::read_from_with_validity(read::context_of(*rt_b), a.main_log());
  ASSERT_FALSE(v);
  EXPECT_NE(v.error().message().find("cipher=hibe and cipher=jwe is not implemented; only configured-runtime"),
            std::string::npos);
}

// A last line without its line feed is one a writer is still writing:
// every reader leaves it out, without a parse-error entry.
TEST_F(ForeignLog, AnUnfinishedLastLineIsLeftOutByEveryReader) {
  emit(*rt_a, "t", obj({{"a", 1}, {"x", "one"}}), "e-1");
  const std::string second = emit(*rt_a, "t", obj({{"a", 2}, {"x", "two"}}), "e-2");
  put(a.main_log(), get(a.main_log()) + second.substr(0, second.size() / 2));
  auto rt_b = init_b();

  const auto ids = [](const std::vector<ReadEntry>& entries) {
    std::vector<std::string> out;
    for (const auto& e : entries) out.push_back(e.envelope.value("event_id", e.envelope.dump()));
    return out;
  };
  const std::vector<std::string> expected = {"e-1", "e-2"};
  auto own = read::read_raw(read::context_of(*rt_a));
  ASSERT_TRUE(own) << own.error().message();
  EXPECT_EQ(ids(*own), expected);
  auto verified = read::read_raw_with_validity(read::context_of(*rt_a));
  ASSERT_TRUE(verified) << verified.error().message();
  EXPECT_EQ(flags_of(*verified), (std::vector<ValidFlags>(2, kValid)));
  auto foreign = read::read_from(read::context_of(*rt_b), a.main_log());
  ASSERT_TRUE(foreign) << foreign.error().message();
  EXPECT_EQ(ids(*foreign), expected);
}

TEST(ForeignRead, Detection) {
  qz_test::TempDir t;
  auto storage = std::make_shared<qz_core::FsStorage>();
  const std::string ks = t / "keys";
  std::filesystem::create_directories(ks);
  const std::string log = t / "log.ndjson";
  put(log, "not json\n  {\"device_identity\":\"did:key:zOther\"}  \n{\"device_identity\":\"did:key:zMe\"}\n");
  const auto foreign = [&](const std::string& main) {
    return read::is_foreign_log(log, main, "did:key:zMe", ks, *storage).value();
  };
  EXPECT_FALSE(foreign(t / "main.ndjson"));  // no reader kit in the keystore
  put(ks + "/.ryx.mykit", "k");
  EXPECT_FALSE(foreign(t / "main.ndjson"));  // a suffix alone is no kit
  put(ks + "/g.ryx.mykit", "k");
  EXPECT_TRUE(foreign(t / "main.ndjson"));
  std::filesystem::create_symlink(log, t / "main.ndjson");
  EXPECT_FALSE(foreign(t / "main.ndjson"));  // resolves to the main log
  put(log, "{\"device_identity\":\"did:key:zMe\"}\n{\"device_identity\":\"did:key:zOther\"}\n");
  EXPECT_FALSE(foreign(t / "x.ndjson"));

  put(ks + "/a.hibe.sk", "k");
  put(ks + "/b.jwe.mykey", "k");
  put(ks + "/g.ryx.mykit.retired.1", "k");
  const auto m = read::discover_foreign_reader_material(ks, *storage).value();
  EXPECT_EQ(m.ryx_groups, std::vector<std::string>{"g"});
  EXPECT_EQ(m.hibe_groups, std::vector<std::string>{"a"});
  EXPECT_EQ(m.jwe_groups, std::vector<std::string>{"b"});
  EXPECT_EQ(read::discover_foreign_reader_material(t / "absent", *storage).error().kind(), Error::Kind::Io);
}

// ---- shaping ----

TEST(Shaping, FlattenEntries) {
  ReadEntry e;
  e.envelope = Json::parse(
      R"({"device_identity":"did:key:z1","timestamp":"ts","event_id":"e","event_type":"t","level":"info",)"
      R"("sequence":3,"prev_hash":"p","row_hash":"r","signature":"s","a":1,"qz_aad":"{}",)"
      R"("a1":{"ciphertext":"A","field_hashes":{}},"b1":{"ciphertext":"B"},"c1":{"ciphertext":"C"},)"
      R"("d1":{"ciphertext":"D"},"plain":{"k":1},"e1":{"ciphertext":5}})");
  e.plaintext["a1"] = obj({{"level", "secret"}, {"x", 1}});
  e.plaintext["b1"] = obj({{"x", 2}});
  e.plaintext["c1"] = read::marker(read::kNoReadKey);
  e.plaintext["d1"] = read::marker(read::kDecryptError);
  const Json rec = read::flatten_raw_entry(e);
  EXPECT_EQ(rec.dump(),
            R"({"timestamp":"ts","event_type":"t","level":"secret","sequence":3,"event_id":"e",)"
            R"("device_identity":"did:key:z1","a":1,"qz_aad":"{}","plain":{"k":1},"x":2,)"
            R"("_hidden_groups":["c1","e1"],"_decrypt_errors":["d1"]})");
}

TEST(Shaping, FlattenEdgeEntries) {
  EXPECT_EQ(read::flatten_raw_entry(read::parse_error_entry("bad")).dump(),
            R"({"event_type":"<parse-error>","_parse_error":"bad"})");
  EXPECT_EQ(read::flatten_raw_entry(ReadEntry{Json::array({1}), {}}), Json::object());
}

TEST(Shaping, AttachInstructionsSwapsRemovedKeys) {
  const qz_core::PlaintextMap agents{{"qz.agents", obj({{"instruction", "Use it."}, {"use_for", 5}})}};
  Json rec = Json::parse(R"({"a":1,"instruction":"x","b":2,"use_for":"y","c":3,"_hidden_groups":["g",4]})");
  auto got = read::attach_instructions(rec, agents);
  // "_hidden_groups" was last; "c" moved into the place of "instruction",
  // and "use_for" was last by then.
  EXPECT_EQ(rec.dump(), R"({"a":1,"c":3,"b":2})");
  EXPECT_EQ(got.hidden_groups, std::vector<std::string>{"g"});
  EXPECT_TRUE(got.decrypt_errors.empty());
  ASSERT_TRUE(got.instructions);
  EXPECT_EQ(*got.instructions, (qz_core::Instructions{"Use it.", "", "", "", "", ""}));

  // A marked "qz.agents" lifts nothing; a non-list "_hidden_groups" is dropped.
  Json rec2 = Json::parse(R"({"instruction":"x","_hidden_groups":7,"z":0})");
  const qz_core::PlaintextMap marked{{"qz.agents", read::marker(read::kNoReadKey)}};
  got = read::attach_instructions(rec2, marked);
  EXPECT_EQ(rec2.dump(), R"({"instruction":"x","z":0})");
  EXPECT_TRUE(got.hidden_groups.empty());
  EXPECT_FALSE(got.instructions);

  // All six texts empty: no instructions, the keys still removed.
  Json rec3 = Json::parse(R"({"policy":"p","k":1})");
  got = read::attach_instructions(rec3, {{"qz.agents", obj({{"policy", ""}})}});
  EXPECT_EQ(rec3.dump(), R"({"k":1})");
  EXPECT_FALSE(got.instructions);
}

TEST(Shaping, SwapRemove) {
  Json o = Json::parse(R"({"a":1,"b":2,"c":3,"d":4})");
  EXPECT_EQ(read::swap_remove(o, "b"), Json(2));
  EXPECT_EQ(o.dump(), R"({"a":1,"d":4,"c":3})");
  EXPECT_EQ(read::swap_remove(o, "c"), Json(3));
  EXPECT_EQ(o.dump(), R"({"a":1,"d":4})");
  EXPECT_FALSE(read::swap_remove(o, "zz"));
  o["e"] = 5;  // the object still works as a map afterwards
  EXPECT_EQ(o.dump(), R"({"a":1,"d":4,"e":5})");
}

}  // namespace
