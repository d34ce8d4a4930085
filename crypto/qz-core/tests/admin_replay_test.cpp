/*
 * Tests the replay of admin events: merging decrypted group fields into envelopes, schema
 * defaults, the replay sort order, and folding events into both the admin state document and the
 * recipient roster. Helpers in the anonymous namespaces build envelopes as JSON objects and wrap
 * them as ReadEntry values with no decrypted groups. The tests pass them to the admin_replay
 * functions (sort_replay_order, fold_state, fold_recipients, own_records_of) and compare the
 * result as compact JSON or as a short string. Later tests cover which devices' facts count: this
 * device's signed lines, kept records and keystore files decide that. The last tests cover which
 * log files a replay reads, through the runtime.
 */
#include "qz_core/runtime/admin.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "fs_test_util.hpp"
#include "qz_core/fs_storage.hpp"
#include "qz_core/runtime/read.hpp"
#include "runtime_test_util.hpp"

namespace rep = qz_core::admin_replay;
using qz_core::Json;
using qz_core::ReadEntry;

namespace {

// Unwraps the parse result with value(); every literal passed here is valid JSON, so the tests get
// a Json directly instead of a result to check.
Json parse(const std::string& text) { return qz_core::parse_json(text).value(); }

// An envelope of `type` at time `ts` ("" for none) with the members of the
// JSON object text `fields`.
Json env(const std::string& type, const std::string& ts, const std::string& fields = "{}") {
  // event_type is written first and timestamp second, and the other members follow in the order
  // they have in `fields`. The expected dumps below rely on Json keeping this insertion order. A
  // member of `fields` named event_type or timestamp overwrites the one set here, because it is
  // assigned afterwards.
  Json e = Json::object();
  e["event_type"] = type;
  if (!ts.empty()) e["timestamp"] = ts;
  const Json members = parse(fields);
  for (const auto& [k, v] : members.items()) e[k] = v;
  return e;
}

// `leaf` is spliced into the JSON text unquoted, so "10" gives the number 10 and "null" gives a
// null leaf_index. That is how the fold cases build an addition with no leaf.
Json added(const std::string& ts, const std::string& group, const std::string& leaf, const std::string& kit) {
  return env("qz.recipient.added", ts,
             R"({"group":")" + group + R"(","leaf_index":)" + leaf + R"(,"recipient_identity":null,"kit_sha256":")" +
                 kit + R"(","cipher":"ryx"})");
}
// Same unquoted splice of `leaf` as in added(), so a revocation can name a leaf with a number or
// with null.
Json revoked(const std::string& ts, const std::string& group, const std::string& leaf) {
  return env("qz.recipient.revoked", ts, R"({"group":")" + group + R"(","leaf_index":)" + leaf + "}");
}
// Every rotation built here has the same body: generation 1, previous kit "k0", null pool sizes
// and rotated_at "R". The cases therefore tell rotations apart only by group and by event time.
Json rotated(const std::string& ts, const std::string& group) {
  return env("qz.rotation.completed", ts,
             R"({"group":")" + group + R"(","cipher":"ryx","generation":1,"previous_kit_sha256":"k0",)"
             R"("old_pool_size":null,"new_pool_size":null,"rotated_at":"R"})");
}

// Each envelope is moved into an entry with an empty plaintext map, so these entries carry no
// decrypted group fields and merge_envelope has nothing to add to them.
std::vector<ReadEntry> entries_of(std::vector<Json> envelopes) {
  std::vector<ReadEntry> out;
  for (Json& e : envelopes) out.push_back(ReadEntry{std::move(e), {}});
  return out;
}

// This ceremony is what fold_state reports when no ceremony init event is folded. The first fold
// case shows it with created_at null.
const qz_core::AdminCeremony kFallback{"c1", "ryx", "did:key:zMe", std::nullopt};

// fold_state's result is serialised with to_json so that cases can compare single keys of the
// document as compact JSON. `group` left unset folds every group.
Json fold(std::vector<ReadEntry> entries, std::optional<std::string_view> group = std::nullopt) {
  return qz_core::to_json(rep::fold_state(entries, kFallback, group));
}

}  // namespace

// Plaintext groups merge in name order a, b, z. Group a turns {"a":1} into a:9 and appends c:3.
// Group b then overwrites timestamp with "G" and c with 2. The array group z is skipped. The
// result is {"event_type":"x","timestamp":"G","a":9,"c":2}.
TEST(AdminReplay, MergeEnvelopeAndDefaults) {
  ReadEntry e{parse(R"({"event_type":"x","timestamp":"T","a":1})"), {}};
  e.plaintext.emplace("b", parse(R"({"timestamp":"G","c":2})"));
  e.plaintext.emplace("a", parse(R"({"c":3,"a":9})"));
  e.plaintext.emplace("z", parse("[1]"));
  // Groups in name order; a present key keeps its place, a new one is appended.
  EXPECT_EQ(qz_core::read::merge_envelope(e).dump(), R"({"event_type":"x","timestamp":"G","a":9,"c":2})");
  // The copy feeds the rvalue overload, which must yield the same result as the const-reference
  // overload fed the untouched original.
  ReadEntry moved = e;
  EXPECT_EQ(qz_core::read::merge_envelope(std::move(moved)), qz_core::read::merge_envelope(e));
  // A non-object envelope starts from an empty object. Group a adds c:3 and a:9, then b sets c to
  // 2 and appends timestamp, which gives the key order c, a, timestamp.
  EXPECT_EQ(qz_core::read::merge_envelope(ReadEntry{parse("[1]"), e.plaintext}).dump(), R"({"c":2,"a":9,"timestamp":"G"})");

  // Defaults are added only when the key is absent, so an explicit null cipher is kept. The type
  // must match exactly, so "qz.recipient.addedx" and coupon events come back unchanged. A
  // revocation gains recipient_identity null, and an addition gains cipher "ryx", each appended
  // after the present keys.
  const struct {
    const char* type;
    const char* in;
    const char* out;
  } cases[] = {
      {"qz.recipient.revoked", R"({"group":"g"})", R"({"group":"g","recipient_identity":null})"},
      {"qz.recipient.revoked", R"({"recipient_identity":"R","group":"g"})", R"({"recipient_identity":"R","group":"g"})"},
      {"qz.recipient.added", R"({"group":"g"})", R"({"group":"g","cipher":"ryx"})"},
      {"qz.recipient.added", R"({"cipher":null})", R"({"cipher":null})"},
      {"qz.recipient.addedx", R"({})", R"({})"},
      {"qz.coupon.issued", R"({})", R"({})"},
  };
  for (const auto& c : cases) {
    // The type and input are streamed into the failure message so a failing row can be identified.
    EXPECT_EQ(qz_core::read::apply_schema_defaults(c.type, parse(c.in)).dump(), c.out) << c.type << " " << c.in;
  }
}

