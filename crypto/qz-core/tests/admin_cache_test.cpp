// The incremental admin state: the fold of admin envelopes, its conflicts,
// the replay order, the recipient query and the snapshot file.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "fs_test_util.hpp"
#include "qz_base/codec.hpp"
#include "qz_base/ossl.hpp"
#include "qz_core/admin_cache.hpp"

namespace {

using qz_core::Json;
using namespace qz_core::admin_cache;

// Default device identity for every envelope built by env and the device identity in config_c1, so
// clock entries, coordinates and forks in these tests mostly fall under this one DID.
const std::string kD = "did:key:z6MktwupdmLXVVqTzCw4i46r4uGyosGXRnR3XjN4Zq7oMMsw";

// Builds text shaped like a row hash: "sha256:" followed by 64 copies of c. Different characters
// give different hashes, and since the prefix is shared, comparing two of them orders them by c;
// for example, h('3') sorts before h('4').
std::string h(char c) { return "sha256:" + std::string(64, c); }

// An envelope with the header members a log line carries, then `fields`.
Json env(std::string type, std::uint64_t seq, std::string row_hash, Json fields = Json::object(),
         std::string ts = "2026-01-01T00:00:00.000000Z", std::string did = kD) {
  // Header members are written first and the payload is merged over them, so a payload member with
  // a header name would replace that header value. Tests that need a missing or mistyped header
  // erase or overwrite it on the returned object.
  Json e = Json::object();
  e["device_identity"] = did;
  e["timestamp"] = ts;
  e["event_type"] = type;
  e["sequence"] = seq;
  e["row_hash"] = row_hash;
  for (auto& [k, v] : fields.items()) e[k] = v;
  return e;
}

// Builds an object from name/value pairs in the given order; a repeated name keeps its last value.
Json obj(std::initializer_list<std::pair<const char*, Json>> members) {
  Json o = Json::object();
  for (const auto& [k, v] : members) o[k] = v;
  return o;
}

// Payload of a qz.recipient.added envelope. leaf is a Json rather than an integer, so a test can
// pass a leaf that is not an integer, such as "7"; recipient_identity is null and the cipher is
// fixed.
Json added(std::string group, Json leaf, std::string kit = h('a')) {
  return obj({{"group", group}, {"leaf_index", leaf}, {"recipient_identity", nullptr}, {"kit_sha256", kit},
              {"cipher", "ryx"}});
}
// Payload of a qz.recipient.revoked envelope: group, leaf and a null recipient_identity, with no
// kit or cipher.
Json revoked(std::string group, Json leaf) {
  return obj({{"group", group}, {"leaf_index", leaf}, {"recipient_identity", nullptr}});
}

// Converts the cache's conflicts to JSON with conflict_to_json, keeping their order, so the tests
// compare the serialized members and not only the variant values.
std::vector<Json> conflicts_json(const AdminStateCache& c) {
  std::vector<Json> out;
  for (const auto& x : c.head_conflicts()) out.push_back(conflict_to_json(x));
  return out;
}

// Timestamp whose seconds digit is k. It is meaningful for 0 to 9 only, where byte order and
// numeric order agree, so replay sorting keeps these lines in k order.
std::string ts_k(int k) { return "2026-01-01T00:00:0" + std::to_string(k) + ".000000Z"; }

// The five lines of the reuse-and-fork history.
std::vector<Json> vector_history() {
  // Trace: the ceremony line is h('1') and leaf 7 of g is added at h('2') and revoked at h('3').
  // Adding leaf 7 again at sequence 2 with kit b is a leaf reuse that points back to h('3'). The
  // next added line repeats the device, the event type and sequence 2 with row hash h('5'), which
  // is a same-coordinate fork against h('4').
  std::vector<Json> lines;
  lines.push_back(env("qz.ceremony.init", 1, h('1'),
                      obj({{"ceremony_id", "c1"}, {"cipher", "ryx"}, {"created_at", "2026-01-01T00:00:00Z"}}), ts_k(0)));
  lines.push_back(env("qz.recipient.added", 1, h('2'), added("g", 7, h('a')), ts_k(1)));
  lines.push_back(env("qz.recipient.revoked", 1, h('3'), revoked("g", 7), ts_k(2)));
  lines.push_back(env("qz.recipient.added", 2, h('4'), added("g", 7, h('b')), ts_k(3)));
  lines.push_back(env("qz.recipient.added", 2, h('5'), added("g", 8, h('c')), ts_k(4)));
  return lines;
}

// Ceremony c1 with device kD. The ceremony id is written into the snapshot, and a snapshot naming
// another ceremony is refused on load.
qz_core::Config config_c1() {
  qz_core::Config c;
  c.ceremony.id = "c1";
  c.device.device_identity = kD;
  return c;
}

// Cache wired to files under dir: the main log, the admin log, and the snapshot that save_to_disk
// writes and cache_path reports. Nothing is created here; saving creates the snapshot's directory,
// and the log tests create theirs.
AdminStateCache cache_in(const qz_test::TempDir& dir) {
  AdminStateCache c;
  c.set_files(dir.path(), config_c1(), dir / ".qz/logs/qz.ndjson", dir / ".qz/admin/admin.ndjson",
              dir / ".qz/admin/admin.lkv.json");
  return c;
}

// Replays the five-line history into a file-backed cache, then checks the conflicts, the recipient
// query and the exact snapshot bytes.
TEST(AdminCacheFold, ReuseAndForkHistoryAndItsSnapshotBytes) {
  qz_test::TempDir dir;
  AdminStateCache c = cache_in(dir);
  c.replay_envelopes(vector_history());

  // Conflicts are listed in the order they were found: the reuse at h('4') comes before the fork,
  // and the fork pairs the first row hash seen at its coordinate with the later one.
  const std::vector<Json> want = {
      Json::parse(R"({"kind":"leaf_reuse_attempt","group":"g","leaf_index":7,"attempted_row_hash":")" + h('4') +
                  R"(","originally_revoked_at_row_hash":")" + h('3') + "\"}"),
      Json::parse(R"({"kind":"same_coordinate_fork","did":")" + kD +
                  R"(","event_type":"qz.recipient.added","sequence":2,"row_hash_a":")" + h('4') +
                  R"(","row_hash_b":")" + h('5') + "\"}"),
  };
  EXPECT_EQ(conflicts_json(c), want);
  EXPECT_EQ(conflicts_json(c)[1].dump(), want[1].dump());  // key order too
  // The fork makes the state diverged; a leaf reuse on its own does not, as the LeafReuse test
  // shows.
  EXPECT_TRUE(c.diverged());
  // at_offset counts the five envelopes applied, and the head is the last envelope in replay
  // order.
  EXPECT_EQ(c.at_offset(), 5u);
  EXPECT_EQ(c.head_row_hash(), h('5'));
  // Leaf 7 was revoked, and the reuse attempt at h('4') added no record, so only leaf 8 is active.
  // With revoked records included there are two, leaf 7 first, stamped with the revoking
  // envelope's timestamp.
  const auto active = c.recipients("g", false);
  ASSERT_EQ(active.size(), 1u);
  EXPECT_EQ(active[0]["leaf_index"], 8);
  const auto all = c.recipients("g", true);
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0]["active_status"], "revoked");
  EXPECT_EQ(all[0]["revoked_at"], ts_k(2));
  EXPECT_EQ(all[1]["leaf_index"], 8);

  // The size and the digest pin the snapshot text byte for byte, so any change to member order,
  // indentation or number form fails here. The file is readable and writable by its owner only and
  // has no trailing newline.
  ASSERT_TRUE(c.save_to_disk());
  const std::string bytes = qz_test::get(c.cache_path());
  EXPECT_EQ(bytes.size(), 3711u);
  EXPECT_EQ(qz_base::hex_encode(qz_base::sha256(bytes)),
            "8a1474f3fc8f7407e84bb0ac9ac879220a57de93a876bcf2ca897b668be6d448");
  EXPECT_EQ(qz_test::mode_of(c.cache_path()), 0600u);
  EXPECT_NE(bytes.back(), '\n');
}

