#pragma once
// The process-wide level threshold: the emit pipeline drops events whose
// level number is below it. Shared by every runtime of the process.
#include <atomic>
#include <cstdint>
#include <optional>
#include <string_view>

namespace qz_core {

// Starts at 10 (debug: nothing dropped). Read on every emit with a relaxed
// load; set once per process by set_log_level_threshold_once.
inline std::atomic<std::int32_t> LOG_LEVEL_THRESHOLD{10};

// Level names and their numbers: debug 10, info 20, warn and warning 30,
// error 40. The two readers of the one table differ only in letter case.

// The number of an emitted event's level: the name in all lower or all upper
// case only. Any other spelling has no number, so it is never dropped.
std::optional<std::int32_t> level_number(std::string_view level);

// The number of a configured `ceremony.log_level`, in any letter case; none
// for anything else.
std::optional<std::int32_t> configured_level_number(std::string_view level);

// Sets the threshold from `ceremony.log_level` while it still holds 10, so
// the first runtime whose level maps to something else fixes it for the
// process. Empty and unknown texts change nothing.
void set_log_level_threshold_once(std::string_view configured_level);

}  // namespace qz_core