TEST(AdminReplay, ReplayOrderIsTimestampThenEventIdByBytes) {
  // Timestamps compare as raw text, so "+00:00" sorts before "Z" for the same instant: a precedes
  // b even though its event_id e1 is above e0. Within the earlier second, the numeric event_id 7
  // of e comes before the string ids, and "a" comes before the multibyte "é".
  auto entries = entries_of({
      env("a", "2090-01-01T00:00:01+00:00", R"({"event_id":"e1"})"),
      env("b", "2090-01-01T00:00:01Z", R"({"event_id":"e0"})"),
      env("c", "", R"({"event_id":"zz"})"),
      env("d", "2090-01-01T00:00:01Z", R"({"event_id":"e0"})"),  // ties keep read order
      env("e", "2090-01-01T00:00:00Z", R"({"event_id":7})"),
      env("f", "2090-01-01T00:00:00Z", R"({"event_id":"\u00e9"})"),  // bytes above ASCII sort last
      env("g", "2090-01-01T00:00:00Z", R"({"event_id":"a"})"),
  });
  // A non-object entry must survive sorting; the expected order puts it first, ahead of c, whose
  // timestamp is absent.
  entries.push_back(ReadEntry{parse(R"("not an object")"), {}});
  rep::sort_replay_order(entries);
  std::string order;
  // The "?" marks the non-object entry, which has no event_type to read.
  for (const ReadEntry& e : entries) order += e.envelope.is_object() ? e.envelope["event_type"].get<std::string>() : "?";
  // Expected order: non-object, no timestamp, then the earlier second (e, g, f), then the later
  // second (a, then b and d in read order).
  EXPECT_EQ(order, "?cegfabd");
}