// An envelope whose row_hash is missing or not a string, or that is not an object at all, is
// dropped before anything changes: no count, no head, no clock entry and no group.
TEST(AdminCacheFold, EnvelopesWithoutAStringRowHashChangeNothing) {
  AdminStateCache c;
  Json no_hash = env("qz.group.added", 1, "x");
  no_hash.erase("row_hash");
  Json numeric = env("qz.group.added", 1, "x");
  numeric["row_hash"] = 5;
  c.apply_envelope(no_hash);
  c.apply_envelope(numeric);
  c.apply_envelope(Json::array({1, 2}));
  EXPECT_EQ(c.applied_count(), 0u);
  EXPECT_FALSE(c.head_row_hash());
  EXPECT_TRUE(c.clock().empty());
  EXPECT_EQ(c.state_document()["groups"].size(), 0u);
}

// Reapplying the same envelope, on its own or twice within one replay, changes nothing and reports
// nothing, because its row hash matches the one recorded for its device, event type and sequence.
TEST(AdminCacheFold, DuplicatesAndForksAtOneCoordinate) {
  AdminStateCache c;
  const Json first = env("qz.group.added", 4, h('1'), obj({{"group", "g"}}));
  c.apply_envelope(first);
  const Json before = c.state_document();
  c.replay_envelopes({first, first});
  EXPECT_EQ(c.state_document(), before);
  EXPECT_TRUE(c.head_conflicts().empty());

  c.apply_envelope(env("qz.group.added", 4, h('2'), obj({{"group", "g2"}})));
  c.apply_envelope(env("qz.group.added", 4, h('3'), obj({{"group", "g3"}})));
  // Both later envelopes were applied, yet only one fork is reported.
  EXPECT_EQ(c.state_document()["groups"].size(), 3u);
  ASSERT_EQ(c.head_conflicts().size(), 1u);
  // The fork pairs the first row hash recorded at the coordinate with the first different one;
  // h('3') does not appear in it.
  const auto& fork = std::get<SameCoordinateFork>(c.head_conflicts()[0]);
  EXPECT_EQ(fork.row_hash_a, h('1'));
  EXPECT_EQ(fork.row_hash_b, h('2'));
  EXPECT_TRUE(c.diverged());
}

