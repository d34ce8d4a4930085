#include "qz_core/log_rotation.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>

#include "fs_test_util.hpp"
#include "qz_core/fs_storage.hpp"
#include "qz_core/log_level.hpp"
#include "qz_core/yaml_value.hpp"

using qz_core::FsStorage;
using qz_core::log_rotation::RotationConfig;
using qz_test::get;
using qz_test::put;
using qz_test::TempDir;

namespace {

std::vector<qz_core::yaml::Value> handlers_of(std::string_view yaml) {
  auto v = qz_core::yaml::parse(yaml);
  if (!v) throw std::runtime_error(v.error().message());
  if (v->is_null()) return {};
  return *v->as_sequence();
}

// Every file of a directory by name with its content.
std::map<std::string, std::string> files_in(const std::string& dir) {
  std::map<std::string, std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) out[e.path().filename().string()] = get(e.path().string());
  return out;
}

}  // namespace

TEST(Rotation, ConfigTable) {
  const struct {
    const char* yaml;
    RotationConfig want;
  } cases[] = {
      {"", {false, 5}},
      {"[{kind: stdout}]", {false, 5}},
      {"[{kind: file, rotate_on_init: true, backup_count: 3}]", {true, 3}},
      {"[{kind: file.rotating, rotate_on_init: true}]", {true, 5}},
      {"[{kind: file, backup_count: 0}]", {false, 0}},
      // Other YAML types keep the defaults.
      {"[{kind: file, rotate_on_init: 'true', backup_count: '3'}]", {false, 5}},
      {"[{kind: file, rotate_on_init: 1, backup_count: -1}]", {false, 5}},
      {"[{kind: file, rotate_on_init: yes, backup_count: 2.5}]", {false, 5}},
      // A tag counts as the value it tags.
      {"[{kind: file, rotate_on_init: !flag true, backup_count: !n 4}]", {true, 4}},
      // The first file entry decides; other entries are passed over.
      {"[plain, {kind: stdout, rotate_on_init: true}, {kind: file, backup_count: 2}, {kind: file, rotate_on_init: true}]",
       {false, 2}},
      {"[{kind: File, rotate_on_init: true}]", {false, 5}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(qz_core::log_rotation::read_rotation_config(handlers_of(c.yaml)), c.want) << c.yaml;
  }
}

TEST(Rotation, BackupSuffix) {
  EXPECT_EQ(qz_core::log_rotation::path_with_backup_suffix("logs/qz.ndjson", 1), "logs/qz.ndjson.1");
  EXPECT_EQ(qz_core::log_rotation::path_with_backup_suffix("qz.ndjson", 12), "qz.ndjson.12");
}

TEST(Rotation, BackupsShiftTable) {
  using Files = std::map<std::string, std::string>;
  const struct {
    const char* label;
    std::uint64_t count;
    Files before;
    Files after;
  } cases[] = {
      {"full set", 3,
       {{"qz.ndjson", "L"}, {"qz.ndjson.1", "B1"}, {"qz.ndjson.2", "B2"}, {"qz.ndjson.3", "B3"}},
       {{"qz.ndjson.1", "L"}, {"qz.ndjson.2", "B1"}, {"qz.ndjson.3", "B2"}}},
      {"gap", 3, {{"qz.ndjson", "L"}, {"qz.ndjson.2", "B2"}}, {{"qz.ndjson.1", "L"}, {"qz.ndjson.3", "B2"}}},
      {"count 0 acts as 1", 0, {{"qz.ndjson", "L"}, {"qz.ndjson.1", "B1"}}, {{"qz.ndjson.1", "L"}}},
      {"first rotation", 5, {{"qz.ndjson", "L"}}, {{"qz.ndjson.1", "L"}}},
      {"empty log stays", 3, {{"qz.ndjson", ""}, {"qz.ndjson.1", "B1"}}, {{"qz.ndjson", ""}, {"qz.ndjson.1", "B1"}}},
      {"missing log", 3, {{"qz.ndjson.1", "B1"}}, {{"qz.ndjson.1", "B1"}}},
      {"other files untouched", 2, {{"qz.ndjson", "L"}, {"other.ndjson", "O"}, {"qz.ndjson.9", "B9"}},
       {{"qz.ndjson.1", "L"}, {"other.ndjson", "O"}, {"qz.ndjson.9", "B9"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir dir;
    FsStorage storage;
    for (const auto& [name, content] : c.before) put(dir / name, content);
    (void)qz_core::log_rotation::rotate_log_on_session_start(dir / "qz.ndjson", c.count, storage);
    EXPECT_EQ(files_in(dir.path()), c.after);
  }
}

TEST(Rotation, OncePerProcessWhateverTheSpelling) {
  using qz_core::log_rotation::rotation_first_time_this_process;
  TempDir dir;
  std::filesystem::create_directories(dir / "logs");
  const std::string log = dir / "logs/qz.ndjson";

  EXPECT_TRUE(rotation_first_time_this_process(log));
  EXPECT_FALSE(rotation_first_time_this_process(log));
  // The same file through another path: dot components, a relative path,
  // a symbolic link to its directory. The file need not exist.
  EXPECT_FALSE(rotation_first_time_this_process(dir / "logs/./qz.ndjson"));
  const auto relative = std::filesystem::relative(log, std::filesystem::current_path()).string();
  EXPECT_FALSE(rotation_first_time_this_process(relative));
  std::filesystem::create_directory_symlink(dir / "logs", dir / "link");
  EXPECT_FALSE(rotation_first_time_this_process(dir / "link/qz.ndjson"));

  // Another file of the same directory is a different log.
  EXPECT_TRUE(rotation_first_time_this_process(dir / "logs/other.ndjson"));
}

TEST(Rotation, BareFileNameSharesTheKeyOfItsDotSpelling) {
  using qz_core::log_rotation::rotation_first_time_this_process;
  // A unique name in the current directory; nothing is created.
  const std::string name = "qz-rotation-key-" + std::to_string(::getpid()) + ".ndjson";
  EXPECT_TRUE(rotation_first_time_this_process(name));
  EXPECT_FALSE(rotation_first_time_this_process("./" + name));
}

TEST(LogLevel, ConfiguredLevelNumbers) {
  const struct {
    const char* text;
    std::optional<std::int32_t> want;
  } cases[] = {
      {"debug", 10}, {"INFO", 20}, {"iNfO", 20},       {"warn", 30},         {"Warning", 30},
      {"ERROR", 40}, {"", std::nullopt}, {"trace", std::nullopt}, {" info", std::nullopt}, {"fatal", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(qz_core::configured_level_number(c.text), c.want) << c.text;
}

TEST(LogLevel, ThresholdIsSetOnceWhileItStillHoldsTen) {
  auto& t = qz_core::LOG_LEVEL_THRESHOLD;
  const std::int32_t saved = t.load();
  t.store(10);
  qz_core::set_log_level_threshold_once("");
  qz_core::set_log_level_threshold_once("verbose");
  qz_core::set_log_level_threshold_once("debug");  // maps to 10: still unset
  EXPECT_EQ(t.load(), 10);
  qz_core::set_log_level_threshold_once("InFo");
  EXPECT_EQ(t.load(), 20);
  qz_core::set_log_level_threshold_once("error");  // a later runtime cannot change it
  EXPECT_EQ(t.load(), 20);
  t.store(saved);
}
