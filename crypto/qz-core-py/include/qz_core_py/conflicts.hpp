#pragma once
// The one dict form of a chain conflict: "kind" first, then the conflict's
// fields in declaration order; integers exact over the whole unsigned
// 64-bit range, an absent optional text None. Shared by the admin state
// cache and every other binding that reports conflicts.
#include "qz_core/admin_cache.hpp"
#include "qz_py/ref.hpp"

namespace qz_core_py {

qz_py::Ref conflict_to_py(const qz_core::admin_cache::ChainConflict& conflict);

}  // namespace qz_core_py