// 3.0, -1, "3" and 1e3 are all refused as sequences. The envelope is still applied and moves the
// head, but it is neither put on the clock nor checked for forks, so two different row hashes
// under one such sequence both land without a conflict.
TEST(AdminCacheFold, SequencesThatAreNotUnsignedIntegers) {
  for (const Json& seq : {Json(3.0), Json(-1), Json("3"), Json(1e3)}) {
    AdminStateCache c;
    Json e = env("qz.group.added", 0, h('1'), obj({{"group", "g"}}));
    e["sequence"] = seq;
    c.apply_envelope(e);
    e["row_hash"] = h('2');
    c.apply_envelope(e);
    EXPECT_TRUE(c.clock().empty()) << seq;
    EXPECT_TRUE(c.head_conflicts().empty()) << seq;
    EXPECT_EQ(c.head_row_hash(), h('2')) << seq;
    EXPECT_EQ(c.state_document()["groups"].size(), 2u) << seq;
  }
}

// For each device and event type the clock keeps the highest sequence: 5 followed by 3 leaves 5. A
// sequence of 0 creates the device's entry but records no value for the event type.
TEST(AdminCacheFold, ClockKeepsTheHighestSequence) {
  AdminStateCache c;
  c.apply_envelope(env("qz.group.added", 0, h('0'), {}, "t", "did:a"));
  c.apply_envelope(env("qz.group.added", 5, h('5'), {}, "t", "did:b"));
  c.apply_envelope(env("qz.group.added", 3, h('3'), {}, "t", "did:b"));
  EXPECT_TRUE(c.clock().at("did:a").empty());
  EXPECT_EQ(c.clock().at("did:b").at("qz.group.added"), 5u);
}

