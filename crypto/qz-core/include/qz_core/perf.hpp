#pragma once
// Process-wide per-stage counters of the emit path: how often each named
// stage ran and how long it took in total. Recording is off unless the
// QZ_PERF_TRACE switch turns it on; when off, a stage costs one flag test.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <string_view>
#include <vector>

namespace qz_core::perf {

struct StageStats {
  std::uint64_t count = 0;
  std::uint64_t total_ns = 0;
};

// One entry of a snapshot.
struct StageSample {
  std::string_view stage;
  std::uint64_t count = 0;
  std::uint64_t total_ns = 0;
  bool operator==(const StageSample&) const = default;
};

// The recording switch. Stage timers test it before reading the clock; no
// ordering is promised around the moment it changes.
inline std::atomic<bool> ENABLED{false};

// Adds one sample of `ns` nanoseconds to `stage` (saturating). Does not look
// at ENABLED: callers record only when they took time stamps. `stage` must
// name text of static storage duration (a string literal): the table keeps
// the view, not a copy. A sample is dropped silently when the table's mutex
// is poisoned.
void record(std::string_view stage, std::uint64_t ns);

// All entries, largest total first; equal totals keep table order.
// Panics "perf counters mutex poisoned" on a poisoned table.
std::vector<StageSample> snapshot();

// Removes every entry (the same panic on a poisoned table).
void reset();

// Sets ENABLED from QZ_PERF_TRACE: on when it is valid UTF-8, non-empty
// and not exactly "0"; off otherwise (unset included).
void set_enabled_from_env();

// Nanoseconds from `start` to now on the monotonic clock, or 0 when the
// difference cannot be formed.
std::uint64_t elapsed_ns(std::chrono::steady_clock::time_point start);

// Times one stage: reads the clock only when ENABLED at construction and
// records the elapsed time at stop() or destruction, whichever is first,
// unless dismiss() came before.
class StageTimer {
 public:
  explicit StageTimer(std::string_view stage) noexcept
      : stage_(stage), active_(ENABLED.load(std::memory_order_relaxed)) {
    if (active_) start_ = std::chrono::steady_clock::now();
  }
  ~StageTimer() { stop(); }
  StageTimer(const StageTimer&) = delete;
  StageTimer& operator=(const StageTimer&) = delete;

  void stop() noexcept;
  // Records nothing for this stage after all.
  void dismiss() noexcept { active_ = false; }

 private:
  std::string_view stage_;
  bool active_;
  std::chrono::steady_clock::time_point start_{};
};

}  // namespace qz_core::perf
