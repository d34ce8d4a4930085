#pragma once
// The order a batch of envelopes is applied in.
#include <compare>
#include <cstdint>
#include <string>
#include <vector>

#include "qz_core/json.hpp"

namespace qz_core::admin_cache {

// Stable sort by (timestamp text, sequence, row hash), each read once.
void sort_into_replay_order(std::vector<const Json*>& batch);

// Where an envelope stands in replay order: its timestamp text, sequence
// and row hash, as the sort reads them.
struct ReplayKey {
  std::string timestamp;
  std::uint64_t sequence = 0;
  std::string row_hash;
  auto operator<=>(const ReplayKey&) const = default;
};
ReplayKey replay_key(const Json& env);

}  // namespace qz_core::admin_cache