// Adding leaf 7 twice without a revoke is a reuse with no revoking row hash (nullopt). Revoking
// leaf 9, which was never added, is still remembered, so adding leaf 9 later names h('4') as the
// revocation. Only the first leaf 7 is stored as a recipient, and reuse alone leaves diverged
// false.
TEST(AdminCacheFold, LeafReuse) {
  AdminStateCache c;
  c.apply_envelope(env("qz.recipient.added", 1, h('1'), added("g", 7)));
  c.apply_envelope(env("qz.recipient.added", 2, h('2'), added("g", 7)));  // taken, never revoked
  c.apply_envelope(env("qz.recipient.added", 3, h('3'), added("g", "7")));  // not a leaf: nothing
  c.apply_envelope(env("qz.recipient.revoked", 1, h('4'), revoked("g", 9)));  // no record, still remembered
  c.apply_envelope(env("qz.recipient.added", 4, h('5'), added("g", 9)));
  ASSERT_EQ(c.head_conflicts().size(), 2u);
  EXPECT_EQ(std::get<LeafReuseAttempt>(c.head_conflicts()[0]),
            (LeafReuseAttempt{"g", 7, h('2'), std::nullopt}));
  EXPECT_EQ(std::get<LeafReuseAttempt>(c.head_conflicts()[1]), (LeafReuseAttempt{"g", 9, h('5'), h('4')}));
  EXPECT_EQ(c.state_document()["recipients"].size(), 1u);
  EXPECT_FALSE(c.diverged());
}

// A rotation of g retires the still-active recipients of g at the rotation's timestamp. Revoked
// leaf 2 stays revoked with no retired_at, and group other stays active. A second rotation to
// generation 2 that names a different previous kit (x, then y) is a RotationConflict. The third,
// with an empty previous kit, adds no conflict.
TEST(AdminCacheFold, RotationsRetireAndConflict) {
  AdminStateCache c;
  c.apply_envelope(env("qz.recipient.added", 1, h('1'), added("g", 1), "t1"));
  c.apply_envelope(env("qz.recipient.added", 2, h('2'), added("g", 2), "t1"));
  c.apply_envelope(env("qz.recipient.added", 3, h('3'), added("other", 1), "t1"));
  c.apply_envelope(env("qz.recipient.revoked", 1, h('4'), revoked("g", 2), "t2"));
  const auto rotation = [](std::string prev) {
    return obj({{"group", "g"}, {"cipher", "ryx"}, {"generation", 2}, {"previous_kit_sha256", prev}});
  };
  c.apply_envelope(env("qz.rotation.completed", 1, h('5'), rotation("x"), "t3"));
  c.apply_envelope(env("qz.rotation.completed", 2, h('6'), rotation("y"), "t4"));
  c.apply_envelope(env("qz.rotation.completed", 3, h('7'), rotation(""), "t5"));

  const Json& r = c.state_document()["recipients"];
  EXPECT_EQ(r[0]["active_status"], "retired");
  EXPECT_EQ(r[0]["retired_at"], "t3");
  EXPECT_EQ(r[1]["active_status"], "revoked");
  EXPECT_EQ(r[1]["retired_at"], nullptr);
  EXPECT_EQ(r[2]["active_status"], "active");
  EXPECT_EQ(c.state_document()["rotations"].size(), 3u);
  EXPECT_EQ(c.state_document()["rotations"][0]["rotated_at"], "t3");
  ASSERT_EQ(c.head_conflicts().size(), 1u);
  EXPECT_EQ(std::get<RotationConflict>(c.head_conflicts()[0]), (RotationConflict{"g", 2, "x", "y"}));
}

