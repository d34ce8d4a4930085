/*
 * Checks admin_reduce. reduce turns a parsed envelope into a delta for its event type, to_json
 * renders that delta as an object led by kind with the payload members in a fixed order, and
 * kind_of gives the same kind text. Event types outside the catalog, and catalog types without a
 * delta of their own, become an unknown delta that holds only event_type. A catalog payload that
 * fails the catalog check is refused with a schema violation message, and s reads a member as
 * text.
 */
#include "qz_core/admin_reduce.hpp"

#include <gtest/gtest.h>

#include <string>

namespace red = qz_core::admin_reduce;
using qz_core::Json;

namespace {

// Every text passed in is valid JSON, so the parse result is taken directly.
Json parse(const std::string& text) { return qz_core::parse_json(text).value(); }

}  // namespace

TEST(AdminReduce, EachKindToItsDelta) {
  const struct {
    const char* envelope;
    const char* delta;  // compact JSON form
  } cases[] = {
      {R"({"event_type":"qz.ceremony.init","device_identity":"did:key:zA","ceremony_id":"c","cipher":"ryx",)"
       R"("created_at":"T1","sequence":1})",
       R"({"kind":"ceremony_init","ceremony_id":"c","cipher":"ryx","device_identity":"did:key:zA","created_at":"T1"})"},
      // No header identity: the empty text. A created_at that is no date is not parsed.
      {R"({"event_type":"qz.ceremony.init","ceremony_id":"c","cipher":"ryx","created_at":"soon"})",
       R"({"kind":"ceremony_init","ceremony_id":"c","cipher":"ryx","device_identity":"","created_at":"soon"})"},
      {R"({"added_at":"T","publisher_identity":"P","cipher":"ryx","group":"g","event_type":"qz.group.added"})",
       R"({"kind":"group_added","group":"g","cipher":"ryx","publisher_identity":"P","added_at":"T"})"},
      {R"({"event_type":"qz.recipient.added","group":"g","leaf_index":null,"recipient_identity":"",)"
       R"("kit_sha256":"k","cipher":"ryx"})",
       R"({"kind":"recipient_added","group":"g","leaf_index":null,"recipient_identity":"","kit_sha256":"k",)"
       R"("cipher":"ryx"})"},
      {R"({"event_type":"qz.recipient.added","group":"g","leaf_index":18446744073709551615,)"
       R"("recipient_identity":null,"kit_sha256":"k","cipher":"ryx"})",
       R"({"kind":"recipient_added","group":"g","leaf_index":18446744073709551615,"recipient_identity":null,)"
       R"("kit_sha256":"k","cipher":"ryx"})"},
      // Extra keys never reach the delta.
      {R"({"event_type":"qz.recipient.revoked","group":"g","leaf_index":null,"recipient_identity":null,)"
       R"("cipher":"ryx","kit_sha256":"k"})",
       R"({"kind":"recipient_revoked","group":"g","leaf_index":null,"recipient_identity":null})"},
      {R"({"event_type":"qz.coupon.issued","group":"h","slot":0,"recipient_identity":"R","issued_to":"x"})",
       R"({"kind":"coupon_issued","group":"h","slot":0,"recipient_identity":"R","issued_to":"x"})"},
      {R"({"event_type":"qz.rotation.completed","group":"g","cipher":"ryx","generation":2,)"
       R"("previous_kit_sha256":"k0","old_pool_size":3,"new_pool_size":null,"rotated_at":"T"})",
       R"({"kind":"rotation_completed","group":"g","cipher":"ryx","generation":2,"previous_kit_sha256":"k0",)"
       R"("old_pool_size":3,"new_pool_size":null,"rotated_at":"T"})"},
      {R"({"event_type":"qz.enrolment.compiled","group":"g","peer_identity":"Q","package_sha256":"s",)"
       R"("compiled_at":"T"})",
       R"({"kind":"enrolment_compiled","group":"g","peer_identity":"Q","package_sha256":"s","compiled_at":"T"})"},
      {R"({"event_type":"qz.enrolment.absorbed","group":"g","publisher_identity":"Q","package_sha256":"s",)"
       R"("absorbed_at":"T"})",
       R"({"kind":"enrolment_absorbed","group":"g","publisher_identity":"Q","package_sha256":"s",)"
       R"("absorbed_at":"T"})"},
      {R"({"event_type":"qz.vault.linked","vault_identity":"V","project_id":"p","linked_at":"T"})",
       R"({"kind":"vault_linked","vault_identity":"V","project_id":"p","linked_at":"T"})"},
      {R"({"event_type":"qz.vault.unlinked","vault_identity":"V","project_id":"p","reason":"",)"
       R"("unlinked_at":"T"})",
       R"({"kind":"vault_unlinked","vault_identity":"V","project_id":"p","reason":"","unlinked_at":"T"})"},
      {R"({"event_type":"qz.vault.unlinked","vault_identity":"V","project_id":"p","reason":null,)"
       R"("unlinked_at":"T"})",
       R"({"kind":"vault_unlinked","vault_identity":"V","project_id":"p","reason":null,"unlinked_at":"T"})"},
      // Outside the catalog: nothing else is looked at.
      {R"({"event_type":""})", R"({"kind":"unknown","event_type":""})"},
      {R"({"event_type":"QZ.RECIPIENT.ADDED","leaf_index":-1})",
       R"({"kind":"unknown","event_type":"QZ.RECIPIENT.ADDED"})"},
      {R"({"event_type":"qz.recipient.added "})", R"({"kind":"unknown","event_type":"qz.recipient.added "})"},
      {R"({"event_type":"qz.group.renamed","group":"g"})", R"({"kind":"unknown","event_type":"qz.group.renamed"})"},
      // Catalog types without a variant of their own, once they pass the check.
      {R"({"event_type":"qz.agents.policy_published","policy_uri":"u","version":"1","content_hash":"h",)"
       R"("policy_text":"t"})",
       R"({"kind":"unknown","event_type":"qz.agents.policy_published"})"},
  };
  // Member order comes from the delta, not the envelope: the group.added envelope lists added_at
  // first, yet the delta starts with group. A leaf_index of 18446744073709551615 survives
  // unchanged, an empty reason stays empty text rather than becoming null, and an unknown type's
  // other members, such as leaf_index -1, are never checked.
  for (const auto& c : cases) {
    auto d = red::reduce(parse(c.envelope));
    ASSERT_TRUE(d) << c.envelope << ": " << d.error().message();
    EXPECT_EQ(red::to_json(*d).dump(), c.delta) << c.envelope;
    // kind_of must agree with the kind member of to_json for every delta.
    EXPECT_EQ(red::kind_of(*d), red::to_json(*d)["kind"].get<std::string>());
  }
}

