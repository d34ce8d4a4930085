#include "qz_core/log_level.hpp"

#include <string>

namespace qz_core {

std::optional<std::int32_t> configured_level_number(std::string_view level) {
  // ASCII lowering is enough: no non-ASCII letter lowers to a text made of
  // the letters of these names.
  std::string lower(level);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (lower == "debug") return 10;
  if (lower == "info") return 20;
  if (lower == "warn" || lower == "warning") return 30;
  if (lower == "error") return 40;
  return std::nullopt;
}

void set_log_level_threshold_once(std::string_view configured_level) {
  if (configured_level.empty()) return;
  const auto number = configured_level_number(configured_level);
  if (!number) return;
  std::int32_t expected = 10;
  LOG_LEVEL_THRESHOLD.compare_exchange_strong(expected, *number, std::memory_order_relaxed);
}

}  // namespace qz_core