// The later ceremony.init replaces the first and takes device_identity from the header, while its
// explicit null created_at stays null. P's absorb merges into the compiled enrolment and keeps
// package s1 from the compile; Q's absorb has no compile, so compiled_at is null. V is linked,
// unlinked and linked again, and ends up after W with p3. A link with an empty vault identity and
// an unlink of an unknown one leave no trace. Comparing dumps also checks member order.
TEST(AdminCacheFold, RecordsOfTheOtherKinds) {
  AdminStateCache c;
  c.apply_envelope(env("qz.ceremony.init", 1, h('1'), obj({{"ceremony_id", "a"}, {"cipher", "ryx"}}), "t1"));
  c.apply_envelope(
      env("qz.ceremony.init", 2, h('2'), obj({{"ceremony_id", "b"}, {"cipher", "ryx"}, {"created_at", nullptr}}), "t2"));
  c.apply_envelope(env("qz.enrolment.compiled", 1, h('3'),
                       obj({{"group", "g"}, {"peer_identity", "P"}, {"package_sha256", "s1"}}), "t3"));
  c.apply_envelope(env("qz.enrolment.absorbed", 1, h('4'),
                       obj({{"group", "g"}, {"publisher_identity", "P"}, {"package_sha256", "s2"}}), "t4"));
  c.apply_envelope(env("qz.enrolment.absorbed", 2, h('5'),
                       obj({{"group", "g"}, {"publisher_identity", "Q"}, {"package_sha256", "s3"}}), "t5"));
  c.apply_envelope(env("qz.vault.linked", 1, h('6'), obj({{"vault_identity", "V"}, {"project_id", "p1"}}), "t6"));
  c.apply_envelope(env("qz.vault.linked", 2, h('7'), obj({{"vault_identity", "W"}, {"project_id", "p2"}}), "t7"));
  c.apply_envelope(env("qz.vault.unlinked", 1, h('8'), obj({{"vault_identity", "V"}}), "t8"));
  c.apply_envelope(env("qz.vault.linked", 3, h('9'), obj({{"vault_identity", "V"}, {"project_id", "p3"}}), "t9"));
  c.apply_envelope(env("qz.vault.linked", 4, h('a'), obj({{"vault_identity", ""}}), "ta"));
  c.apply_envelope(env("qz.vault.unlinked", 2, h('b'), obj({{"vault_identity", "none"}}), "tb"));
  c.apply_envelope(env("qz.coupon.issued", 1, h('c'),
                       obj({{"group", "g"}, {"slot", 3}, {"recipient_identity", "R"}, {"issued_to", "x"}}), "tc"));
  c.apply_envelope(env("qz.group.added", 1, h('d'), obj({{"group", "g"}, {"cipher", "ryx"}}), "td"));

  const Json want = Json::parse(R"({
    "ceremony": {"ceremony_id": "b", "cipher": "ryx", "device_identity": ")" + kD + R"(", "created_at": null},
    "groups": [{"group": "g", "cipher": "ryx", "publisher_identity": null, "added_at": "td"}],
    "recipients": [],
    "rotations": [],
    "coupons": [{"group": "g", "slot": 3, "recipient_identity": "R", "issued_to": "x", "issued_at": "tc"}],
    "enrolments": [
      {"group": "g", "peer_identity": "P", "package_sha256": "s1", "status": "absorbed", "compiled_at": "t3", "absorbed_at": "t4"},
      {"group": "g", "peer_identity": "Q", "package_sha256": "s3", "status": "absorbed", "compiled_at": null, "absorbed_at": "t5"}],
    "vault_links": [
      {"vault_identity": "W", "project_id": "p2", "linked_at": "t7", "unlinked_at": null},
      {"vault_identity": "V", "project_id": "p3", "linked_at": "t9", "unlinked_at": null}]
  })");
  EXPECT_EQ(c.state_document().dump(), want.dump());
}

// Without created_at the ceremony takes the envelope timestamp; a missing cipher becomes a null
// member rather than an absent one.
TEST(AdminCacheFold, CeremonyWithoutCreatedAtTakesTheTimestamp) {
  AdminStateCache c;
  c.apply_envelope(env("qz.ceremony.init", 1, h('1'), obj({{"ceremony_id", "a"}}), "t1"));
  EXPECT_EQ(c.state_document()["ceremony"]["created_at"], "t1");
  EXPECT_EQ(c.state_document()["ceremony"]["cipher"], nullptr);
}

// The head follows replay order, not input order: h('4') is pushed first but sorts last, with
// timestamp "b", sequence 1 and a row hash after h('3').
TEST(AdminCacheFold, ReplayOrder) {
  // Given in reverse: no timestamp first, then by timestamp bytes, sequence
  // and row hash.
  std::vector<Json> batch;
  batch.push_back(env("qz.group.added", 1, h('4'), obj({{"group", "e"}}), "b"));
  batch.push_back(env("qz.group.added", 1, h('3'), obj({{"group", "d"}}), "b"));
  batch.push_back(env("qz.group.added", 2, h('1'), obj({{"group", "c"}}), "a"));
  batch.push_back(env("qz.group.added", 1, h('2'), obj({{"group", "b"}}), "a"));
  Json bare = env("qz.group.added", 9, h('9'), obj({{"group", "a"}}));
  bare.erase("timestamp");
  batch.push_back(bare);
  AdminStateCache c;
  c.replay_envelopes(batch);
  std::string order;
  for (const Json& g : c.state_document()["groups"]) order += g["group"].get<std::string>();
  EXPECT_EQ(order, "abcde");
  EXPECT_EQ(c.head_row_hash(), h('4'));
}

