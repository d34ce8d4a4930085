/*
 * Per-stage timing counters kept in one process-wide map behind a poisoning mutex.
 * StageTimer::stop calls record, which adds a sample. snapshot copies the stats out, largest total
 * time first, and reset empties the map. Counts and totals stop at the 64-bit maximum instead of
 * wrapping. set_enabled_from_env sets the ENABLED flag from the QZ_PERF_TRACE variable.
 */
#include "qz_core/perf.hpp"

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <string>
#include <unordered_map>

#include "qz_base/sync.hpp"
#include "qz_base/utf8.hpp"

namespace qz_core::perf {

namespace {

using Table = std::unordered_map<std::string_view, StageStats>;

// Created on first use and never destroyed, so records made during static
// destruction of other objects stay safe.
qz_base::PoisonMutex<Table>& counters() {
  static auto* table = new qz_base::PoisonMutex<Table>("perf counters");
  return *table;
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  // Comparing b with max - a avoids computing a + b when it would wrap. For a = max - 1 and b = 5,
  // the result is max.
  return b > max - a ? max : a + b;
}

}  // namespace

void record(std::string_view stage, std::uint64_t ns) {
  counters().try_lock_unpoisoned([&](Table& table) {
    // The map stores the string_view and not a copy, so the stage text must outlive the table.
    // operator[] inserts a default StageStats the first time a stage is seen.
    StageStats& s = table[stage];
    s.count = saturating_add(s.count, 1);
    s.total_ns = saturating_add(s.total_ns, ns);
  });
}

std::vector<StageSample> snapshot() {
  auto table = counters().lock();
  std::vector<StageSample> out;
  out.reserve(table->size());
  for (const auto& [stage, stats] : *table) out.push_back(StageSample{stage, stats.count, stats.total_ns});
  // A stable sort keeps equal totals in the map's iteration order, which is unspecified.
  std::stable_sort(out.begin(), out.end(),
                   [](const StageSample& a, const StageSample& b) { return a.total_ns > b.total_ns; });
  return out;
}

void reset() { counters().lock()->clear(); }

void set_enabled_from_env() {
  const char* value = std::getenv("QZ_PERF_TRACE");
  bool on = false;
  if (value != nullptr) {
    const std::string_view v(value);
    // Any non-empty value other than "0" turns tracing on, if it is valid UTF-8. An unset, empty
    // or "0" value turns it off.
    on = !v.empty() && v != "0" && qz_base::is_utf8(v);
  }
  ENABLED.store(on, std::memory_order_relaxed);
}

std::uint64_t elapsed_ns(std::chrono::steady_clock::time_point start) {
  const auto d = std::chrono::steady_clock::now() - start;
  // A start point later than now gives 0 instead of wrapping to a huge unsigned value.
  if (d.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count());
}

void StageTimer::stop() noexcept {
  // active_ is cleared before recording, so a second stop records nothing.
  if (!active_) return;
  active_ = false;
  try {
    record(stage_, elapsed_ns(start_));
  } catch (...) {
    // Only an allocation failure can get here; a lost sample is acceptable.
  }
}

}  // namespace qz_core::perf
