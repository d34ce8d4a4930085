#pragma once
// The engine's names for the field index tokens of the platform layer
// (qz_base/index_token.hpp), where the envelope builder finds them too.
#include "qz_base/index_token.hpp"

namespace qz_core {

using qz_base::index_key_info;
using qz_base::IndexKey;
using qz_base::kIndexTokenLen;
using qz_base::kIndexTokenPrefix;

}  // namespace qz_core