// Results come back ordered by leaf index (0, 1, 2) even though they were inserted as 2, 1, 0; the
// recipient in group g is left out.
TEST(AdminCacheQuery, RecipientsOfTheEmptyGroup) {
  AdminStateCache c;
  c.apply_envelope(env("qz.recipient.added", 1, h('1'), obj({{"leaf_index", 2}})));  // no group: ""
  c.apply_envelope(env("qz.recipient.added", 2, h('2'), obj({{"group", ""}, {"leaf_index", 1}})));
  c.apply_envelope(env("qz.recipient.added", 3, h('3'), obj({{"group", 5}, {"leaf_index", 0}})));  // group 5 -> ""
  c.apply_envelope(env("qz.recipient.added", 4, h('4'), obj({{"group", "g"}, {"leaf_index", 0}})));
  // A group that is no string is stored as "" and queried with it.
  const auto rs = c.recipients("", true);
  ASSERT_EQ(rs.size(), 3u);
  EXPECT_EQ(rs[0]["leaf_index"], 0);
  EXPECT_EQ(rs[1]["leaf_index"], 1);
  EXPECT_EQ(rs[2]["leaf_index"], 2);
}

// ---- the snapshot ----

TEST(AdminCacheSnapshot, RoundTripRestoresEverything) {
  // The restored cache reproduces the saved text exactly, is not marked for saving, and has the
  // same offset of six: five history lines plus the rotation.
  qz_test::TempDir dir;
  AdminStateCache a = cache_in(dir);
  a.replay_envelopes(vector_history());
  a.apply_envelope(env("qz.rotation.completed", 1, h('6'),
                       obj({{"group", "g"}, {"generation", 1}, {"previous_kit_sha256", "k"}}), ts_k(5)));
  a.replay_envelopes({});
  ASSERT_TRUE(a.save_to_disk());
  const std::string text = qz_test::get(a.cache_path());

  AdminStateCache b = cache_in(dir);
  ASSERT_TRUE(b.load_snapshot());
  EXPECT_FALSE(b.save_pending());
  EXPECT_EQ(*b.snapshot_text(), text);
  EXPECT_EQ(b.at_offset(), 6u);
  // Restored coordinates and revocations still catch later envelopes.
  b.apply_envelope(env("qz.ceremony.init", 1, h('e'), {}, ts_k(6)));
  b.apply_envelope(env("qz.recipient.added", 9, h('f'), added("g", 7), ts_k(7)));
  // The two restored conflicts come first. The ceremony.init at kD, sequence 1 with a new row hash
  // forks against the restored h('1'), and adding leaf 7 again names the restored revocation
  // h('3'). New conflicts mark the state for saving again.
  ASSERT_EQ(b.head_conflicts().size(), 4u);
  EXPECT_EQ(std::get<SameCoordinateFork>(b.head_conflicts()[2]).row_hash_a, h('1'));
  EXPECT_EQ(std::get<LeafReuseAttempt>(b.head_conflicts()[3]).originally_revoked_at_row_hash, h('3'));
  EXPECT_TRUE(b.save_pending());
}

