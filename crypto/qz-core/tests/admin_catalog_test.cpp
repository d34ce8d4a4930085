/*
 * Checks the admin event catalog: its twelve kinds in order, their sign and sync flags, exact
 * lookup by event type, and one kind's field list with wire type names. It also checks
 * validate_emit, which tests a payload against a kind's fields and reports the first failure both
 * as a message and as a typed error. Each validate_emit case gives the expected message, or none
 * for a valid payload.
 */
#include "qz_core/admin_catalog.hpp"

#include <gtest/gtest.h>

namespace cat = qz_core::admin_catalog;
using qz_core::Json;

TEST(AdminCatalog, EntriesFlagsAndLookup) {
  const auto all = cat::catalog();
  ASSERT_EQ(all.size(), 12u);
  EXPECT_EQ(all.front().event_type, "qz.ceremony.init");
  EXPECT_EQ(all.back().event_type, "qz.read.tampered_row_skipped");
  // Every kind is signed and synced except qz.read.tampered_row_skipped, which is not synced.
  // kind_for returns a pointer to the catalog's own entry.
  for (const auto& k : all) {
    EXPECT_TRUE(k.sign) << k.event_type;
    EXPECT_EQ(k.sync, k.event_type != "qz.read.tampered_row_skipped") << k.event_type;
    EXPECT_EQ(cat::kind_for(k.event_type), &k);
  }
  const auto* rot = cat::kind_for("qz.rotation.completed");
  ASSERT_NE(rot, nullptr);
  std::string listed;
  // Fields come back in catalog order. wire_name gives the lowercase form, such as optional_int,
  // while display_name gives the form used in error messages, such as OptionalString.
  for (const auto& f : rot->fields) listed += std::string(f.name) + ":" + std::string(cat::wire_name(f.type)) + " ";
  EXPECT_EQ(listed,
            "group:string cipher:string generation:int previous_kit_sha256:string old_pool_size:optional_int "
            "new_pool_size:optional_int rotated_at:iso8601 ");
  // Lookup is exact: a change of case or a trailing space finds nothing.
  EXPECT_EQ(cat::kind_for("QZ.group.added"), nullptr);
  EXPECT_EQ(cat::kind_for("qz.group.added "), nullptr);
  EXPECT_EQ(cat::display_name(cat::FieldType::OptionalString), "OptionalString");
  EXPECT_EQ(static_cast<int>(cat::FieldType::Iso8601), 4);
}

TEST(AdminCatalog, ValidateEmit) {
  const struct {
    const char* event_type;
    const char* fields;  // JSON
    const char* error;   // null when valid
  } cases[] = {
      {"qz.ceremony.init", R"({"ceremony_id":"c","cipher":"r","created_at":"t"})", nullptr},
      {"qz.ceremony.init", R"({"ceremony_id":"c","cipher":"r","created_at":""})",
       R"(field "created_at": expected Iso8601, got "")"},
      {"qz.ceremony.init", R"({"ceremony_id":"","cipher":"r","created_at":"t"})",
       R"(field "ceremony_id": expected String, got "")"},
      {"qz.coupon.issued", R"({"group":"g","slot":-1,"recipient_identity":"r","issued_to":"i"})",
       R"(field "slot": expected Int, got -1)"},
      {"qz.coupon.issued", R"({"group":"g","slot":2.0,"recipient_identity":"r","issued_to":"i"})",
       R"(field "slot": expected Int, got 2.0)"},
      {"qz.coupon.issued", R"({"group":"g","slot":"2","recipient_identity":"r","issued_to":"i"})",
       R"(field "slot": expected Int, got "2")"},
      {"qz.coupon.issued", R"({"group":"g","slot":18446744073709551615,"recipient_identity":"r","issued_to":"i"})",
       nullptr},
      {"qz.recipient.revoked", R"({"group":"g","leaf_index":null})", R"(missing required field "recipient_identity")"},
      {"qz.recipient.revoked", R"({"group":"g","leaf_index":null,"recipient_identity":null})", nullptr},
      {"qz.recipient.revoked", R"({"group":"g","leaf_index":3,"recipient_identity":""})", nullptr},
      {"qz.recipient.revoked", R"({"group":"g","leaf_index":true,"recipient_identity":null})",
       R"(field "leaf_index": expected OptionalInt, got true)"},
      {"qz.recipient.revoked", R"({"group":"g","leaf_index":1.0,"recipient_identity":null})",
       R"(field "leaf_index": expected OptionalInt, got 1.0)"},
      {"qz.recipient.revoked", R"({"group":"g","leaf_index":0,"recipient_identity":5})",
       R"(field "recipient_identity": expected OptionalString, got 5)"},
      // The first failing field in catalog order decides.
      {"qz.group.added", R"({"group":1,"publisher_identity":"p","added_at":"t"})",
       R"(field "group": expected String, got 1)"},
      {"qz.group.added", R"({"publisher_identity":[1,{"a":null}],"group":"g","cipher":"c","added_at":"t"})",
       R"(field "publisher_identity": expected String, got [1,{"a":null}])"},
      {"QZ.group.added", R"({})", R"(unknown admin event_type "QZ.group.added")"},
      {"qz.nope\n", R"({})", R"(unknown admin event_type "qz.nope\n")"},
      // Extra members never matter.
      {"qz.vault.linked", R"({"run_id":"x","vault_identity":"v","project_id":"p","linked_at":"t","z":1})", nullptr},
      {"qz.vault.unlinked", R"({"vault_identity":"v","project_id":"p","unlinked_at":"t"})",
       R"(missing required field "reason")"},
      {"qz.read.tampered_row_skipped", R"([1])", R"(missing required field "envelope_event_id")"},
  };
  // Traced rules: empty text fails String and Iso8601 but passes OptionalString. Int takes only
  // non-negative integers up to 18446744073709551615 and refuses -1, 2.0 and "2"; OptionalInt
  // refuses true and 1.0. A null field counts as present, a missing one does not, and a payload
  // that is not an object reports its first required field as missing. The "got" part is the
  // value's compact JSON, and an unknown type is quoted with escapes.
  for (const auto& c : cases) {
    const auto r = cat::validate_emit(c.event_type, Json::parse(c.fields));
    if (!c.error) {
      EXPECT_TRUE(r) << c.event_type << " " << c.fields << " -> " << r.error().message();
    } else {
      ASSERT_FALSE(r) << c.event_type << " " << c.fields;
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
  // A value built in code (signed integer type) counts by its value.
  EXPECT_TRUE(cat::validate_emit("qz.coupon.issued",
                                 Json{{"group", "g"}, {"slot", 0}, {"recipient_identity", "r"}, {"issued_to", "i"}}));
  // A value built as std::int64_t{-5} fails just like a parsed -5, and the typed error names the
  // field, the expected FieldType and the value's text.
  const Json negative_slot{{"group", "g"}, {"slot", std::int64_t{-5}}, {"recipient_identity", "r"}, {"issued_to", "i"}};
  const auto neg = cat::validate_emit("qz.coupon.issued", negative_slot);
  ASSERT_FALSE(neg);
  const auto* mismatch = std::get_if<cat::ValidateError::TypeMismatch>(&neg.error().kind);
  ASSERT_NE(mismatch, nullptr);
  EXPECT_EQ(mismatch->field, "slot");
  EXPECT_EQ(mismatch->expected, cat::FieldType::Int);
  EXPECT_EQ(mismatch->got, "-5");
}
