// The chain tips a runtime writes onto: only this device's lines count,
// a tip only moves forward while the log grows, and a log cut in place is
// read again.
#include <gtest/gtest.h>

#include <filesystem>

#include "qz_core/runtime.hpp"
#include "qz_core/runtime/read.hpp"
#include "runtime_test_util.hpp"

namespace {

using qz_core::Json;
using namespace qz_test;

Json emit_line(qz_core::Runtime& rt, std::string_view type, int a) {
  auto line = rt.emit_inner("info", type, obj({{"a", a}}), std::nullopt, std::nullopt, std::nullopt, Json::object());
  EXPECT_TRUE(line && line->has_value());
  return *qz_core::parse_json(**line);
}

std::vector<qz_core::ValidFlags> flags_of(const qz_core::Runtime& rt) {
  auto r = qz_core::read::read_raw_with_validity(qz_core::read::context_of(rt));
  EXPECT_TRUE(r) << r.error().message();
  std::vector<qz_core::ValidFlags> out;
  for (const auto& [entry, flags] : *r) out.push_back(flags);
  return out;
}

std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const std::string& l : lines) out += l + "\n";
  return out;
}

TEST(TipRefresh, ReplayedOldLineDoesNotBecomeTheTip) {
  RuntimeEnv env;
  Ceremony c;
  c.write_config("public_fields: [a, run_id]\ngroups: {}\n");
  auto rt = init(c);
  for (int i = 1; i <= 5; ++i) emit_line(*rt, "t.a", i);
  auto lines = lines_of(get(c.main_log()));
  ASSERT_EQ(lines.size(), 5u);

  // Someone who can write the log appends a copy of line 2, the runtime
  // emits, and the lines in between and the copy are deleted.
  put(c.main_log(), joined(lines) + lines[1] + "\n");
  const Json next = emit_line(*rt, "t.a", 6);
  EXPECT_EQ(next["sequence"], 6);
  EXPECT_EQ(next["prev_hash"], (*qz_core::parse_json(lines[4]))["row_hash"]);
  const auto after = lines_of(get(c.main_log()));
  put(c.main_log(), joined({lines[0], lines[1], after.back()}));

  const auto flags = flags_of(*rt);
  ASSERT_EQ(flags.size(), 3u);
  EXPECT_TRUE(flags[0].all() && flags[1].all());
  EXPECT_FALSE(flags[2].chain);  // the deletion shows
}

TEST(TipRefresh, LogCutInPlaceIsReadAgain) {
  RuntimeEnv env;
  Ceremony c;
  c.write_config("public_fields: [a, run_id]\ngroups: {}\n");
  auto rt = init(c);
  for (int i = 1; i <= 5; ++i) emit_line(*rt, "t.a", i);
  const auto lines = lines_of(get(c.main_log()));
  // The same file, shortened to its first two lines.
  std::filesystem::resize_file(c.main_log(), lines[0].size() + lines[1].size() + 2);
  const Json next = emit_line(*rt, "t.a", 6);
  EXPECT_EQ(next["sequence"], 3);
  for (const auto& f : flags_of(*rt)) EXPECT_TRUE(f.all());
}

TEST(TipRefresh, OnlyThisDevicesLinesSeedItsChains) {
  RuntimeEnv env;
  Ceremony c;
  c.write_config("public_fields: [a, run_id]\ngroups: {}\n");
  Ceremony other(std::array<std::uint8_t, 32>{7});
  {
    auto rt = init(c);
    emit_line(*rt, "t.a", 1);
  }
  const std::string own = get(c.main_log());
  // Another device's line with a higher sequence, before the start...
  auto foreign = *qz_core::parse_json(lines_of(own).back());
  foreign["device_identity"] = other.did();
  foreign["sequence"] = 40;
  foreign["row_hash"] = "sha256:foreign";
  put(c.main_log(), own + foreign.dump() + "\n");
  auto rt = init(c);
  Json next = emit_line(*rt, "t.a", 2);
  EXPECT_EQ(next["sequence"], 2);
  EXPECT_EQ(next["prev_hash"], (*qz_core::parse_json(lines_of(own).back()))["row_hash"]);

  // ...and appended while it runs.
  foreign["sequence"] = 50;
  put(c.main_log(), get(c.main_log()) + foreign.dump() + "\n");
  const std::string before = get(c.main_log());
  next = emit_line(*rt, "t.a", 3);
  EXPECT_EQ(next["sequence"], 3);
  EXPECT_NE(next["prev_hash"], "sha256:foreign");
}

}  // namespace