TEST(AdminCacheSnapshot, AnythingShortOfACompleteFileIsIgnoredWhole) {
  // Each case writes a damaged or mismatched snapshot, and loading must refuse it whole: no
  // applied envelopes, no conflicts, and a save left pending.
  qz_test::TempDir dir;
  AdminStateCache good = cache_in(dir);
  good.replay_envelopes(vector_history());
  const Json doc = Json::parse(*good.snapshot_text());
  std::filesystem::create_directories(dir / ".qz/admin");

  const auto edited = [&](auto change) {
    Json d = doc;
    change(d);
    return d.dump(2);
  };
  // The rules these cases exercise: version must be the integer 1; the ceremony must match; every
  // member, and every optional member, must be present even when null; sequences and clock values
  // must be unsigned integers; conflict kinds must be known.
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"truncated", doc.dump(2).substr(0, 200)},
      {"not UTF-8", edited([](Json&) {}).replace(5, 1, "\xff")},
      {"array", "[]"},
      {"version 2", edited([](Json& d) { d["version"] = 2; })},
      {"version 1.0", edited([](Json& d) { d["version"] = 1.0; })},
      {"version \"1\"", edited([](Json& d) { d["version"] = "1"; })},
      {"other ceremony", edited([](Json& d) { d["ceremony_id"] = "c2"; })},
      {"state missing a key", edited([](Json& d) { d["state"].erase("coupons"); })},
      {"state list not a list", edited([](Json& d) { d["state"]["groups"] = nullptr; })},
      {"at_offset out of step", edited([](Json& d) { d["at_offset"] = 4; })},
      {"row hash not a string", edited([](Json& d) { d["_row_hashes"][0] = 1; })},
      {"incomplete conflict", edited([](Json& d) { d["head_conflicts"][0].erase("leaf_index"); })},
      {"conflict without its optional key", edited([](Json& d) { d["head_conflicts"][0].erase("originally_revoked_at_row_hash"); })},
      {"unknown conflict", edited([](Json& d) { d["head_conflicts"][1]["kind"] = "other"; })},
      {"revoked leaf without row_hash", edited([](Json& d) { d["_revoked_leaves"][0].erase("row_hash"); })},
      {"coordinate with a negative sequence", edited([](Json& d) { d["_coord_to_row_hash"][0]["sequence"] = -1; })},
      {"clock value a float", edited([](Json& d) { d["clock"][kD]["qz.ceremony.init"] = 1.5; })},
      {"missing key", edited([](Json& d) { d.erase("_rotations_seen"); })},
      {"head not text", edited([](Json& d) { d["head_row_hash"] = 3; })},
  };
  for (const auto& [name, text] : cases) {
    qz_test::put(good.cache_path(), text);
    AdminStateCache c = cache_in(dir);
    EXPECT_FALSE(c.load_snapshot()) << name;
    EXPECT_EQ(c.applied_count(), 0u) << name;
    EXPECT_TRUE(c.head_conflicts().empty()) << name;
    EXPECT_TRUE(c.save_pending()) << name;
  }
  // The untouched document (and one with a null revoking row hash) restores.
  for (const std::string& text : {doc.dump(2), edited([](Json& d) { d["_revoked_leaves"][0]["row_hash"] = nullptr; })}) {
    qz_test::put(good.cache_path(), text);
    AdminStateCache c = cache_in(dir);
    EXPECT_TRUE(c.load_snapshot());
    // The applied count comes back as the five that were saved.
    EXPECT_EQ(c.applied_count(), 5u);
  }
}

TEST(AdminCacheSnapshot, SaveLeavesNoTemporaryAndReportsIoErrors) {
  // A fresh cache saves an empty state. Version 1 and ceremony c1 lead the two-space-indented
  // object, the clock is empty, the head is null, the offset is 0 and each state list is empty.
  // Saving leaves only the snapshot file in the admin directory.
  qz_test::TempDir dir;
  AdminStateCache c = cache_in(dir);
  ASSERT_TRUE(c.save_to_disk());
  const std::string first = qz_test::get(c.cache_path());
  EXPECT_EQ(first.substr(0, 40), "{\n  \"version\": 1,\n  \"ceremony_id\": \"c1\",");
  EXPECT_NE(first.find("\"clock\": {},\n  \"head_row_hash\": null,\n  \"at_offset\": 0,"), std::string::npos);
  EXPECT_NE(first.find("\"groups\": [],"), std::string::npos);
  const auto names = [&] {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir / ".qz/admin")) out.push_back(e.path().filename());
    return out;
  };
  EXPECT_EQ(names(), std::vector<std::string>{"admin.lkv.json"});

  // A directory where the file should be: the rename fails, the temporary
  // file goes, the save stays pending.
  std::filesystem::remove(c.cache_path());
  std::filesystem::create_directory(c.cache_path());
  c.apply_envelope(env("qz.group.added", 1, h('1')));
  // save_if_changed writes because the applied envelope left a save pending; the failure comes
  // back as an error value.
  auto r = c.save_if_changed();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), qz_core::Error::Kind::Io);
  EXPECT_EQ(names(), std::vector<std::string>{"admin.lkv.json"});
  EXPECT_TRUE(c.save_pending());

  // Text that cannot be encoded is a JSON error.
  AdminStateCache bad = cache_in(dir);
  // A group name that is not valid UTF-8 is accepted by the fold and only fails when the snapshot
  // is encoded.
  bad.apply_envelope(env("qz.group.added", 1, h('1'), obj({{"group", "\xff"}})));
  auto e = bad.save_to_disk();
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().kind(), qz_core::Error::Kind::Json);
}