TEST(AdminReplay, FoldDeltas) {
  // Each case folds its envelopes in the listed order and checks one key of the document.
  // Recipients are keyed by group bytes, then by leaf number: "B" sorts before "a", and 9 before
  // 10. An addition without a leaf or a kit is dropped. minted_at, revoked_at and retired_at take
  // the event timestamp, and become null when it is absent. A rotation retires only active
  // recipients of its group. A second addition replaces the record, clearing revocation and
  // retirement.
  const struct {
    const char* name;
    std::vector<Json> envelopes;
    const char* key;
    const char* expected;  // compact JSON of document[key]
  } cases[] = {
      {"no admin event: the configured ceremony",
       {env("app.start", "T1"), env("qz.agents.policy_published", "T1")},
       "ceremony",
       R"({"ceremony_id":"c1","cipher":"ryx","device_identity":"did:key:zMe","created_at":null})"},
      {"a later initialisation replaces an earlier one",
       {env("qz.ceremony.init", "T1", R"({"device_identity":"D1","ceremony_id":"a","cipher":"ryx","created_at":"C1"})"),
        env("qz.ceremony.init", "T2", R"({"device_identity":"D2","ceremony_id":"b","cipher":"hibe","created_at":"C2"})")},
       "ceremony",
       R"({"ceremony_id":"b","cipher":"hibe","device_identity":"D2","created_at":"C2"})"},
      {"groups are not de-duplicated",
       {env("qz.group.added", "T1", R"({"device_identity":"P","group":"g","cipher":"ryx","publisher_identity":"P","added_at":"A"})"),
        env("qz.group.added", "T2", R"({"device_identity":"P","group":"g","cipher":"ryx","publisher_identity":"P","added_at":"A"})")},
       "groups",
       R"([{"group":"g","cipher":"ryx","publisher_identity":"P","added_at":"A"},)"
       R"({"group":"g","cipher":"ryx","publisher_identity":"P","added_at":"A"}])"},
      {"revoked after added",
       {added("T1", "g", "1", "k1"), revoked("T2", "g", "1")},
       "recipients",
       R"([{"group":"g","leaf_index":1,"recipient_identity":null,"kit_sha256":"k1","minted_at":"T1",)"
       R"("active_status":"revoked","revoked_at":"T2","retired_at":null}])"},
      {"a revocation before the addition finds nothing",
       {revoked("T1", "g", "1"), added("T2", "g", "1", "k1")},
       "recipients",
       R"([{"group":"g","leaf_index":1,"recipient_identity":null,"kit_sha256":"k1","minted_at":"T2",)"
       R"("active_status":"active","revoked_at":null,"retired_at":null}])"},
      {"retired then revoked ends revoked and keeps retired_at; other groups untouched",
       {added("T1", "g", "1", "k1"), added("T1", "h", "1", "k2"), rotated("T2", "g"), revoked("T3", "g", "1")},
       "recipients",
       R"([{"group":"g","leaf_index":1,"recipient_identity":null,"kit_sha256":"k1","minted_at":"T1",)"
       R"("active_status":"revoked","revoked_at":"T3","retired_at":"T2"},)"
       R"({"group":"h","leaf_index":1,"recipient_identity":null,"kit_sha256":"k2","minted_at":"T1",)"
       R"("active_status":"active","revoked_at":null,"retired_at":null}])"},
      {"a revoked kit stays revoked through a rotation; a revocation without time clears revoked_at",
       {added("T1", "g", "1", "k1"), revoked("T2", "g", "1"), revoked("", "g", "1"), rotated("T3", "g")},
       "recipients",
       R"([{"group":"g","leaf_index":1,"recipient_identity":null,"kit_sha256":"k1","minted_at":"T1",)"
       R"("active_status":"revoked","revoked_at":null,"retired_at":null}])"},
      {"a second addition replaces the record whole",
       {added("T1", "g", "1", "k1"), rotated("T2", "g"), revoked("T3", "g", "1"), added("T4", "g", "1", "k9")},
       "recipients",
       R"([{"group":"g","leaf_index":1,"recipient_identity":null,"kit_sha256":"k9","minted_at":"T4",)"
       R"("active_status":"active","revoked_at":null,"retired_at":null}])"},
      {"keyed by group bytes, then leaf number; no leaf or no kit leaves no trace",
       {added("T1", "a", "10", "k"), added("T1", "a", "9", "k"), added("T1", "B", "1", "k"),
        added("T1", "a", "null", "k"),
        env("qz.recipient.added", "T1", R"({"group":"a","leaf_index":3,"recipient_identity":null,"cipher":"ryx"})")},
       "recipients",
       R"([{"group":"B","leaf_index":1,"recipient_identity":null,"kit_sha256":"k","minted_at":"T1",)"
       R"("active_status":"active","revoked_at":null,"retired_at":null},)"
       R"({"group":"a","leaf_index":9,"recipient_identity":null,"kit_sha256":"k","minted_at":"T1",)"
       R"("active_status":"active","revoked_at":null,"retired_at":null},)"
       R"({"group":"a","leaf_index":10,"recipient_identity":null,"kit_sha256":"k","minted_at":"T1",)"
       R"("active_status":"active","revoked_at":null,"retired_at":null}])"},
      {"an addition without cipher passes through its default",
       {env("qz.recipient.added", "T1", R"({"group":"g","leaf_index":0,"recipient_identity":"R","kit_sha256":"k"})")},
       "recipients",
       R"([{"group":"g","leaf_index":0,"recipient_identity":"R","kit_sha256":"k","minted_at":"T1",)"
       R"("active_status":"active","revoked_at":null,"retired_at":null}])"},
      {"rotations keep fold order without pool sizes",
       {rotated("T2", "g"), rotated("T1", "a")},
       "rotations",
       R"([{"group":"g","cipher":"ryx","generation":1,"previous_kit_sha256":"k0","rotated_at":"R"},)"
       R"({"group":"a","cipher":"ryx","generation":1,"previous_kit_sha256":"k0","rotated_at":"R"}])"},
      {"coupons stamped with the event time",
       {env("qz.coupon.issued", "T5", R"({"group":"h","slot":0,"recipient_identity":"R","issued_to":"x"})"),
        env("qz.coupon.issued", "", R"({"group":"h","slot":1,"recipient_identity":"R","issued_to":"y"})")},
       "coupons",
       R"([{"group":"h","slot":0,"recipient_identity":"R","issued_to":"x","issued_at":"T5"},)"
       R"({"group":"h","slot":1,"recipient_identity":"R","issued_to":"y","issued_at":null}])"},
      {"absorbed keeps the compiled digest; an unmatched absorption stands alone",
       {env("qz.enrolment.compiled", "T1", R"({"group":"g","peer_identity":"Q","package_sha256":"s1","compiled_at":"C"})"),
        env("qz.enrolment.absorbed", "T2",
            R"({"group":"g","publisher_identity":"Q","package_sha256":"s2","absorbed_at":"A"})"),
        env("qz.enrolment.absorbed", "T3",
            R"({"group":"g","publisher_identity":"P","package_sha256":"s3","absorbed_at":"B"})")},
       "enrolments",
       R"([{"group":"g","peer_identity":"P","package_sha256":"s3","status":"absorbed","compiled_at":null,)"
       R"("absorbed_at":"B"},{"group":"g","peer_identity":"Q","package_sha256":"s1","status":"absorbed",)"
       R"("compiled_at":"C","absorbed_at":"A"}])"},
      {"a compiled enrolment replaces an absorbed one whole",
       {env("qz.enrolment.absorbed", "T1",
            R"({"group":"g","publisher_identity":"Q","package_sha256":"s0","absorbed_at":"A"})"),
        env("qz.enrolment.compiled", "T2", R"({"group":"g","peer_identity":"Q","package_sha256":"s1","compiled_at":"C"})")},
       "enrolments",
       R"([{"group":"g","peer_identity":"Q","package_sha256":"s1","status":"offered","compiled_at":"C",)"
       R"("absorbed_at":null}])"},
      {"unlink ignores the project; relinking reopens; unknown vaults are ignored",
       {env("qz.vault.linked", "T1", R"({"vault_identity":"W","project_id":"p1","linked_at":"L1"})"),
        env("qz.vault.linked", "T1", R"({"vault_identity":"V","project_id":"p1","linked_at":"L1"})"),
        env("qz.vault.unlinked", "T2", R"({"vault_identity":"V","project_id":"p2","reason":null,"unlinked_at":"U"})"),
        env("qz.vault.unlinked", "T2", R"({"vault_identity":"X","project_id":"p","reason":"r","unlinked_at":"U"})"),
        env("qz.vault.unlinked", "T2", R"({"vault_identity":"W","project_id":"p1","reason":"r","unlinked_at":"U"})"),
        env("qz.vault.linked", "T3", R"({"vault_identity":"W","project_id":"p3","linked_at":"L3"})")},
       "vault_links",
       R"([{"vault_identity":"V","project_id":"p1","linked_at":"L1","unlinked_at":"U"},)"
       R"({"vault_identity":"W","project_id":"p3","linked_at":"L3","unlinked_at":null}])"},
  };
  // fold_state does not re-sort: in the rotation case T2 then T1 come out as g before a. The
  // enrolment cases show an absorption matched by group and peer keeping the compiled digest s1
  // and compiled_at, while an unmatched one stands alone with compiled_at null. In the vault case
  // an unlink matches on vault_identity alone, and a relink of W reopens it with p3 and a null
  // unlinked_at.
  for (const auto& c : cases) {
    EXPECT_EQ(fold(entries_of(c.envelopes))[c.key].dump(), c.expected) << c.name;
  }
}

TEST(AdminReplay, GroupFieldsAndTheFilter) {
  // A decrypted group member "timestamp" stamps the document's times.
  ReadEntry e{added("T1", "g", "1", "k1"), {}};
  // The decrypted group's timestamp G1 overrides the envelope's T1 once merged, so minted_at below
  // must read G1.
  e.plaintext.emplace("default", parse(R"({"timestamp":"G1"})"));
  std::vector<ReadEntry> entries;
  entries.push_back(std::move(e));
  for (Json& v : std::vector<Json>{
           env("qz.coupon.issued", "T2", R"({"group":"h","slot":0,"recipient_identity":"R","issued_to":"x"})"),
           env("qz.vault.linked", "T3", R"({"vault_identity":"V","project_id":"p","linked_at":"L"})"),
           env("qz.group.added", "T4", R"({"device_identity":"P","group":"G","cipher":"ryx","publisher_identity":"P","added_at":"A"})")}) {
    entries.push_back(ReadEntry{std::move(v), {}});
  }
  // Unfiltered fold, used as the reference for the filtered ones below.
  const Json all = fold(entries);
  EXPECT_EQ(all["recipients"][0]["minted_at"], "G1");

  // Filtering by "h" keeps the ceremony and vault links unchanged and keeps the coupons, which
  // belong to h. The group-scoped lists all come back empty because nothing else names h.
  const Json h = fold(entries, "h");
  EXPECT_EQ(h["ceremony"], all["ceremony"]);
  EXPECT_EQ(h["vault_links"], all["vault_links"]);
  EXPECT_EQ(h["coupons"], all["coupons"]);
  for (const char* key : {"groups", "recipients", "rotations", "enrolments"}) EXPECT_EQ(h[key], Json::array()) << key;
  // "" is a group of its own (the catalog admits none), not "no filter".
  const Json empty = fold(entries, "");
  EXPECT_EQ(empty["groups"], Json::array());
  EXPECT_EQ(empty["vault_links"], all["vault_links"]);
  // The only group record names "G"; filtering by "G" keeps it, which shows the filter compares
  // names case-sensitively.
  EXPECT_EQ(all["groups"].size(), 1u);
  EXPECT_EQ(fold(entries, "G")["groups"].size(), 1u);
  // The recipient belongs to "g", not "G", so the "G" filter leaves recipients empty.
  EXPECT_EQ(fold(entries, "G")["recipients"], Json::array());
}

