// The JSON form of a chain conflict, written into the snapshot and read
// back from it.
#include "admin_cache/indexes.hpp"

namespace qz_core::admin_cache {

// Each kind string must match the one conflict_from_json tests for, or a conflict written to the
// snapshot is not read back; the default case covers every index past 1.
std::string_view conflict_kind(const ChainConflict& conflict) {
  switch (conflict.index()) {
    case 0: return "leaf_reuse_attempt";
    case 1: return "same_coordinate_fork";
    default: return "rotation_conflict";
  }
}

Json conflict_to_json(const ChainConflict& conflict) {
  Json out = Json::object();
  out["kind"] = conflict_kind(conflict);
  if (const auto* c = std::get_if<LeafReuseAttempt>(&conflict)) {
    out["group"] = c->group;
    out["leaf_index"] = c->leaf_index;
    out["attempted_row_hash"] = c->attempted_row_hash;
    // A missing revocation row hash is written as JSON null, and conflict_from_json reads null
    // back as none.
    out["originally_revoked_at_row_hash"] =
        c->originally_revoked_at_row_hash ? Json(*c->originally_revoked_at_row_hash) : Json(nullptr);
  } else if (const auto* c = std::get_if<SameCoordinateFork>(&conflict)) {
    out["did"] = c->did;
    out["event_type"] = c->event_type;
    out["sequence"] = c->sequence;
    out["row_hash_a"] = c->row_hash_a;
    out["row_hash_b"] = c->row_hash_b;
  } else if (const auto* c = std::get_if<RotationConflict>(&conflict)) {
    out["group"] = c->group;
    out["generation"] = c->generation;
    out["previous_kit_sha256_a"] = c->previous_kit_sha256_a;
    out["previous_kit_sha256_b"] = c->previous_kit_sha256_b;
  }
  return out;
}

namespace {

// Returns false, leaving out untouched, when the member is missing or is not a JSON string.
bool read_text(const Json& v, std::string_view key, std::string& out) {
  const std::string* s = string_member(v, key);
  if (s == nullptr) return false;
  out = *s;
  return true;
}

// A missing member, or one as_u64 does not accept, returns false and leaves out unchanged.
bool read_u64(const Json& v, std::string_view key, std::uint64_t& out) {
  const Json* m = member(v, key);
  const auto n = m ? as_u64(*m) : std::nullopt;
  if (!n) return false;
  out = *n;
  return true;
}

}  // namespace

// A missing or mistyped required member gives none rather than a partly filled conflict, so one
// bad field rejects the whole entry.
std::optional<ChainConflict> conflict_from_json(const Json& value) {
  const std::string* kind = string_member(value, "kind");
  if (kind == nullptr) return std::nullopt;
  if (*kind == "leaf_reuse_attempt") {
    LeafReuseAttempt c;
    if (!read_text(value, "group", c.group) || !read_u64(value, "leaf_index", c.leaf_index) ||
        !read_text(value, "attempted_row_hash", c.attempted_row_hash)) {
      return std::nullopt;
    }
    // An absent or null member both mean no revocation row hash; a member of any other non-string
    // type rejects the entry.
    if (const Json* o = member(value, "originally_revoked_at_row_hash"); o != nullptr && !o->is_null()) {
      if (!o->is_string()) return std::nullopt;
      c.originally_revoked_at_row_hash = o->get<std::string>();
    }
    return c;
  }
  if (*kind == "same_coordinate_fork") {
    SameCoordinateFork c;
    if (!read_text(value, "did", c.did) || !read_text(value, "event_type", c.event_type) ||
        !read_u64(value, "sequence", c.sequence) || !read_text(value, "row_hash_a", c.row_hash_a) ||
        !read_text(value, "row_hash_b", c.row_hash_b)) {
      return std::nullopt;
    }
    return c;
  }
  if (*kind == "rotation_conflict") {
    RotationConflict c;
    if (!read_text(value, "group", c.group) || !read_u64(value, "generation", c.generation) ||
        !read_text(value, "previous_kit_sha256_a", c.previous_kit_sha256_a) ||
        !read_text(value, "previous_kit_sha256_b", c.previous_kit_sha256_b)) {
      return std::nullopt;
    }
    return c;
  }
  // A kind string other than the three conflict_kind writes is not read as any conflict.
  return std::nullopt;
}

}  // namespace qz_core::admin_cache