// The main log mixes a non-admin event, a line that is not JSON, an empty line and lines whose
// types only resemble admin ones. The admin log has a space-indented line repeating row hash
// h('1'), then a line holding only a carriage return. Two envelopes count: group g from the main
// log and the vault link from the admin log, and the group named dup does not become the first
// group.
TEST(AdminCacheReplayForward, ReadsTheAdminLinesAsWritten) {
  qz_test::TempDir dir;
  AdminStateCache c = cache_in(dir);
  std::filesystem::create_directories(dir / ".qz/logs");
  std::filesystem::create_directories(dir / ".qz/admin");
  const auto line = [](const Json& e) { return e.dump() + "\n"; };
  qz_test::put(dir / ".qz/logs/qz.ndjson",
               line(env("app.event", 1, h('0'))) + "not json\n\n" +
                   line(env("qz.group.added", 1, h('1'), obj({{"group", "g"}}), "t2")) +
                   line(env("qz.agents.policy_published", 1, h('2'))) + line(env("qz.groupx", 1, h('3'))));
  qz_test::put(dir / ".qz/admin/admin.ndjson",
               "  " + line(env("qz.group.added", 1, h('1'), obj({{"group", "dup"}}), "t0")) + "\r\n" +
                   line(env("qz.vault.linked", 1, h('4'), obj({{"vault_identity", "V"}}), "t1")));
  c.replay_forward();
  EXPECT_EQ(c.at_offset(), 2u);
  EXPECT_EQ(c.state_document()["groups"][0]["group"], "g");
  EXPECT_EQ(c.state_document()["vault_links"].size(), 1u);
}

TEST(AdminCachePaths, AdminLogLocation) {
  qz_core::Config cfg = config_c1();
  cfg.logs.path = "./.qz/logs/qz.ndjson";
  const std::string dflt = "/y/.qz/admin/admin.ndjson";
  // Resolved against the YAML directory /y. An empty location gives the default admin path, and
  // main_log reuses logs.path joined onto /y as written, keeping "./". {yaml_dir}, {ceremony_id}
  // and {did} are filled in, {did} with the 16 characters after "did:key:". Relative paths join /y
  // and absolute ones stay as they are. An unknown placeholder or an unclosed brace falls back to
  // the default.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", dflt},
      {"main_log", "/y/./.qz/logs/qz.ndjson"},
      {"{yaml_dir}/a/{ceremony_id}.ndjson", "/y/a/c1.ndjson"},
      {"logs/{did}.ndjson", "/y/logs/z6MktwupdmLXVVqT.ndjson"},
      {"rel/admin.ndjson", "/y/rel/admin.ndjson"},
      {"/abs/admin.ndjson", "/abs/admin.ndjson"},
      {"logs/{event_type}.ndjson", dflt},
      {"logs/{date", dflt},
  };
  for (const auto& [location, want] : cases) {
    cfg.ceremony.admin_log_location = location;
    EXPECT_EQ(resolve_admin_log_path("/y", cfg), want) << location;
  }
  // main_log also falls back to the default when logs.path itself holds a placeholder, and an
  // empty YAML directory leaves the default path relative.
  cfg.ceremony.admin_log_location = "main_log";
  cfg.logs.path = "logs/{date}.ndjson";
  EXPECT_EQ(resolve_admin_log_path("/y", cfg), dflt);
  cfg.ceremony.admin_log_location = "";
  EXPECT_EQ(resolve_admin_log_path("", cfg), ".qz/admin/admin.ndjson");
}

}  // namespace