TEST(AdminReplay, Roster) {
  // Renders each entry as leaf:kit:minted:status, with "-" for a missing value and "R@time" for a
  // revoked entry, so that a whole roster compares as one string.
  auto show = [](const std::vector<qz_core::RecipientEntry>& entries) {
    std::string out;
    for (const auto& e : entries) {
      out += std::to_string(e.leaf_index) + ":" + e.kit_sha256.value_or("-") + ":" + e.minted_at.value_or("-") + ":" +
             (e.revoked ? "R@" + e.revoked_at.value_or("-") : std::string("A")) + " ";
    }
    return out;
  };
  ReadEntry with_group_time{added("T5", "g", "5", "k5"), {}};
  // The decrypted timestamp G does not reach the roster: the expected output shows leaf 5 minted
  // at T5, the envelope time.
  with_group_time.plaintext.emplace("default", parse(R"({"timestamp":"G"})"));
  std::vector<ReadEntry> entries = entries_of({
      revoked("T1", "g", "7"),           // before its addition: a revoked entry of its own
      added("T2", "g", "7", "k7"),       // ... and an active one beside it
      added("T2", "g", "2", "k2"),
      revoked("T3", "g", "2"),
      added("T3", "h", "1", "kh"),       // another group
      rotated("T4", "g"),                // rotations leave the roster alone
      added("T4", "g", "null", "kn"),    // no leaf
      revoked("", "g", "3"),
  });
  entries.push_back(std::move(with_group_time));  // roster times come from the header
  // Without revoked entries only active ones appear, ordered by leaf. The rotation of g does not
  // retire leaf 7 here, and the addition with a null leaf is dropped.
  EXPECT_EQ(show(rep::fold_recipients(entries, "g", false)), "5:k5:T5:A 7:k7:T2:A ");
  // Revoked entries follow the active ones, also by leaf. Leaf 7 appears twice: its revocation at
  // T1 came before the addition, so it stands as a bare revoked entry beside the active one. Leaf
  // 3, revoked with no time and never added, shows only dashes.
  EXPECT_EQ(show(rep::fold_recipients(entries, "g", true)),
            "5:k5:T5:A 7:k7:T2:A 2:k2:T2:R@T3 3:-:-:R@- 7:-:-:R@T1 ");
  EXPECT_EQ(show(rep::fold_recipients(entries, "h", true)), "1:kh:T3:A ");
  // No entry is in "G"; the group name is matched exactly, so the "g" entries are excluded.
  EXPECT_EQ(show(rep::fold_recipients(entries, "G", true)), "");
}

namespace {

// A line of `device` (the fallback ceremony's device is "did:key:zMe").
Json by(const std::string& device, Json e) {
  // Overwrites any device_identity the envelope already had.
  e["device_identity"] = device;
  return e;
}

// This device of the tests below, whose lines carry its signature.
const qz_core::DeviceKey& my_key() {
  // Built once from a fixed test seed and kept for the life of the test binary, so every mine()
  // line and every did() call refers to the same device.
  static const qz_core::DeviceKey key = qz_core::DeviceKey::from_private_bytes(qz_test::seed_of(0x4d)).value();
  return key;
}

// A line of `key`'s device with its row hash and that key's signature.
Json signed_by(const qz_core::DeviceKey& key, Json e) {
  // The row hash is recomputed after device_identity is set, so it is taken over the line as it
  // will be stored. The signature is made over that hash string.
  e = by(key.did(), std::move(e));
  const std::string row_hash = qz_core::read::recompute_row_hash(e).value();
  e["row_hash"] = row_hash;
  e["signature"] = key.sign_row_hash(row_hash);
  return e;
}
Json mine(Json e) { return signed_by(my_key(), std::move(e)); }
Json absorbed(const std::string& group, const std::string& publisher, const std::string& sha) {
  return env("qz.enrolment.absorbed", "T0",
             R"({"group":")" + group + R"(","publisher_identity":")" + publisher + R"(","package_sha256":")" + sha +
                 R"(","absorbed_at":"A"})");
}
// Unlike the inline group records in the fold cases, this one carries no device_identity until
// by() or mine() sets it.
Json group_added(const std::string& group, const std::string& publisher) {
  return env("qz.group.added", "T0",
             R"({"group":")" + group + R"(","cipher":"ryx","publisher_identity":")" + publisher + R"(","added_at":"A"})");
}
Json added_for(const std::string& ts, const std::string& group, const std::string& leaf, const std::string& who) {
  // The kit digest is derived from the leaf, so leaf 3 gets kit "k3".
  Json e = added(ts, group, leaf, "k" + leaf);
  e["recipient_identity"] = who;
  return e;
}

}  // namespace

