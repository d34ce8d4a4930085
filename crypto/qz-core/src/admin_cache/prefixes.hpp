#pragma once
// Which events are admin events for the admin state, and the replay order.
#include <array>
#include <string_view>
#include <vector>

#include "qz_core/json.hpp"

namespace qz_core::admin_cache {

// The event-type prefixes of admin events (the trailing dot belongs to each;
// matched byte for byte).
inline constexpr std::array<std::string_view, 7> kAdminEventPrefixes = {
    "qz.ceremony.", "qz.group.", "qz.recipient.", "qz.rotation.", "qz.coupon.", "qz.enrolment.", "qz.vault.",
};

bool is_admin_event_type(std::string_view event_type);

// Stable sort by (timestamp text, sequence, row hash), each read once.
void sort_into_replay_order(std::vector<const Json*>& batch);

}  // namespace qz_core::admin_cache
