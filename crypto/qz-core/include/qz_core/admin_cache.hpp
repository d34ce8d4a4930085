#pragma once
// The incremental admin state keeps its document as plain JSON (not as the
// typed records), starting from the empty document.
#include "qz_core/json.hpp"
#include "qz_core/runtime/types.hpp"

namespace qz_core::admin_cache {

// {"ceremony":null,"groups":[],"recipients":[],"rotations":[],"coupons":[],
//  "enrolments":[],"vault_links":[]}, keys in this order.
inline Json empty_state() { return to_json(AdminState{}); }

}  // namespace qz_core::admin_cache
