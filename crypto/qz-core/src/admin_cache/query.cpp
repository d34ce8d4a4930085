// Queries of the cache that never catch up: the recipient list of a group,
// the state document as it is shown, and the divergence test.
#include <algorithm>
#include <optional>
#include <vector>

#include "admin_cache/catch_up.hpp"
#include "admin_cache/indexes.hpp"

namespace qz_core::admin_cache {

namespace {

bool is_active(const Json& record) {
  const std::string* status = string_member(record, "active_status");
  return status != nullptr && *status == "active";
}

// A reader known only from the kept records: they hold its group, leaf,
// identity and whether it was revoked, nothing else.
Json kept_record(const std::string& group, std::uint64_t leaf, const std::optional<std::string>& identity,
                 bool revoked) {
  Json record = Json::object();
  record["group"] = group;
  record["leaf_index"] = leaf;
  record["recipient_identity"] = identity ? Json(*identity) : Json(nullptr);
  record["kit_sha256"] = nullptr;
  record["minted_at"] = nullptr;
  record["active_status"] = revoked ? "revoked" : "active";
  record["revoked_at"] = nullptr;
  record["retired_at"] = nullptr;
  return record;
}

}  // namespace

struct AdminStateCache::KeptReaders {
  // Positions in "recipients", ascending.
  std::vector<std::size_t> revoked;
  std::vector<Json> added;
};

// The records keep this device's readers whatever became of their lines;
// the document holds what the lines it applied made. A record of the
// document stays as its lines made it, except that an active one whose
// revocation was never applied is shown revoked (as its revocation line
// would have made it); a reader the document lacks is shown from the
// records alone. Showing them here, rather than folding them into the
// document, keeps the snapshot what the lines made (and readable by every
// build): a reader's own line applied later (the rest of a log rotation
// moved aside) finds no record on its leaf to take for a reuse of it.
AdminStateCache::KeptReaders AdminStateCache::kept_readers(std::optional<std::string_view> group) const {
  KeptReaders out;
  const Json* list = member(state_, "recipients");
  if (!reader_ || !reader_->own || list == nullptr || !list->is_array()) return out;
  const admin_replay::KeptRecords& kept = reader_->own->kept();
  const auto of_group = [&](std::string_view g) { return !group || g == *group; };
  for (const auto& key : kept.revoked) {
    if (!of_group(key.first) || revoked_leaves_.contains(key)) continue;
    const auto at = idx_->recipients_by_leaf.find(key);
    if (at == idx_->recipients_by_leaf.end()) continue;
    for (const std::size_t pos : at->second) {
      if (is_active((*list)[pos])) out.revoked.push_back(pos);
    }
  }
  std::optional<LeafKey> previous;
  for (const auto& [g, leaf, identity] : kept.added) {
    if (!of_group(g)) continue;
    // The records may name two identities on one leaf: the first is shown.
    if (previous && previous->first == g && previous->second == leaf) continue;
    const LeafKey& key = previous.emplace(g, leaf);
    const auto at = idx_->recipients_by_leaf.find(key);
    if (at != idx_->recipients_by_leaf.end() && !at->second.empty()) continue;
    out.added.push_back(kept_record(g, leaf, identity, kept.revoked.contains(key) || revoked_leaves_.contains(key)));
  }
  std::ranges::sort(out.revoked);
  return out;
}

Json AdminStateCache::shown_state() const {
  Json out = state_;
  KeptReaders kept = kept_readers(std::nullopt);
  if (kept.revoked.empty() && kept.added.empty()) return out;
  Json& list = out["recipients"];
  for (const std::size_t pos : kept.revoked) list[pos]["active_status"] = "revoked";
  for (Json& record : kept.added) list.push_back(std::move(record));
  return out;
}

std::vector<Json> AdminStateCache::recipients(std::string_view group, bool include_revoked) const {
  const KeptReaders kept_readers_of_group = kept_readers(group);
  const auto shown_revoked = [&](std::size_t pos) {
    return std::ranges::binary_search(kept_readers_of_group.revoked, pos);
  };
  struct Chosen {
    std::uint64_t leaf;
    const Json* record;
    bool revoked;
  };
  std::vector<Chosen> kept;
  const Json* list = member(state_, "recipients");
  if (list != nullptr && list->is_array()) {
    for (std::size_t pos = 0; pos < list->size(); ++pos) {
      const Json& record = (*list)[pos];
      const std::string* g = string_member(record, "group");
      if ((g ? std::string_view(*g) : std::string_view()) != group) continue;
      const bool revoked = shown_revoked(pos);
      if (!include_revoked && (revoked || !is_active(record))) continue;
      const Json* leaf = member(record, "leaf_index");
      kept.push_back({leaf ? as_u64(*leaf).value_or(0) : 0, &record, revoked});
    }
  }
  for (const Json& record : kept_readers_of_group.added) {
    if (!include_revoked && !is_active(record)) continue;
    kept.push_back({record.at("leaf_index").get<std::uint64_t>(), &record, false});
  }
  std::ranges::stable_sort(kept, {}, &Chosen::leaf);
  std::vector<Json> out;
  out.reserve(kept.size());
  for (const Chosen& c : kept) {
    out.push_back(*c.record);
    if (c.revoked) out.back()["active_status"] = "revoked";
  }
  return out;
}

bool AdminStateCache::diverged() const {
  return std::ranges::any_of(head_conflicts_,
                             [](const ChainConflict& c) { return std::holds_alternative<SameCoordinateFork>(c); });
}

}  // namespace qz_core::admin_cache
