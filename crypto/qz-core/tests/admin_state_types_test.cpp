/*
 * Checks the JSON form of the administrative state. Writing a filled AdminState yields compact
 * JSON with every key in declared order, and reading it back gives an equal value. Reading accepts
 * missing optional members, unknown keys, any key order and positional arrays, but rejects wrong
 * types and lengths with exact messages. Every test goes through both to_json and
 * admin_state_from_json, so the two must stay inverse on the canonical form.
 */
#include <gtest/gtest.h>

#include <string>

#include "qz_core/admin_cache.hpp"
#include "qz_core/runtime/types.hpp"

using qz_core::Json;

namespace {

// Test inputs must be valid JSON. value() is taken unchecked, so a typo fails here at parse time
// instead of reaching admin_state_from_json.
Json parse(const std::string& text) { return qz_core::parse_json(text).value(); }

// Exact compact output for a default AdminState: ceremony written as null and the six lists as
// empty arrays, in the order the writer emits them.
constexpr const char* kEmpty =
    R"({"ceremony":null,"groups":[],"recipients":[],"rotations":[],"coupons":[],"enrolments":[],"vault_links":[]})";

// A document with every list filled, `recipient` standing for its one
// recipient record (or anything in its place).
std::string doc_with_recipient(const std::string& recipient) {
  // The ceremony key is left out, so every document built here also relies on a missing ceremony
  // being read as null. An empty argument gives an empty recipients list.
  return R"({"groups":[],"recipients":[)" + recipient +
         R"(],"rotations":[],"coupons":[],"enrolments":[],"vault_links":[]})";
}

}  // namespace

// The default value, admin_cache::empty_state() and a read of kEmpty must all agree.
TEST(AdminStateRecords, EmptyDocumentIsExactlyTheSevenKeys) {
  EXPECT_EQ(qz_core::to_json(qz_core::AdminState{}).dump(), kEmpty);
  EXPECT_EQ(qz_core::admin_cache::empty_state().dump(), kEmpty);
  auto back = qz_core::admin_state_from_json(parse(kEmpty));
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, qz_core::AdminState{});
}

TEST(AdminStateRecords, FullDocumentRoundTripsInDeclaredOrder) {
  qz_core::AdminState s;
  // created_at is left empty to show that a nullopt member is written as null rather than omitted.
  s.ceremony = qz_core::AdminCeremony{"c1", "ryx", "did:key:z1", std::nullopt};
  s.groups.push_back({"g", "ryx", "P", "T2"});
  // leaf_index is the largest u64, 18446744073709551615, so it must be written and read as an
  // integer without passing through floating point. The positional order is group, leaf_index,
  // recipient_identity, kit_sha256, minted_at, active_status, revoked_at, retired_at.
  s.recipients.push_back({"g", 18446744073709551615ull, std::nullopt, "k1", "T3", "revoked", "T4", std::nullopt});
  s.rotations.push_back({"g", "ryx", 2, "k0", "T6"});
  s.coupons.push_back({"h", 0, "R3", "x", std::nullopt});
  s.enrolments.push_back({"g", "Q", "s1", "absorbed", "T4", "T6"});
  s.vault_links.push_back({"V", "p1", "T2", std::nullopt});
  const Json j = qz_core::to_json(s);
  // Keys come out in declared field order, not sorted: in groups, group comes before cipher and
  // added_at is last.
  EXPECT_EQ(j.dump(),
            R"({"ceremony":{"ceremony_id":"c1","cipher":"ryx","device_identity":"did:key:z1","created_at":null},)"
            R"("groups":[{"group":"g","cipher":"ryx","publisher_identity":"P","added_at":"T2"}],)"
            R"("recipients":[{"group":"g","leaf_index":18446744073709551615,"recipient_identity":null,)"
            R"("kit_sha256":"k1","minted_at":"T3","active_status":"revoked","revoked_at":"T4","retired_at":null}],)"
            R"("rotations":[{"group":"g","cipher":"ryx","generation":2,"previous_kit_sha256":"k0","rotated_at":"T6"}],)"
            R"("coupons":[{"group":"h","slot":0,"recipient_identity":"R3","issued_to":"x","issued_at":null}],)"
            R"("enrolments":[{"group":"g","peer_identity":"Q","package_sha256":"s1","status":"absorbed",)"
            R"("compiled_at":"T4","absorbed_at":"T6"}],)"
            R"("vault_links":[{"vault_identity":"V","project_id":"p1","linked_at":"T2","unlinked_at":null}]})");
  auto back = qz_core::admin_state_from_json(j);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, s);
}