TEST(AdminReplay, OwnLinesDecideWhoIsKnownAndWhoseFactsCount) {
  const std::string me = my_key().did();
  // Shadows the file-level fallback so that the ceremony device is this test's signing key rather
  // than the fixed identity string.
  const qz_core::AdminCeremony kFallback{"c1", "ryx", me, std::nullopt};
  // Rebuilds the lines on every call, so each replay function below gets its own fresh vector.
  const auto lines = [&] {
    return entries_of({
        mine(absorbed("g", "P", "sha256:p")),
        mine(env("qz.enrolment.compiled", "T0",
                 R"({"group":"g","peer_identity":"Q","package_sha256":"sha256:q","compiled_at":"A"})")),
        mine(added_for("T1", "h", "1", "R")),
        mine(added_for("T1", "h", "2", "R2")),
        mine(revoked("T2", "h", "2")),
        // Another device's claims: publishers, a group record, readers.
        by("X", absorbed("g", "X", "sha256:x")),
        by("X", group_added("g", "X")),
        by("X", added_for("T1", "g", "5", "Y")),
        by("X", added_for("T1", "h", "6", "Y")),
        by("X", rotated("T3", "g")),
        by("P", added_for("T1", "g", "3", "Z")),
        by("P", group_added("g", "P")),
        by("V", group_added("v", "W")),  // a group record naming someone else
        by("W", group_added("w", "W")),
    });
  };
  // Only this device's signed lines feed OwnRecords. P comes from the absorption, Q from the
  // compiled enrolment and R from the active addition. R2's leaf is revoked, so R2 is not known,
  // and X, Y, Z and W appear only in other devices' lines.
  const rep::OwnRecords own = rep::own_records_of(lines(), me, {});
  EXPECT_EQ(own.known(), (rep::Names{me, "P", "Q", "R"}));
  EXPECT_EQ(own.recorded_publishers(), (rep::PublisherMap{{"g", {"P"}}}));
  EXPECT_EQ(own.absorbed_packages(), (rep::Names{"sha256:p"}));
  EXPECT_TRUE(own.revoked("h", 2));
  EXPECT_FALSE(own.revoked("h", 1));

  // Prints each recipient as group+leaf:status, then "G"+name for each group record, then the
  // number of rotations.
  const auto show = [](const Json& state) {
    std::string out;
    for (const Json& r : state["recipients"]) {
      out += r["group"].get<std::string>() + std::to_string(r["leaf_index"].get<int>()) + ":" +
             r["active_status"].get<std::string>() + " ";
    }
    for (const Json& g : state["groups"]) {
      out += "G";
      out += g["group"].get<std::string>();
      out += " ";
    }
    out += std::to_string(state["rotations"].size());
    return out;
  };
  // "g" is P's: X's readers, rotation and group record are left out. "h" has
  // no known publisher: every device's facts fold.
  EXPECT_EQ(show(qz_core::to_json(rep::fold_state(lines(), kFallback, std::nullopt))),
            "g3:active h1:active h2:revoked h6:active Gg Gw 0");
  // A group this device publishes counts its own facts only, not also
  // those of the publisher its own lines recorded.
  EXPECT_EQ(show(qz_core::to_json(rep::fold_state(lines(), kFallback, std::nullopt, {"h"}))),
            "g3:active h1:active h2:revoked Gg Gw 0");
  // Publishing "g" drops P's leaf 3 and P's group record, and h6 returns because h is no longer
  // published.
  EXPECT_EQ(show(qz_core::to_json(rep::fold_state(lines(), kFallback, std::nullopt, {"g"}))),
            "h1:active h2:revoked h6:active Gw 0");
  // Counts follow the same rules: g keeps only P's leaf 3 (none once this device publishes g), and
  // h keeps h1, h2 and h6, losing h6 when h is published.
  EXPECT_EQ(rep::fold_recipients(lines(), "g", true, me, {}).size(), 1u);
  EXPECT_EQ(rep::fold_recipients(lines(), "g", true, me, {"g"}).size(), 0u);
  EXPECT_EQ(rep::fold_recipients(lines(), "h", true, me, {}).size(), 3u);
  EXPECT_EQ(rep::fold_recipients(lines(), "h", true, me, {"h"}).size(), 2u);
}

TEST(AdminReplay, PublisherKeysOfTheKeystoreMakeThisDeviceAPublisher) {
  qz_test::TempDir dir;
  qz_core::FsStorage storage;
  const std::string keys = dir / "keys";
  // A missing keys directory yields an empty set rather than an error.
  EXPECT_EQ(rep::published_groups(storage, keys).value(), rep::Names{});
  std::filesystem::create_directories(keys);
  // A ryx publisher state and a HIBE master key each make their group one
  // this device publishes; reader kits, public HIBE parts and bare suffixes
  // do not.
  for (const char* f : {"r.ryx.state", "m.hibe.msk", "k.ryx.mykit", "p.hibe.mpk", "s.hibe.sk", "i.hibe.idpath",
                        ".ryx.state", ".hibe.msk", "x.ryx.state.previous.1"}) {
    // The files are empty, so only their names decide which groups count.
    qz_test::put(keys + "/" + f, "");
  }
  // Only r.ryx.state and m.hibe.msk qualify. Names with an empty group part or a trailing backup
  // suffix are passed over, and the result comes back in name order.
  EXPECT_EQ(rep::published_groups(storage, keys).value(), (rep::Names{"m", "r"}));
}

TEST(AdminReplay, OwnGroupRecordNamesThePublisher) {
  const std::string me = my_key().did();
  const qz_core::AdminCeremony kFallback{"c1", "ryx", me, std::nullopt};
  const auto lines = [&] {
    return entries_of({
        mine(group_added("k", "K")),
        mine(added_for("T1", "k", "3", "R")),
        mine(added_for("T1", "k", "4", "R")),
        mine(revoked("T2", "k", "4")),
        by("X", group_added("k", "X")),
        by("X", added_for("T1", "k", "1", "Y")),
        by("X", revoked("T3", "k", "3")),
        by("K", added_for("T1", "k", "2", "Z")),
    });
  };
  // This device's own group record makes K the publisher of "k", and known.
  const rep::OwnRecords own = rep::own_records_of(lines(), me, {});
  // The group record in this device's own signed line names K, so K becomes the publisher of "k"
  // and is known; R is known from the own additions.
  EXPECT_EQ(own.recorded_publishers(), (rep::PublisherMap{{"k", {"K"}}}));
  EXPECT_EQ(own.known(), (rep::Names{me, "K", "R"}));
  // Of other devices only K's facts about "k" fold: X's reader, revocation
  // and group record are left out. This device's own facts all fold, its
  // group record naming K included.
  const auto roster = rep::fold_recipients(lines(), "k", true, me, {});
  std::vector<std::pair<std::uint64_t, bool>> leaves;
  for (const auto& e : roster) leaves.emplace_back(e.leaf_index, e.revoked);
  EXPECT_EQ(leaves, (std::vector<std::pair<std::uint64_t, bool>>{{2, false}, {3, false}, {4, true}}));
  const Json state = qz_core::to_json(rep::fold_state(lines(), kFallback, std::nullopt));
  // X's record of "k" is left out, so only this device's record, naming K, remains.
  EXPECT_EQ(state["groups"], parse(R"([{"group":"k","cipher":"ryx","publisher_identity":"K","added_at":"A"}])"));
  std::vector<std::string> recipients;
  for (const Json& r : state["recipients"]) {
    recipients.push_back(std::to_string(r["leaf_index"].get<int>()) + ":" + r["active_status"].get<std::string>());
  }
  EXPECT_EQ(recipients, (std::vector<std::string>{"2:active", "3:active", "4:revoked"}));
}

