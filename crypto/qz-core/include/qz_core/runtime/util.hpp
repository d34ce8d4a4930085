#pragma once
// Small helpers of the runtime: UTC time stamps, digests and the
// identifiers the runtime makes (event ids, run ids).
#include <string>

#include "qz_base/ossl.hpp"
#include "qz_core/storage.hpp"

namespace qz_core::util {

// "2026-03-07T05:38:15.123456Z": the current UTC time, six fraction digits.
std::string current_timestamp();
// The same text with "+00:00" in place of the final "Z".
std::string current_timestamp_rfc3339();

qz_base::Digest32 sha2_256(ByteView bytes);

// A version-7 UUID in hyphenated lower case (36 characters). Ids made by
// one process strictly increase, also within one millisecond and when the
// wall clock steps back.
std::string new_event_id();

// A random version-4 UUID as 32 lower-case hex digits without hyphens.
std::string new_run_id();

}  // namespace qz_core::util