TEST(AdminReduce, Refusals) {
  // Shared recipient.added payload without leaf_index, so each case can add its own leaf_index or
  // leave it out.
  const std::string added = R"("event_type":"qz.recipient.added","group":"g","recipient_identity":null,)"
                            R"("kit_sha256":"k","cipher":"ryx")";
  const struct {
    std::string envelope;
    const char* error;
  } cases[] = {
      {"[]", "envelope missing event_type"},
      {R"("qz.group.added")", "envelope missing event_type"},
      {"null", "envelope missing event_type"},
      {"{}", "envelope missing event_type"},
      {R"({"event_type":7})", "envelope missing event_type"},
      {R"({"event_type":null})", "envelope missing event_type"},
      // Optional catalog fields must be present (as null).
      {"{" + added + "}", R"(schema violation: missing required field "leaf_index")"},
      {"{" + added + R"(,"leaf_index":-1})", R"(schema violation: field "leaf_index": expected OptionalInt, got -1)"},
      {"{" + added + R"(,"leaf_index":2.5})", R"(schema violation: field "leaf_index": expected OptionalInt, got 2.5)"},
      {"{" + added + R"(,"leaf_index":"2"})",
       R"(schema violation: field "leaf_index": expected OptionalInt, got "2")"},
      {R"({"event_type":"qz.coupon.issued","group":"h","slot":null,"recipient_identity":"R","issued_to":"x"})",
       R"(schema violation: field "slot": expected Int, got null)"},
      {R"({"event_type":"qz.ceremony.init","ceremony_id":"c","cipher":"ryx","created_at":""})",
       R"(schema violation: field "created_at": expected Iso8601, got "")"},
      {R"({"event_type":"qz.agents.policy_published","policy_uri":"u","version":"1","content_hash":"h"})",
       R"(schema violation: missing required field "policy_text")"},
  };
  // An event_type that is missing or not text, including on an envelope that is not an object, is
  // refused before any catalog check. Schema violations carry the catalog's message after a
  // "schema violation: " prefix. Even a type that reduces to unknown, like
  // qz.agents.policy_published, must pass the check first.
  for (const auto& c : cases) {
    auto d = red::reduce(parse(c.envelope));
    ASSERT_FALSE(d) << c.envelope;
    EXPECT_EQ(d.error().message(), c.error) << c.envelope;
  }
}

TEST(AdminReduce, TextGetter) {
  const Json m = parse(R"({"a":"x","b":null,"c":1,"d":["x"],"e":""})");
  // s returns the member when it is a string, and empty text when it is null, a number, an array
  // or missing. An empty result therefore does not tell a missing member from an empty one.
  EXPECT_EQ(red::s(m, "a"), "x");
  for (const char* key : {"b", "c", "d", "e", "missing"}) EXPECT_EQ(red::s(m, key), "") << key;
}
