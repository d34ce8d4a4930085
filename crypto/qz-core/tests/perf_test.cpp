/*
 * Tests the perf stage counters from switch to snapshot: set_enabled_from_env sets the global
 * ENABLED switch from QZ_PERF_TRACE, record adds samples to a table keyed by stage text, snapshot
 * reads the table sorted by total, and reset empties it. StageTimer decides at construction
 * whether to measure, and FsStorage's tail read feeds three named stages. The fixture resets the
 * table and turns the switch off before and after each test, so stages from one test never show up
 * in another.
 */
#include "qz_core/perf.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <limits>
#include <optional>
#include <string>

#include "fs_test_util.hpp"
#include "qz_core/fs_storage.hpp"

namespace perf = qz_core::perf;

namespace {

// Restores the switch and empties the table around each test.
class PerfTest : public ::testing::Test {
 protected:
  void SetUp() override {
    perf::reset();
    perf::ENABLED = false;
  }
  void TearDown() override {
    perf::reset();
    perf::ENABLED = false;
    ::unsetenv("QZ_PERF_TRACE");
  }
};

// Linear search by stage text. It returns a copy, so results compare directly against StageSample
// literals, and nullopt lets EXPECT_FALSE check that a stage was never recorded.
std::optional<perf::StageSample> find(const std::vector<perf::StageSample>& snap, std::string_view stage) {
  for (const auto& s : snap)
    if (s.stage == stage) return s;
  return std::nullopt;
}

}  // namespace

TEST_F(PerfTest, SwitchFromEnvironment) {
  const struct {
    const char* value;  // nullptr: unset
    bool on;
  } cases[] = {
      {nullptr, false}, {"", false}, {"0", false}, {"\xff", false}, {"1", true},
      {"yes", true},    {"00", true}, {" 0", true}, {"false", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    perf::ENABLED = !c.on;  // the switch is rewritten either way
    if (c.value) {
      ::setenv("QZ_PERF_TRACE", c.value, 1);
    } else {
      ::unsetenv("QZ_PERF_TRACE");
    }
    perf::set_enabled_from_env();
    EXPECT_EQ(perf::ENABLED.load(), c.on);
  }
}

TEST_F(PerfTest, RecordCountsAndSaturates) {
  perf::record("test:a", 5);
  perf::record("test:a", 7);
  // The total saturates: kMax + 1 + kMax stays at kMax instead of wrapping, while the count still
  // reaches 3.
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  perf::record("test:big", kMax);
  perf::record("test:big", 1);
  perf::record("test:big", kMax);

  const auto snap = perf::snapshot();
  // 5 + 7 gives a total of 12 over 2 samples.
  EXPECT_EQ(find(snap, "test:a"), (perf::StageSample{"test:a", 2, 12}));
  EXPECT_EQ(find(snap, "test:big"), (perf::StageSample{"test:big", 3, kMax}));

  // Stage names compare by text, not by address.
  const std::string copy = "test:a";
  perf::record(std::string_view("test:a"), 1);
  EXPECT_EQ(find(perf::snapshot(), copy)->count, 3u);
}

TEST_F(PerfTest, SnapshotOrdersByTotalOnly) {
  // many_small has the largest count but the smallest total, and the names sort alphabetically
  // opposite to the expected order, so only a descending sort by total gives one_big, middle,
  // many_small.
  for (int i = 0; i < 10; ++i) perf::record("aaa:many_small", 1);  // total 10, count 10
  perf::record("zzz:one_big", 100);
  perf::record("mmm:middle", 50);
  const auto snap = perf::snapshot();
  ASSERT_EQ(snap.size(), 3u);
  EXPECT_EQ(snap[0].stage, "zzz:one_big");
  EXPECT_EQ(snap[1].stage, "mmm:middle");
  EXPECT_EQ(snap[2].stage, "aaa:many_small");
}

TEST_F(PerfTest, ResetEmptiesAndStagesStartAgain) {
  perf::record("test:r", 9);
  perf::reset();
  EXPECT_TRUE(perf::snapshot().empty());
  perf::record("test:r", 4);
  // After reset the same name starts fresh, with count 1 and total 4; the earlier 9 is gone.
  EXPECT_EQ(find(perf::snapshot(), "test:r"), (perf::StageSample{"test:r", 1, 4}));
}

TEST_F(PerfTest, TimerRecordsOnlyWhenSwitchedOnAtStart) {
  {
    perf::StageTimer t("test:off");
    perf::ENABLED = true;  // switched on mid-stage: nothing was measured
  }
  EXPECT_FALSE(find(perf::snapshot(), "test:off"));

  {
    perf::StageTimer t("test:on");
    perf::ENABLED = false;  // switched off mid-stage: the sample still counts
  }
  EXPECT_EQ(find(perf::snapshot(), "test:on")->count, 1u);

  perf::ENABLED = true;
  {
    perf::StageTimer t("test:stop");
    t.stop();
    t.stop();  // one sample only
  }
  EXPECT_EQ(find(perf::snapshot(), "test:stop")->count, 1u);
}

TEST_F(PerfTest, TailReadRecordsItsThreeStages) {
  qz_test::TempDir tmp;
  qz_test::put(tmp / "log", "abc\n");
  qz_core::FsStorage fs;

  // ENABLED is still false from SetUp, so this read must leave the table empty.
  ASSERT_TRUE(fs.read_bytes_tail(tmp / "log", 2));
  EXPECT_TRUE(perf::snapshot().empty());  // off: nothing recorded

  perf::ENABLED = true;
  ASSERT_TRUE(fs.read_bytes_tail(tmp / "log", 2));
  // The second read asks for more bytes than the 4-byte file holds. Each read records open,
  // metadata and read once, giving count 2 per stage and no other stage.
  ASSERT_TRUE(fs.read_bytes_tail(tmp / "log", 100));
  const auto snap = perf::snapshot();
  for (const char* stage : {"emit:tip_refresh.open", "emit:tip_refresh.metadata", "emit:tip_refresh.read"}) {
    auto s = find(snap, stage);
    ASSERT_TRUE(s) << stage;
    EXPECT_EQ(s->count, 2u) << stage;
  }
  EXPECT_EQ(snap.size(), 3u);
}