TEST(AdminReplay, KeptReadersWhoseLinesLeftTheLogs) {
  // Equal to kFallback's device, so these unsigned by(me) lines are this device's own facts when
  // "g" is published.
  const std::string me = "did:key:zMe";
  // Kept from lines gone: B, C (revoked) and N (no identity) of "g", D of
  // "h"; and the records of the lines still there.
  rep::KeptRecords kept;
  // Leaf 5 of g is kept twice, with E and E2; only E appears in the expected outputs below.
  kept.added = {{"g", 1, "B"}, {"g", 2, "C"}, {"g", 3, std::nullopt}, {"g", 5, "E"}, {"g", 5, "E2"}, {"h", 1, "D"}};
  kept.revoked = {{"g", 2}, {"g", 4}, {"g", 8}};
  const auto lines = [&] {
    return entries_of({
        by(me, revoked("T2", "g", "5")),         // its addition left the logs
        by(me, revoked("T1", "g", "6")),         // revoked before it was added, both lines here
        by(me, added_for("T3", "g", "6", "G")),
        by(me, added_for("T1", "g", "7", "H")),  // retired by a rotation, its revocation gone
        by(me, rotated("T4", "g")),
        by(me, added_for("T5", "g", "4", "F")),  // its revocation left the logs
    });
  };
  // The same lines are folded once with the kept records plus a kept revocation of leaf 7, and
  // once with no kept records at all, so each expectation shows what the kept records add.
  for (const auto& [lost_from, with_kept] : {std::pair{"file", true}, std::pair{"nothing", false}}) {
    SCOPED_TRACE(lost_from);
    rep::KeptRecords all = kept;
    if (with_kept) {
      // Leaf 7's addition and rotation are still in the logs; this kept revocation stands for a
      // revocation line that is gone.
      all.revoked.emplace("g", 7);
    } else {
      all = {};
    }
    std::string state;
    // "g" is published by this device and the kept records are passed by pointer; the expectations
    // below show h1 (D) folding in from them.
    const Json folded = qz_core::to_json(rep::fold_state(lines(), kFallback, std::nullopt, {"g"}, &all));
    for (const Json& r : folded["recipients"]) {
      state += r["group"].get<std::string>() + std::to_string(r["leaf_index"].get<int>()) + ":" +
               r["recipient_identity"].dump() + ":" + r["kit_sha256"].dump() + ":" + r["minted_at"].dump() + ":" +
               r["active_status"].get<std::string>() + "@" + r["revoked_at"].dump() + "/" + r["retired_at"].dump() +
               " ";
    }
    std::string roster;
    // The same kept records feed the roster, so it and the state document can be compared for the
    // same inputs.
    for (const auto& e : rep::fold_recipients(lines(), "g", true, me, {"g"}, &all)) {
      roster += std::to_string(e.leaf_index) + ":" + e.recipient_identity.value_or("-") + ":" +
                e.kit_sha256.value_or("-") + ":" + e.minted_at.value_or("-") + ":" +
                (e.revoked ? "R@" + e.revoked_at.value_or("-") : std::string("A")) + " ";
    }
    if (with_kept) {
      // Kept-only readers carry no digest nor time; a revocation kept alone
      // revokes a reader listed from its line (a retired one too); a
      // revocation and an addition both in the logs fold as ever.
      EXPECT_EQ(state,
                R"(g1:"B":null:null:active@null/null g2:"C":null:null:revoked@null/null )"
                R"(g3:null:null:null:active@null/null g4:"F":"k4":"T5":revoked@null/null )"
                R"(g5:"E":null:null:revoked@null/null g6:"G":"k6":"T3":retired@null/"T4" )"
                R"(g7:"H":"k7":"T1":revoked@null/"T4" )"
                R"(h1:"D":null:null:active@null/null )");
      // In the roster, leaf 8 does appear as a bare revoked entry. Leaf 7 counts as revoked there,
      // though rotations leave the roster alone, because a kept revocation names it.
      EXPECT_EQ(roster, "1:B:-:-:A 3:-:-:-:A 6:G:k6:T3:A 2:C:-:-:R@- 4:F:k4:T5:R@- 5:E:-:-:R@T2 6:-:-:-:R@T1 "
                        "7:H:k7:T1:R@- 8:-:-:-:R@- ");
    } else {
      EXPECT_EQ(state,
                R"(g4:"F":"k4":"T5":active@null/null g6:"G":"k6":"T3":retired@null/"T4" )"
                R"(g7:"H":"k7":"T1":retired@null/"T4" )");
      // Without kept records, leaf 5's revocation and leaf 6's early revocation remain as bare
      // revoked entries, and H is active in the roster.
      EXPECT_EQ(roster, "4:F:k4:T5:A 6:G:k6:T3:A 7:H:k7:T1:A 5:-:-:-:R@T2 6:-:-:-:R@T1 ");
    }
  }
}

