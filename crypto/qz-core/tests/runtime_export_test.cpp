// Helpers of export and absorb: time texts and backups that never replace
// an earlier backup.
#include <gtest/gtest.h>

#include <regex>

#include "fs_test_util.hpp"
#include "qz_core/runtime_export.hpp"
#include "runtime_export/files.hpp"

namespace qz_core::runtime_export {
namespace {

TEST(RuntimeExportUtil, TimeTextsAndDigests) {
  EXPECT_TRUE(std::regex_match(util::now_iso_millis(), std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}\+00:00)")));
  EXPECT_TRUE(std::regex_match(util::backup_stamp(), std::regex(R"(\d{8}T\d{6}Z)")));
  EXPECT_EQ(hex_lower(std::array<std::uint8_t, 32>{}), std::string(64, '0'));
}

TEST(RuntimeExportFiles, BackupsWithinOneStampAreAllKept) {
  qz_test::TempDir dir;
  const std::string target = dir / "g.ryx.mykit";
  for (std::string_view content : {"one", "two", "three"}) {
    ASSERT_TRUE(files::write_file(target, ByteView(reinterpret_cast<const std::uint8_t*>(content.data()), content.size()),
                                  FileMode::Secret));
    ASSERT_TRUE(files::move_aside(target, "20260314T091502Z"));
  }
  auto names = files::regular_files_sorted(dir.path());
  ASSERT_TRUE(names);
  EXPECT_EQ(*names, (std::vector<std::string>{"g.ryx.mykit.previous.20260314T091502Z",
                                              "g.ryx.mykit.previous.20260314T091502Z.1",
                                              "g.ryx.mykit.previous.20260314T091502Z.2"}));
  EXPECT_EQ(*files::read_file(dir / "g.ryx.mykit.previous.20260314T091502Z"), (Bytes{'o', 'n', 'e'}));
  EXPECT_FALSE(files::move_aside(dir / "missing", "x"));
}

}  // namespace
}  // namespace qz_core::runtime_export
