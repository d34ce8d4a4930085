#pragma once
// The order a batch of envelopes is applied in.
#include <vector>

#include "qz_core/json.hpp"

namespace qz_core::admin_cache {

// Stable sort by (timestamp text, sequence, row hash), each read once.
void sort_into_replay_order(std::vector<const Json*>& batch);

}  // namespace qz_core::admin_cache