// A line naming this device counts toward its records only when this
// device signed it: whoever can write where the logs are can write the rest.
TEST(AdminReplay, OnlyLinesThisDeviceSignedAddToItsRecords) {
  const std::string me = my_key().did();
  // A second key from another fixed seed; its lines are well formed but are not this device's.
  const qz_core::DeviceKey stranger = qz_core::DeviceKey::from_private_bytes(qz_test::seed_of(0x53)).value();
  const std::string s = stranger.did();
  // Two lines that would make S known and the publisher of "g".
  const auto compiled = [](const std::string& peer) {
    return env("qz.enrolment.compiled", "T0",
               R"({"group":"g","peer_identity":")" + peer + R"(","package_sha256":"sha256:q","compiled_at":"A"})");
  };
  // If counted, the compiled enrolment would make S known, and the absorption would make S the
  // publisher of "g" and record package sha256:s.
  const std::vector<Json> claims = {compiled(s), absorbed("g", s, "sha256:s")};
  // Sets one member and returns the changed copy, so a forge can blank or spoil the signature
  // after mine() has signed.
  const auto with = [](Json e, const char* key, Json value) {
    e[key] = std::move(value);
    return e;
  };
  using Forge = std::function<Json(const Json&)>;
  // Each forge breaks one link between the line and this device's key. The line may be unsigned,
  // or carry an empty or non-base64url signature. It may be signed by the stranger while naming
  // this device, or be the stranger's own line. It may carry the hash and signature of a different
  // honest line, or hold a NUL byte in a public value despite a valid signature.
  const struct {
    const char* name;
    Forge forge;
  } cases[] = {
      {"unsigned", [&](const Json& e) { return by(me, e); }},
      {"row hash without a signature",
       [&](const Json& e) { return with(mine(e), "signature", ""); }},
      {"signed by another key",
       [&](const Json& e) {
         Json f = by(me, e);
         // The hash is correct for the line naming this device; only the signing key is wrong.
         const std::string row_hash = qz_core::read::recompute_row_hash(f).value();
         f["row_hash"] = row_hash;
         f["signature"] = stranger.sign_row_hash(row_hash);
         return f;
       }},
      {"the other device's own line", [&](const Json& e) { return signed_by(stranger, e); }},
      {"changed after it was signed",
       [&](const Json& e) {
         Json f = mine(e);
         f.erase("row_hash");
         f.erase("signature");
         // An honest line of this device with a different peer, whose hash and signature no longer
         // match the forged line's content.
         const Json honest = mine(compiled("Q"));
         f["row_hash"] = honest["row_hash"];
         f["signature"] = honest["signature"];
         return f;
       }},
      {"a signature that is no base64url", [&](const Json& e) { return with(mine(e), "signature", "@@"); }},
      {"a NUL in a public value", [&](const Json& e) { return mine(with(e, "note", std::string("a\0b=c", 5))); }},
  };
  // A kept publisher P of "h", the same fact as the signed absorption, so the expectations must
  // hold with or without kept records.
  const rep::KeptRecords kept_p = [] {
    rep::KeptRecords k;
    k.publishers["h"].insert("P");
    return k;
  }();
  for (const auto& c : cases) {
    // A correctly signed own line goes first, so P's presence below shows that own lines still
    // count alongside the forged ones.
    std::vector<Json> lines = {mine(absorbed("h", "P", "sha256:p"))};
    for (const Json& claim : claims) lines.push_back(c.forge(claim));
    for (const rep::KeptRecords* kept : {static_cast<const rep::KeptRecords*>(nullptr), &kept_p}) {
      const rep::OwnRecords own = rep::own_records_of(entries_of(lines), me, {}, kept);
      EXPECT_EQ(own.known(), (rep::Names{me, "P"})) << c.name;
      EXPECT_EQ(own.recorded_publishers(), (rep::PublisherMap{{"h", {"P"}}})) << c.name;
      EXPECT_FALSE(own.absorbed_packages().contains("sha256:s")) << c.name;
    }
    // Facts of "g" by S stay out of the replay's roster as well.
    lines.push_back(signed_by(stranger, added_for("T1", "g", "9", "Z")));
    lines.push_back(mine(group_added("g", "G")));
    EXPECT_EQ(rep::fold_recipients(entries_of(lines), "g", true, me, {}).size(), 0u) << c.name;
  }
  // The same lines as this device signed them count.
  std::vector<Json> lines;
  // With real signatures the very same claims count: S becomes known and the publisher of "g".
  for (const Json& claim : claims) lines.push_back(mine(claim));
  const rep::OwnRecords own = rep::own_records_of(entries_of(lines), me, {});
  EXPECT_EQ(own.known(), (rep::Names{me, s}));
  EXPECT_EQ(own.recorded_publishers(), (rep::PublisherMap{{"g", {s}}}));
}

// holds answers whether add would change anything, record by record.
TEST(AdminReplay, KeptRecordsHoldWhatAddingWouldNotChange) {
  namespace delta = qz_core::admin_reduce::delta;
  using qz_core::admin_reduce::StateDelta;
  // Builds an absorption of group g by P with a chosen as_of and package, defaulting to p1.
  const auto absorbed_at = [](std::optional<std::string> as_of, std::string sha = "p1") {
    delta::EnrolmentAbsorbed d;
    d.group = "g";
    d.publisher_identity = "P";
    d.package_sha256 = std::move(sha);
    d.as_of = std::move(as_of);
    return StateDelta{std::move(d)};
  };
  // The steps repeat records on purpose: a group record differing only in added_at, repeated
  // absorptions with earlier, equal, empty or absent as_of, and additions or revocations with a
  // null identity or leaf. Each repeat checks whether add reports a change.
  const std::vector<StateDelta> steps = {
      StateDelta{delta::GroupAdded{"g", "ryx", "P", "A"}},
      StateDelta{delta::GroupAdded{"g", "ryx", "P", "B"}},  // the same record
      absorbed_at(std::nullopt),                            // P is a publisher already; the package is new
      absorbed_at(std::nullopt),
      absorbed_at("2026-01-02"),
      absorbed_at("2026-01-01"),  // earlier than the one held
      absorbed_at("2026-01-02"),
      absorbed_at(""),
      absorbed_at("2026-01-03", "p2"),
      StateDelta{delta::EnrolmentCompiled{"g", "Q", "q", "A"}},
      StateDelta{delta::EnrolmentCompiled{"h", "Q", "q2", "B"}},
      StateDelta{delta::RecipientAdded{"g", 1, "R", "k", "ryx"}},
      StateDelta{delta::RecipientAdded{"g", 1, std::nullopt, "k", "ryx"}},
      StateDelta{delta::RecipientAdded{"g", std::nullopt, "R", "k", "ryx"}},
      StateDelta{delta::RecipientRevoked{"g", 1, std::nullopt}},
      StateDelta{delta::RecipientRevoked{"g", 1, "R"}},
      StateDelta{delta::RecipientRevoked{"g", std::nullopt, std::nullopt}},
      StateDelta{delta::VaultLinked{"V", "p", "A"}},
  };
  rep::KeptRecords kept;
  // For each step, holds must predict add's return value, which is checked on a copy so kept stays
  // untouched. After the real add, holds must be true, so adding a record always leaves it held.
  for (std::size_t i = 0; i < steps.size(); ++i) {
    rep::KeptRecords copy = kept;
    EXPECT_EQ(kept.holds(steps[i]), !copy.add(steps[i])) << i;
    kept.add(steps[i]);
    EXPECT_TRUE(kept.holds(steps[i])) << i;
  }
  // A publisher of the group alone holds no group record of it.
  rep::KeptRecords only_publisher;
  only_publisher.publishers["g"].insert("P");
  // Recording a publisher for "g" is not the same as holding its group record, so this must be
  // false.
  EXPECT_FALSE(only_publisher.holds(StateDelta{delta::GroupAdded{"g", "ryx", "P", "A"}}));
}

