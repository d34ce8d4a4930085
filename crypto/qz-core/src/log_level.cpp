/*
 * Maps log level names to numbers (debug 10, info 20, warn/warning 30, error 40) and sets the
 * shared threshold from a configured name, which may be in any letter case.
 */
#include "qz_core/log_level.hpp"

#include <array>

namespace qz_core {

namespace {

struct LevelName {
  std::string_view lower;
  std::string_view upper;
  std::int32_t number;
};

constexpr std::array<LevelName, 5> kLevelNames{{
    {"debug", "DEBUG", 10},
    {"info", "INFO", 20},
    {"warn", "WARN", 30},
    {"warning", "WARNING", 30},
    {"error", "ERROR", 40},
}};

// ASCII folding is enough: no non-ASCII letter folds to a letter of these
// names.
bool equals_ascii_ignoring_case(std::string_view text, std::string_view lower) {
  if (text.size() != lower.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower[i]) return false;
  }
  return true;
}

}  // namespace

std::optional<std::int32_t> level_number(std::string_view level) {
  for (const LevelName& n : kLevelNames) {
    // Only the all-lower or all-upper spelling matches, so "Info" gives nullopt here.
    if (level == n.lower || level == n.upper) return n.number;
  }
  return std::nullopt;
}

std::optional<std::int32_t> configured_level_number(std::string_view level) {
  for (const LevelName& n : kLevelNames) {
    // Any case matches: "Warning" gives 30.
    if (equals_ascii_ignoring_case(level, n.lower)) return n.number;
  }
  return std::nullopt;
}

void set_log_level_threshold_once(std::string_view configured_level) {
  if (configured_level.empty()) return;
  const auto number = configured_level_number(configured_level);
  if (!number) return;
  // The swap succeeds only while the threshold still holds 10. Once "error" has stored 40, later
  // calls change nothing, but "debug" stores 10 and leaves it open.
  std::int32_t expected = 10;
  LOG_LEVEL_THRESHOLD.compare_exchange_strong(expected, *number, std::memory_order_relaxed);
}

}  // namespace qz_core