// Each input is read and written back. The output is always the complete canonical document, so
// absent members reappear as null and unknown keys vanish.
TEST(AdminStateRecords, LenientReadsWriteBackComplete) {
  const struct {
    const char* name;
    std::string in;
    std::string out;  // compact JSON written back
  } cases[] = {
      {"no ceremony key", doc_with_recipient(""), kEmpty},
      {"unknown keys anywhere, keys in any order",
       R"({"vault_links":[],"extra":1,"enrolments":[],"coupons":[],"rotations":[],"recipients":[],"groups":[)"
       R"({"added_at":"t","x":[1],"publisher_identity":"p","cipher":"c","group":"g"}],"ceremony":null})",
       R"({"ceremony":null,"groups":[{"group":"g","cipher":"c","publisher_identity":"p","added_at":"t"}],)"
       R"("recipients":[],"rotations":[],"coupons":[],"enrolments":[],"vault_links":[]})"},
      {"optional recipient members absent",
       doc_with_recipient(R"({"group":"g","leaf_index":1,"kit_sha256":"k","active_status":"active"})"),
       R"({"ceremony":null,"groups":[],"recipients":[{"group":"g","leaf_index":1,"recipient_identity":null,)"
       R"("kit_sha256":"k","minted_at":null,"active_status":"active","revoked_at":null,"retired_at":null}],)"
       R"("rotations":[],"coupons":[],"enrolments":[],"vault_links":[]})"},
      {"ceremony as an array of its members",
       R"({"ceremony":["c","ryx","d",null],"groups":[],"recipients":[],"rotations":[],"coupons":[],)"
       R"("enrolments":[],"vault_links":[]})",
       R"({"ceremony":{"ceremony_id":"c","cipher":"ryx","device_identity":"d","created_at":null},"groups":[],)"
       R"("recipients":[],"rotations":[],"coupons":[],"enrolments":[],"vault_links":[]})"},
      {"document as an array", R"([null,[],[],[],[],[],[["V","p","t","u"]]])",
       R"({"ceremony":null,"groups":[],"recipients":[],"rotations":[],"coupons":[],"enrolments":[],)"
       R"("vault_links":[{"vault_identity":"V","project_id":"p","linked_at":"t","unlinked_at":"u"}]})"},
  };
  // Structs given as arrays are matched by position, and the whole document may itself be a
  // seven-element array in the order of kEmpty.
  for (const auto& c : cases) {
    auto s = qz_core::admin_state_from_json(parse(c.in));
    ASSERT_TRUE(s) << c.name << ": " << s.error();
    EXPECT_EQ(qz_core::to_json(*s).dump(), c.out) << c.name;
  }
}

// Each bad document must fail with exactly this text. rec holds recipient members that are valid,
// and each leaf_index case appends one variant to it.
TEST(AdminStateRecords, ReadFailures) {
  const std::string rec = R"("group":"g","kit_sha256":"k","active_status":"active")";
  const struct {
    std::string in;
    const char* error;
  } cases[] = {
      {R"({"recipients":[],"rotations":[],"coupons":[],"enrolments":[],"vault_links":[]})", "missing field `groups`"},
      {R"({"groups":null,"recipients":[],"rotations":[],"coupons":[],"enrolments":[],"vault_links":[]})",
       "invalid type: null, expected a sequence"},
      {R"("x")", R"(invalid type: string "x", expected struct AdminState)"},
      {R"({"ceremony":{"cipher":"c","device_identity":"d"},"groups":[]})", "missing field `ceremony_id`"},
      {R"({"ceremony":7})", "invalid type: integer `7`, expected struct AdminCeremony"},
      {R"({"ceremony":["c","r","d"]})", "invalid length 3, expected struct AdminCeremony with 4 elements"},
      {R"({"ceremony":["c","r","d",null,1]})", "invalid length 5, expected fewer elements in array"},
      {R"({"ceremony":["c",1,"d",null,1]})", "invalid type: integer `1`, expected a string"},
      {R"({"ceremony":{"ceremony_id":"c","cipher":"r","device_identity":"d","created_at":false}})",
       "invalid type: boolean `false`, expected a string"},
      {doc_with_recipient(R"({"leaf_index":1,"active_status":"active"})"), "missing field `group`"},
      {doc_with_recipient("{" + rec + R"(,"leaf_index":-1})"), "invalid value: integer `-1`, expected u64"},
      {doc_with_recipient("{" + rec + R"(,"leaf_index":2.0})"), "invalid type: floating point `2.0`, expected u64"},
      {doc_with_recipient("{" + rec + R"(,"leaf_index":1e3})"),
       "invalid type: floating point `1000.0`, expected u64"},
      {doc_with_recipient("{" + rec + R"(,"leaf_index":"2"})"), R"(invalid type: string "2", expected u64)"},
      {doc_with_recipient("{" + rec + R"(,"leaf_index":18446744073709551616})"),
       "invalid type: floating point `1.8446744073709552e+19`, expected u64"},
      {doc_with_recipient("{" + rec + R"(,"leaf_index":null})"), "invalid type: null, expected u64"},
      {doc_with_recipient(R"(["g",1,null,"k",null,"active",null])"),
       "invalid length 7, expected struct AdminRecipientRecord with 8 elements"},
      {R"({"groups":{}})", "invalid type: map, expected a sequence"},
  };
  // An absent ceremony is not an error, so the first case reports groups. In the five-element
  // ceremony array, the wrong type at index 1 is reported ahead of the surplus element. 1e3 is
  // refused as floating point 1000.0 even though its value is whole. 2^64, one past the u64 range,
  // is read as a float. A seven-element recipient array fails because retired_at has no positional
  // default, unlike an absent member in the object form.
  for (const auto& c : cases) {
    auto s = qz_core::admin_state_from_json(parse(c.in));
    ASSERT_FALSE(s) << c.in;
    EXPECT_EQ(s.error(), c.error) << c.in;
  }
  // The boundary from the other side: u64 max, one below the rejected 2^64, is accepted exactly.
  auto max = qz_core::admin_state_from_json(
      parse(doc_with_recipient("{" + rec + R"(,"leaf_index":18446744073709551615})")));
  ASSERT_TRUE(max) << max.error();
  EXPECT_EQ(max->recipients.at(0).leaf_index, 18446744073709551615ull);
}