TEST(AdminReplay, LogFilesOfTheReplay) {
  qz_test::TempDir dir;
  qz_core::FsStorage storage;
  namespace fs = std::filesystem;
  const std::string d = dir.path();
  fs::create_directories(d + "/logs");
  fs::create_directories(d + "/adm/2090-01-01");
  fs::create_directories(d + "/adm/qz.group.added");
  // The default admin log directory; its file is expected in every result below.
  fs::create_directories(d + "/.qz/admin");
  for (const char* f : {"logs/main.ndjson", "adm/2090-01-01/a.ndjson", "adm/2090-01-01/a.ndjson.1",
                        "adm/2090-01-01/.ndjson", "adm/qz.group.added/a.ndjson", ".qz/admin/admin.ndjson"}) {
    qz_test::put(d + "/" + f, "");
  }
  qz_core::Config config;
  config.ceremony.id = "c1";
  // A relative path naming the same file as main_log, which is spelled with "./"; the results list
  // it once, in main_log's spelling.
  config.logs.path = "logs/main.ndjson";  // the main log again, spelled otherwise
  const std::string main_log = d + "/./logs/main.ndjson";
  auto files = [&](const std::string& location) {
    config.ceremony.admin_log_location = location;
    const std::string yaml_dir = d;
    // Arguments: storage, config, the directory that relative paths resolve against, this device's
    // identity and the main log. The prefix d plus the separator is stripped so results compare as
    // relative paths.
    auto found = rep::replay_log_files({storage, config, yaml_dir, "did:key:zMe", main_log});
    for (std::string& f : found) f = f.substr(d.size() + 1);
    return found;
  };
  using V = std::vector<std::string>;
  // An explicit admin location is returned in its own spelling after the main log.
  EXPECT_EQ(files("./.qz/admin/admin.ndjson"), (V{"./logs/main.ndjson", "./.qz/admin/admin.ndjson"}));
  // Absorbed admin lines stay out of the main log; the replay finds them.
  EXPECT_EQ(files("main_log"), (V{"./logs/main.ndjson", ".qz/admin/admin.ndjson"}));
  // A dynamic location: the probe directory finds nothing, the template's
  // own matches find the files of every event type and day; backups and a
  // bare ".ndjson" are not logs of the template. The file absorb appends
  // to comes last.
  EXPECT_EQ(files("adm/{event_type}/a.ndjson"), (V{"./logs/main.ndjson", "adm/2090-01-01/a.ndjson",
                                                   "adm/qz.group.added/a.ndjson", ".qz/admin/admin.ndjson"}));
  // Placeholders match any single name: "{date}" also matched the event-type folder. The
  // ".ndjson.1" backup and the bare ".ndjson" are left out.
  EXPECT_EQ(files("adm/{date}/{event_type}.ndjson"), (V{"./logs/main.ndjson", "adm/2090-01-01/a.ndjson",
                                                        "adm/qz.group.added/a.ndjson", ".qz/admin/admin.ndjson"}));
  // Found once, though the template's probe directory lists it too.
  EXPECT_EQ(files(".qz/admin/{event_type}.ndjson"), (V{"./logs/main.ndjson", ".qz/admin/admin.ndjson"}));
  // An unknown placeholder matches nothing, so only the main log and the admin file remain.
  EXPECT_EQ(files("adm/{bogus}.ndjson"), (V{"./logs/main.ndjson", ".qz/admin/admin.ndjson"}));
}

TEST(AdminReplay, RuntimeReplaysBothLogsAndFailsOnAnUnreadableOne) {
  qz_test::RuntimeEnv env;
  qz_test::Ceremony c;
  c.make_ryx_group("default");
  c.write_config("public_fields: [run_id]\ngroups:\n  default:\n    cipher: ryx\n");
  auto rt = qz_test::init(c);
  auto emit = [&](const char* type, const std::string& ts, Json fields) {
    // A fatal assertion inside the lambda only leaves the lambda, so the test goes on after a
    // failed emit.
    auto line = rt->emit_inner("info", type, std::move(fields), ts, std::nullopt, std::nullopt, Json::object());
    ASSERT_TRUE(line) << line.error().message();
  };
  emit("qz.group.added", "2090-01-01T00:00:02Z",
       qz_test::obj({{"group", "g"}, {"cipher", "ryx"}, {"publisher_identity", c.did()}, {"added_at", "A"}}));
  emit("qz.recipient.added", "2090-01-01T00:00:03Z",
       qz_test::obj({{"group", "g"}, {"leaf_index", 1}, {"recipient_identity", nullptr}, {"kit_sha256", "k1"},
                     {"cipher", "ryx"}}));
  // A non-admin event stamped earliest; it must not add a group or recipient to the state.
  emit("app.event", "2090-01-01T00:00:01Z", qz_test::obj({{"group", "x"}}));

  auto state = rt->admin_state();
  ASSERT_TRUE(state) << state.error().message();
  // The fresh ceremony's own init (stamped now) sorts first and fills the ceremony.
  ASSERT_TRUE(state->ceremony);
  // The device identity comes from the ceremony init, not from kFallback, because the runtime's
  // own ceremony is replayed here.
  EXPECT_EQ(state->ceremony->device_identity, c.did());
  EXPECT_TRUE(state->ceremony->created_at.has_value());
  ASSERT_EQ(state->groups.size(), 1u);
  ASSERT_EQ(state->recipients.size(), 1u);
  // minted_at comes from the timestamp passed to emit_inner.
  EXPECT_EQ(state->recipients[0].minted_at, "2090-01-01T00:00:03Z");
  auto roster = rt->recipients("g", true);
  ASSERT_TRUE(roster) << roster.error().message();
  ASSERT_EQ(roster->size(), 1u);
  EXPECT_EQ((*roster)[0].kit_sha256, "k1");

  // A folder named like a log is no log and is passed over; a listed log
  // that cannot be read fails the whole replay.
  std::filesystem::create_directories(c.dir() + "/.qz/logs/x.ndjson");
  c.write_config("public_fields: [run_id]\nlogs:\n  path: ./.qz/logs/{event_type}.ndjson\n"
                 "groups:\n  default:\n    cipher: ryx\n");
  // A second runtime over the same ceremony with a templated log path, so the replay lists files
  // matching the template.
  auto dynamic = qz_test::init(c);
  auto passed = dynamic->admin_state();
  ASSERT_TRUE(passed) << passed.error().message();
  // The directory named like a log is skipped and the replay still succeeds with the one
  // recipient.
  EXPECT_EQ(passed->recipients.size(), 1u);
  // A file whose content cannot be read as a log line; every replay through this runtime must now
  // fail.
  qz_test::put(c.dir() + "/.qz/logs/y.ndjson", "\xff\n");
  auto failed = dynamic->admin_state();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), qz_core::Error::Kind::Malformed) << failed.error().message();
  // The roster goes through the same replay, so it fails too.
  EXPECT_FALSE(dynamic->recipients("g", false));
}
