#pragma once
// How a cache follows its runtime's admin logs between calls.
#include "admin_cache/indexes.hpp"

namespace qz_core::admin_cache {

struct AdminStateCache::Reader {};

}  // namespace qz_core::admin_cache
