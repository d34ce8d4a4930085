// Applying one admin envelope: the coordinate and duplicate checks, the
// clock, the head, and the handlers that build the records of the state
// document as JSON objects straight from the envelope's members.
#include <algorithm>

#include "admin_cache/catch_up.hpp"
#include "qz_core/admin_reduce.hpp"

namespace qz_core::admin_cache {

namespace {

using Ts = std::optional<std::string>;

// Fields that always take the envelope's own time, such as minted_at or revoked_at, use this, so
// they are null when the envelope carries no string timestamp.
Json timestamp_value(const Ts& ts) { return ts ? Json(*ts) : Json(nullptr); }

// The envelope's value under `key`, whatever its type; null when absent.
Json copied(const Json& env, std::string_view key) {
  const Json* v = member(env, key);
  return v ? *v : Json(nullptr);
}

// The envelope's value under `key` when it has the key; else the envelope
// timestamp; else null.
Json copied_or_timestamp(const Json& env, std::string_view key, const Ts& ts) {
  const Json* v = member(env, key);
  // A key that is present with a null value is copied as null; only an absent key falls back to
  // the timestamp.
  return v ? *v : timestamp_value(ts);
}

// Only the exact string "active" counts; a missing or non-string status counts the same as
// "revoked" or "retired".
bool is_active(const Json& record) {
  const std::string* status = string_member(record, "active_status");
  return status != nullptr && *status == "active";
}

// When state_list gives null (no such key, or not an array) the record is dropped without notice.
void append_to(Json* list, Json record) {
  if (list != nullptr) list->push_back(std::move(record));
}

}  // namespace

// ---- member readers ----

const Json* member(const Json& object, std::string_view key) {
  // Any non-object value, whether array, null or scalar, gives nullptr, so callers can probe
  // arbitrary JSON without checking its type first.
  if (!object.is_object()) return nullptr;
  const auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

const std::string* string_member(const Json& object, std::string_view key) {
  const Json* v = member(object, key);
  // A present but non-string value is treated as absent.
  return v != nullptr && v->is_string() ? v->get_ptr<const std::string*>() : nullptr;
}

std::string text_of(const Json& object, std::string_view key) {
  const std::string* s = string_member(object, key);
  // An envelope without a string "group" is handled under the empty group name rather than
  // rejected.
  return s ? *s : std::string();
}

// With the library's number kinds, floating-point values such as 3.0 are not integers and give
// nullopt, as do negative integers.
std::optional<std::uint64_t> as_u64(const Json& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer()) {
    const auto v = value.get<std::int64_t>();
    if (v >= 0) return static_cast<std::uint64_t>(v);
  }
  return std::nullopt;
}

namespace {
std::optional<std::uint64_t> u64_member(const Json& object, std::string_view key) {
  const Json* v = member(object, key);
  return v ? as_u64(*v) : std::nullopt;
}
}  // namespace

// ---- indexes ----

void AdminStateCache::Indexes::add_recipient(const Json& record, std::size_t pos) {
  // Positions index into the "recipients" array, so they stay correct only while records are
  // appended there. A record with no string group is not indexed at all; one with a group but no
  // valid leaf misses the by-leaf map but can still enter active_by_group.
  const std::string* group = string_member(record, "group");
  if (group == nullptr) return;
  if (const auto leaf = u64_member(record, "leaf_index")) {
    LeafKey key(*group, *leaf);
    // Records listed in leaf order (as a group's leaves are handed out)
    // each land at the end, in constant time.
    auto& by_leaf = recipients_by_leaf;
    // When the new key sorts after the last one, as with leaves 0, 1, 2 of group "a" arriving in
    // turn, it is placed at the end with a hint. Otherwise, say ("a", 1) arriving after ("a", 2),
    // try_emplace looks it up and finds or creates the entry.
    const auto it = by_leaf.empty() || std::prev(by_leaf.end())->first < key
                        ? by_leaf.emplace_hint(by_leaf.end(), std::move(key), std::vector<std::size_t>{})
                        : by_leaf.try_emplace(std::move(key)).first;
    // One leaf can list several positions, for example when a rebuild indexes a document holding
    // two records on the same leaf.
    it->second.push_back(pos);
  }
  // Only records active at the time of indexing are listed; a rotation later retires them and
  // clears this list.
  if (is_active(record)) active_by_group[*group].push_back(pos);
}

void AdminStateCache::Indexes::add_enrolment(const Json& record, std::size_t pos) {
  const std::string* group = string_member(record, "group");
  const std::string* peer = string_member(record, "peer_identity");
  // try_emplace keeps the earliest position for a (group, peer) pair; later records of the same
  // pair stay unindexed, so absorption updates only the first one.
  if (group != nullptr && peer != nullptr) first_enrolment.try_emplace(std::make_pair(*group, *peer), pos);
}

void AdminStateCache::Indexes::add_link(const Json& record, std::size_t pos) {
  // A link with no string vault_identity is not indexed, so no unlink can reach it.
  if (const std::string* vault = string_member(record, "vault_identity")) links_by_vault[*vault].push_back(pos);
}

// Must run after any erase from vault_links, because every position after the erased record shifts
// down by one.
void AdminStateCache::Indexes::reindex_links(const Json& links) {
  links_by_vault.clear();
  for (std::size_t i = 0; i < links.size(); ++i) add_link(links[i], i);
}

// Null means that key is missing or not an array, and handlers take it as a signal to skip their
// record.
Json* AdminStateCache::state_list(std::string_view key) {
  if (!state_.is_object()) return nullptr;
  const auto it = state_.find(key);
  return it != state_.end() && it->is_array() ? &*it : nullptr;
}

// The index set is rebuilt from scratch from state_ and head_conflicts_. Forked coordinates come
// back from the listed SameCoordinateFork conflicts, so a fork already reported is not reported
// again once the indexes are rebuilt.
void AdminStateCache::rebuild_indexes() {
  idx_ = std::make_unique<Indexes>();
  if (const Json* list = state_list("recipients")) {
    for (std::size_t i = 0; i < list->size(); ++i) idx_->add_recipient((*list)[i], i);
  }
  if (const Json* list = state_list("enrolments")) {
    for (std::size_t i = 0; i < list->size(); ++i) idx_->add_enrolment((*list)[i], i);
  }
  if (const Json* list = state_list("vault_links")) idx_->reindex_links(*list);
  for (const ChainConflict& c : head_conflicts_) {
    if (const auto* fork = std::get_if<SameCoordinateFork>(&c)) {
      idx_->forked.emplace(fork->did, fork->event_type, fork->sequence);
    }
  }
}

void AdminStateCache::add_conflict(ChainConflict conflict) {
  // Found again by a fold that started over: it is listed already.
  if (const auto again = refold_conflicts_.find(conflict); again != refold_conflicts_.end()) {
    refold_conflicts_.erase(again);
    return;
  }
  // Once a coordinate is forked, apply_envelope stops comparing at it: hashes A, B, then C at one
  // coordinate give one fork (A, B) and nothing for C.
  if (const auto* fork = std::get_if<SameCoordinateFork>(&conflict)) {
    idx_->forked.emplace(fork->did, fork->event_type, fork->sequence);
  }
  head_conflicts_.push_back(std::move(conflict));
  dirty_ = true;
}

// ---- one envelope ----

void AdminStateCache::apply_envelope(const Json& env) {
  // An envelope that is not an object or lacks a string row_hash leaves no trace: no coordinate,
  // clock entry or head change.
  if (!env.is_object()) return;
  const std::string* row_hash = string_member(env, "row_hash");
  if (row_hash == nullptr) return;
  const std::string* did = string_member(env, "device_identity");
  const std::string* event_type = string_member(env, "event_type");
  const std::optional<std::uint64_t> sequence = u64_member(env, "sequence");
  // A coordinate needs all three parts, with the sequence a non-negative integer.
  const bool has_coordinate = did != nullptr && event_type != nullptr && sequence.has_value();

  // The coordinate check runs before the duplicate check, so a replay of
  // envelopes applied before still records their coordinates.
  if (has_coordinate) {
    // The first row hash seen at a coordinate is the one kept; the same hash arriving again
    // changes nothing.
    auto [it, inserted] = coord_to_row_hash_.try_emplace(CoordKey(*did, *event_type, *sequence), *row_hash);
    if (inserted) {
      dirty_ = true;
    } else if (it->second != *row_hash && !idx_->forked.contains(it->first)) {
      add_conflict(SameCoordinateFork{*did, *event_type, *sequence, it->second, *row_hash});
    }
  }

  // A second copy of an envelope stops here, after the coordinate check, so it never touches the
  // clock, the head or the state.
  if (!row_hashes_.insert(*row_hash).second) return;
  dirty_ = true;

  if (has_coordinate) {
    // The device gets a clock entry even for sequence 0, but only positive sequences are kept, as
    // the maximum per event type: 5 then 3 leaves 5.
    auto& device = clock_.try_emplace(*did).first->second;
    if (*sequence > 0) {
      auto [it, inserted] = device.try_emplace(*event_type, *sequence);
      if (!inserted && *sequence > it->second) it->second = *sequence;
    }
  }
  // Every newly applied envelope becomes the head, whatever its type and whether counts() accepts
  // it, so the order in which envelopes are applied decides the head.
  head_row_hash_ = *row_hash;

  Ts ts;
  if (const std::string* t = string_member(env, "timestamp")) ts = *t;
  // An envelope with no event_type still counts for its row hash and the head, but it changes no
  // state.
  if (event_type == nullptr) return;
  const std::string_view type = *event_type;
  // A line rejected by counts() is still recorded as seen, in the hashes, the clock and the head;
  // it only leaves the state unchanged.
  if (!counts(env, type)) return;
  if (type == "qz.ceremony.init") {
    if (state_.is_object()) {
      const auto current = state_.find("ceremony");
      if (current != state_.end() && current->is_object()) {
        static const std::string kNone;
        const std::string* was = string_member(*current, "device_identity");
        const std::string* by = string_member(env, "device_identity");
        // A missing device identity on either side is passed as the same empty string, so the
        // current pointer is never null here.
        if (!admin_reduce::ceremony_init_replaces(was != nullptr ? was : &kNone, by != nullptr ? *by : kNone,
                                                  config_.device.device_identity)) {
          return;
        }
      }
    }
    Json record = Json::object();
    record["ceremony_id"] = copied(env, "ceremony_id");
    record["cipher"] = copied(env, "cipher");
    record["device_identity"] = copied(env, "device_identity");
    record["created_at"] = copied_or_timestamp(env, "created_at", ts);
    // When state_ is not an object the new ceremony record is dropped.
    if (state_.is_object()) state_["ceremony"] = std::move(record);
  } else if (type == "qz.group.added") {
    on_group_added(env, ts);
  } else if (type == "qz.recipient.added") {
    on_recipient_added(env, ts, *row_hash);
  } else if (type == "qz.recipient.revoked") {
    on_recipient_revoked(env, ts, *row_hash);
  } else if (type == "qz.rotation.completed") {
    on_rotation_completed(env, ts);
  } else if (type == "qz.coupon.issued") {
    on_coupon_issued(env, ts);
  } else if (type == "qz.enrolment.compiled") {
    on_enrolment_compiled(env, ts);
  } else if (type == "qz.enrolment.absorbed") {
    on_enrolment_absorbed(env, ts);
  } else if (type == "qz.vault.linked") {
    on_vault_linked(env, ts);
  } else if (type == "qz.vault.unlinked") {
    on_vault_unlinked(env, ts);
  }
}

// Everything counts unless fold publishers and this device's own reader are both present. Beyond
// that, only the four fact types and group.added are judged, and every other type counts.
bool AdminStateCache::counts(const Json& env, std::string_view type) {
  if (!fold_publishers_ || !reader_ || !reader_->own) return true;
  const std::string& own = reader_->own->own_did();
  const std::string device = text_of(env, "device_identity");
  const bool fact = type == "qz.recipient.added" || type == "qz.recipient.revoked" || type == "qz.coupon.issued" ||
                    type == "qz.rotation.completed";
  if (!fact && type != "qz.group.added") return true;
  const std::string group = text_of(env, "group");
  // The catch-up folds again only when the publishers of a group judged
  // here change; this device's own lines count whatever they are.
  if (device != own && judged_.insert(group).second) note_dirty_ = true;
  if (fact) return admin_replay::fact_counts(*fold_publishers_, own, group, device);
  return admin_replay::group_added_counts(*fold_publishers_, own, group, device, text_of(env, "publisher_identity"));
}

// ---- the handlers ----

void AdminStateCache::on_group_added(const Json& env, const Ts& ts) {
  Json record = Json::object();
  record["group"] = copied(env, "group");
  record["cipher"] = copied(env, "cipher");
  record["publisher_identity"] = copied(env, "publisher_identity");
  record["added_at"] = copied_or_timestamp(env, "added_at", ts);
  append_to(state_list("groups"), std::move(record));
}

// The revoked-leaf test runs even when there is no recipients list. For example, with ("g", 3)
// revoked by row R, an add on ("g", 3) from row S records LeafReuseAttempt{g, 3, S, R} and adds no
// record.
void AdminStateCache::on_recipient_added(const Json& env, const Ts& ts, const std::string& row_hash) {
  const std::optional<std::uint64_t> leaf = u64_member(env, "leaf_index");
  if (!leaf) return;
  std::string group = text_of(env, "group");
  LeafKey key(group, *leaf);
  if (const auto it = revoked_leaves_.find(key); it != revoked_leaves_.end()) {
    add_conflict(LeafReuseAttempt{std::move(group), *leaf, row_hash, it->second});
    return;
  }
  Json* list = state_list("recipients");
  if (list != nullptr) {
    // A leaf that already holds a record, active or not, counts as reused; no revoking row is
    // known in this case, so that part stays empty.
    if (const auto it = idx_->recipients_by_leaf.find(key); it != idx_->recipients_by_leaf.end() && !it->second.empty()) {
      add_conflict(LeafReuseAttempt{std::move(group), *leaf, row_hash, std::nullopt});
      return;
    }
  }
  if (list == nullptr) return;
  Json record = Json::object();
  record["group"] = group;
  record["leaf_index"] = *leaf;
  record["recipient_identity"] = copied(env, "recipient_identity");
  record["kit_sha256"] = copied(env, "kit_sha256");
  record["minted_at"] = timestamp_value(ts);
  record["active_status"] = "active";
  record["revoked_at"] = nullptr;
  record["retired_at"] = nullptr;
  list->push_back(std::move(record));
  // Indexed at its new last position, so the next add on the same leaf is seen as a reuse.
  idx_->add_recipient(list->back(), list->size() - 1);
}

void AdminStateCache::on_recipient_revoked(const Json& env, const Ts& ts, const std::string& row_hash) {
  const std::optional<std::uint64_t> leaf = u64_member(env, "leaf_index");
  if (!leaf) return;
  LeafKey key(text_of(env, "group"), *leaf);
  // The leaf is marked revoked even when no record holds it yet, so a later add on it becomes a
  // reuse conflict; a later revocation of the same leaf replaces the stored row hash.
  revoked_leaves_.insert_or_assign(key, row_hash);
  Json* list = state_list("recipients");
  if (list == nullptr) return;
  const auto it = idx_->recipients_by_leaf.find(key);
  if (it == idx_->recipients_by_leaf.end()) return;
  for (const std::size_t pos : it->second) {
    Json& record = (*list)[pos];
    // Retired and already revoked records keep their status and times.
    if (!is_active(record)) continue;
    record["active_status"] = "revoked";
    record["revoked_at"] = timestamp_value(ts);
  }
}

void AdminStateCache::on_rotation_completed(const Json& env, const Ts& ts) {
  std::string group = text_of(env, "group");
  const std::optional<std::uint64_t> generation = u64_member(env, "generation");
  std::string previous = text_of(env, "previous_kit_sha256");
  // Conflict tracking needs both a generation and a non-empty previous hash; the record itself is
  // appended either way, with "" and null standing for the missing parts.
  if (generation && !previous.empty()) {
    LeafKey key(group, *generation);
    const auto it = rotations_seen_.find(key);
    if (it == rotations_seen_.end()) {
      rotations_seen_.emplace(std::move(key), previous);
    } else if (it->second != previous) {
      // For example, generation 2 of "g" seen first with previous "x" and then with "y" gives
      // RotationConflict{g, 2, x, y}, and both rotation records stay in the list.
      add_conflict(RotationConflict{group, *generation, it->second, previous});
    }
  }
  Json record = Json::object();
  record["group"] = group;
  record["cipher"] = copied(env, "cipher");
  record["generation"] = generation ? Json(*generation) : Json(nullptr);
  record["previous_kit_sha256"] = std::move(previous);
  record["rotated_at"] = copied_or_timestamp(env, "rotated_at", ts);
  append_to(state_list("rotations"), std::move(record));

  Json* list = state_list("recipients");
  if (list == nullptr) return;
  // Every record in the group that is still active is retired, whatever its leaf; records added
  // after this rotation go into a fresh list.
  const auto it = idx_->active_by_group.find(group);
  if (it == idx_->active_by_group.end()) return;
  for (const std::size_t pos : it->second) {
    Json& r = (*list)[pos];
    if (!is_active(r)) continue;
    r["active_status"] = "retired";
    r["retired_at"] = timestamp_value(ts);
  }
  // Nothing listed there is active any more.
  it->second.clear();
}

// There is no duplicate check, and issued_at always takes the envelope timestamp, never an
// issued_at member.
void AdminStateCache::on_coupon_issued(const Json& env, const Ts& ts) {
  Json record = Json::object();
  record["group"] = copied(env, "group");
  record["slot"] = copied(env, "slot");
  record["recipient_identity"] = copied(env, "recipient_identity");
  record["issued_to"] = copied(env, "issued_to");
  record["issued_at"] = timestamp_value(ts);
  append_to(state_list("coupons"), std::move(record));
}

// A new offer is indexed only when no earlier record of the same (group, peer) pair exists.
void AdminStateCache::on_enrolment_compiled(const Json& env, const Ts& ts) {
  Json* list = state_list("enrolments");
  if (list == nullptr) return;
  Json record = Json::object();
  record["group"] = copied(env, "group");
  record["peer_identity"] = copied(env, "peer_identity");
  record["package_sha256"] = copied(env, "package_sha256");
  record["status"] = "offered";
  record["compiled_at"] = copied_or_timestamp(env, "compiled_at", ts);
  record["absorbed_at"] = nullptr;
  list->push_back(std::move(record));
  idx_->add_enrolment(list->back(), list->size() - 1);
}

// Overwrites even a record that is already absorbed, refreshing absorbed_at; compiled_at and
// package_sha256 keep their compiled values.
void AdminStateCache::update_existing_enrolment(Json& record, const Json& env, const Ts& ts) {
  record["status"] = "absorbed";
  record["absorbed_at"] = copied_or_timestamp(env, "absorbed_at", ts);
}

void AdminStateCache::on_enrolment_absorbed(const Json& env, const Ts& ts) {
  Json* list = state_list("enrolments");
  if (list == nullptr) return;
  std::string group = text_of(env, "group");
  std::string publisher = text_of(env, "publisher_identity");
  // The absorbing line's publisher_identity is matched against the peer_identity of the earlier
  // offer.
  if (const auto it = idx_->first_enrolment.find(std::make_pair(group, publisher));
      it != idx_->first_enrolment.end()) {
    update_existing_enrolment((*list)[it->second], env, ts);
    return;
  }
  // With no offer on record, an absorbed record is created with compiled_at null; it becomes the
  // first of its pair, so later absorptions update it in place.
  Json record = Json::object();
  record["group"] = std::move(group);
  record["peer_identity"] = std::move(publisher);
  record["package_sha256"] = copied(env, "package_sha256");
  record["status"] = "absorbed";
  record["compiled_at"] = nullptr;
  record["absorbed_at"] = copied_or_timestamp(env, "absorbed_at", ts);
  list->push_back(std::move(record));
  idx_->add_enrolment(list->back(), list->size() - 1);
}

void AdminStateCache::on_vault_linked(const Json& env, const Ts& ts) {
  const std::string* id = string_member(env, "vault_identity");
  // A missing or empty vault identity is ignored.
  if (id == nullptr || id->empty()) return;
  Json* list = state_list("vault_links");
  if (list == nullptr) return;
  // Earlier links of the vault, open or closed, give way to the new one.
  if (const auto it = idx_->links_by_vault.find(*id); it != idx_->links_by_vault.end() && !it->second.empty()) {
    // gone is a copy taken before reindex_links clears the map that owns the original vector.
    const std::vector<std::size_t> gone = it->second;
    // Erasing from the highest position down keeps the lower positions valid: with {1, 4},
    // position 4 goes first, then 1.
    for (auto pos = gone.rbegin(); pos != gone.rend(); ++pos) list->erase(list->begin() + static_cast<std::ptrdiff_t>(*pos));
    idx_->reindex_links(*list);
  }
  Json record = Json::object();
  record["vault_identity"] = *id;
  record["project_id"] = copied(env, "project_id");
  record["linked_at"] = copied_or_timestamp(env, "linked_at", ts);
  record["unlinked_at"] = nullptr;
  list->push_back(std::move(record));
  idx_->add_link(list->back(), list->size() - 1);
}

void AdminStateCache::on_vault_unlinked(const Json& env, const Ts& ts) {
  Json* list = state_list("vault_links");
  if (list == nullptr) return;
  const auto it = idx_->links_by_vault.find(text_of(env, "vault_identity"));
  if (it == idx_->links_by_vault.end()) return;
  // Links stay in the list and are only marked. Every indexed link of the vault gets the same
  // unlinked_at, and a second unlink overwrites it.
  for (const std::size_t pos : it->second) (*list)[pos]["unlinked_at"] = copied_or_timestamp(env, "unlinked_at", ts);
}

}  // namespace qz_core::admin_cache
