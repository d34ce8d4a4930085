// Queries of the cache that never catch up: the recipient list of a group
// and the divergence test.
#include <algorithm>

#include "admin_cache/indexes.hpp"

namespace qz_core::admin_cache {

std::vector<Json> AdminStateCache::recipients(std::string_view group, bool include_revoked) const {
  std::vector<std::pair<std::uint64_t, const Json*>> kept;
  const Json* list = member(state_, "recipients");
  if (list != nullptr && list->is_array()) {
    for (const Json& record : *list) {
      const std::string* g = string_member(record, "group");
      if ((g ? std::string_view(*g) : std::string_view()) != group) continue;
      if (!include_revoked) {
        const std::string* status = string_member(record, "active_status");
        if (status == nullptr || *status != "active") continue;
      }
      const Json* leaf = member(record, "leaf_index");
      kept.emplace_back(leaf ? as_u64(*leaf).value_or(0) : 0, &record);
    }
  }
  std::ranges::stable_sort(kept, {}, &std::pair<std::uint64_t, const Json*>::first);
  std::vector<Json> out;
  out.reserve(kept.size());
  for (const auto& [leaf, record] : kept) out.push_back(*record);
  return out;
}

bool AdminStateCache::diverged() const {
  return std::ranges::any_of(head_conflicts_,
                             [](const ChainConflict& c) { return std::holds_alternative<SameCoordinateFork>(c); });
}

}  // namespace qz_core::admin_cache
