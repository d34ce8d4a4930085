/*
 * Tests the log rotation helpers and log level parsing: reading rotation settings from parsed YAML
 * handler entries, naming backups, shifting backups at session start through an FsStorage in a
 * temporary directory, refusing to rotate when a backup slot holds a foreign or non-regular entry,
 * finishing an interrupted rotation, a once-per-process key for each log file, and the one-time
 * level threshold. Each table case gets a fresh TempDir and storage, places its files, calls the
 * rotation and compares the whole directory afterwards. The threshold test writes to a
 * process-wide atomic and puts the old value back at the end.
 */
#include "qz_core/log_rotation.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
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

// Throws on a parse error, so a malformed case fails loudly instead of looking like defaults. The
// empty text parses to null, which gives an empty handler list; that is why the "" case expects
// {false, 5}.
std::vector<qz_core::yaml::Value> handlers_of(std::string_view yaml) {
  auto v = qz_core::yaml::parse(yaml);
  if (!v) throw std::runtime_error(v.error().message());
  if (v->is_null()) return {};
  return *v->as_sequence();
}

// Every file of a directory by name with its content.
std::map<std::string, std::string> files_in(const std::string& dir) {
  std::map<std::string, std::string> out;
  // Keyed by file name in a std::map, so the comparison does not depend on directory order and
  // reports exactly which names differ.
  for (const auto& e : std::filesystem::directory_iterator(dir)) out[e.path().filename().string()] = get(e.path().string());
  return out;
}

}  // namespace

// Each case pairs handler YAML with the expected {rotate_on_init, backup_count}. Only real
// booleans and non-negative integers are taken; quoted text, 1, yes, -1 and 2.5 all keep the
// defaults. The kind match is case-sensitive, so "File" is ignored.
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
    // Streaming the YAML names the failing case in the message.
    EXPECT_EQ(qz_core::log_rotation::read_rotation_config(handlers_of(c.yaml)), c.want) << c.yaml;
  }
}

TEST(Rotation, BackupSuffix) {
  // The number is appended after a dot and the directory part is kept.
  EXPECT_EQ(qz_core::log_rotation::path_with_backup_suffix("logs/qz.ndjson", 1), "logs/qz.ndjson.1");
  EXPECT_EQ(qz_core::log_rotation::path_with_backup_suffix("qz.ndjson", 12), "qz.ndjson.12");
}

// With count 3 and a full set, B3 is dropped, B2 goes to .3, B1 to .2 and L to .1, and the log is
// left empty. A gap is not closed: .2 moves to .3 and no .2 appears. An empty or missing log
// leaves everything as it was, and files past the count, such as .9 with count 2, are never
// touched.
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
       {{"qz.ndjson", ""}, {"qz.ndjson.1", "L"}, {"qz.ndjson.2", "B1"}, {"qz.ndjson.3", "B2"}}},
      {"gap", 3, {{"qz.ndjson", "L"}, {"qz.ndjson.2", "B2"}},
       {{"qz.ndjson", ""}, {"qz.ndjson.1", "L"}, {"qz.ndjson.3", "B2"}}},
      {"count 0 acts as 1", 0, {{"qz.ndjson", "L"}, {"qz.ndjson.1", "B1"}}, {{"qz.ndjson", ""}, {"qz.ndjson.1", "L"}}},
      {"first rotation", 5, {{"qz.ndjson", "L"}}, {{"qz.ndjson", ""}, {"qz.ndjson.1", "L"}}},
      {"empty log stays", 3, {{"qz.ndjson", ""}, {"qz.ndjson.1", "B1"}}, {{"qz.ndjson", ""}, {"qz.ndjson.1", "B1"}}},
      {"missing log", 3, {{"qz.ndjson.1", "B1"}}, {{"qz.ndjson.1", "B1"}}},
      {"other files untouched", 2, {{"qz.ndjson", "L"}, {"other.ndjson", "O"}, {"qz.ndjson.9", "B9"}},
       {{"qz.ndjson", ""}, {"qz.ndjson.1", "L"}, {"other.ndjson", "O"}, {"qz.ndjson.9", "B9"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir dir;
    FsStorage storage;
    for (const auto& [name, content] : c.before) put(dir / name, content);
    const bool moved = qz_core::log_rotation::rotate_log_on_session_start(dir / "qz.ndjson", c.count, storage);
    EXPECT_EQ(files_in(dir.path()), c.after);
    // The return value must be true exactly when the old log content ended up as backup 1.
    EXPECT_EQ(moved, c.after.contains("qz.ndjson.1") && c.after.at("qz.ndjson.1") == "L");
  }
}

TEST(Rotation, TheNewLogGetsTheModeOfALogTheStorageMakes) {
  // The emptied log must get 0666 with the umask removed, as a file the storage creates would: 022
  // gives 0644 and 007 gives 0660.
  for (const mode_t mask : {022u, 007u}) {
    qz_test::ScopedUmask umask(mask);
    TempDir dir;
    FsStorage storage;
    put(dir / "qz.ndjson", "L");
    ASSERT_TRUE(qz_core::log_rotation::rotate_log_on_session_start(dir / "qz.ndjson", 5, storage));
    // std::oct prints the failing mask in octal.
    EXPECT_EQ(qz_test::mode_of(dir / "qz.ndjson"), 0666u & ~mask) << std::oct << mask;
  }
}

namespace {

// Each entry of a directory, not followed if a link: owner, kind and
// content (a link's target).
std::map<std::string, std::string> entries_in(const std::string& dir) {
  std::map<std::string, std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    // lstat records links and FIFOs without following or opening them. get is called only for
    // regular files, because opening a FIFO for reading would block with no writer.
    struct stat st{};
    if (::lstat(e.path().c_str(), &st) != 0) throw std::runtime_error("cannot stat " + e.path().string());
    std::string seen = std::to_string(st.st_uid) + " ";
    if (S_ISLNK(st.st_mode)) {
      seen += "link " + std::filesystem::read_symlink(e.path()).string();
    } else if (S_ISREG(st.st_mode)) {
      seen += "file " + get(e.path().string());
    } else {
      seen += "other";
    }
    out[e.path().filename().string()] = seen;
  }
  return out;
}

}  // namespace

TEST(Rotation, ABackupThisDeviceMayNotUseStopsTheRotationUntouched) {
  // Runs as root, which could rename over anyone's file: the rotation
  // checks owners itself.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make another user's file";
  // A uid other than root, used as the owner of planted files.
  constexpr uid_t kOther = 65534;
  enum class Plant { Theirs, Link, Fifo, Root };
  const struct {
    const char* label;
    mode_t folder;
    const char* name;
    Plant plant;
    bool rotates;
  } cases[] = {
      {"theirs as backup 1", 01777, "qz.ndjson.1", Plant::Theirs, false},
      {"theirs between", 01777, "qz.ndjson.2", Plant::Theirs, false},
      {"theirs as the last backup, which would be removed", 01777, "qz.ndjson.3", Plant::Theirs, false},
      {"a link", 01777, "qz.ndjson.2", Plant::Link, false},
      {"a FIFO", 01777, "qz.ndjson.2", Plant::Fifo, false},
      {"theirs beyond the count is never touched", 01777, "qz.ndjson.4", Plant::Theirs, true},
      {"root's own", 01777, "qz.ndjson.2", Plant::Root, true},
      // Where only this user writes, nobody else could have put it there.
      {"theirs in a folder of this user's alone", 0700, "qz.ndjson.2", Plant::Theirs, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir dir;
    FsStorage storage;
    // 01777 is world-writable with the sticky bit, where another user could have placed the entry.
    // 0700 lets only this user write.
    ASSERT_EQ(::chmod(dir.path().c_str(), c.folder), 0);
    put(dir / "qz.ndjson", "L");
    put(dir / "mine", "M");
    // Backup 1 always exists, so an entry planted at .2 or .3 sits among real backups that would
    // have to shift past it.
    if (std::string_view(c.name) != "qz.ndjson.1") put(dir / "qz.ndjson.1", "B1");
    const std::string planted = dir / c.name;
    switch (c.plant) {
      case Plant::Theirs:
      case Plant::Root:
        put(planted, "P");
        if (c.plant == Plant::Theirs) {
          ASSERT_EQ(::chown(planted.c_str(), kOther, kOther), 0);
        }
        break;
      case Plant::Link: std::filesystem::create_symlink(dir / "mine", planted); break;
      case Plant::Fifo: ASSERT_EQ(::mkfifo(planted.c_str(), 0666), 0); break;
    }
    // Snapshot taken before the call, so a refused rotation can be checked as changing nothing at
    // all.
    const auto before = entries_in(dir.path());
    const bool moved = qz_core::log_rotation::rotate_log_on_session_start(dir / "qz.ndjson", 3, storage);
    EXPECT_EQ(moved, c.rotates);
    const auto after = entries_in(dir.path());
    if (!c.rotates) {
      EXPECT_EQ(after, before);
      continue;
    }
    // Owner 0, a regular file, empty content.
    EXPECT_EQ(after.at("qz.ndjson"), "0 file ");
    EXPECT_EQ(after.at("qz.ndjson.1"), "0 file L");
    EXPECT_EQ(after.at("qz.ndjson.2"), "0 file B1");
    // The planted file moved up with the others, or stayed where the count
    // does not reach.
    const std::string moved_to = std::string_view(c.name) == "qz.ndjson.4" ? "qz.ndjson.4" : "qz.ndjson.3";
    EXPECT_EQ(after.at(moved_to), before.at(c.name));
  }
}

TEST(Rotation, ARotationKilledBeforeItsNewLogOnlyPutsTheNewLogInPlace) {
  // Killed between linking the log as backup 1 and renaming the new log
  // into place: one file under both names, and the killed rotation's
  // temporary file beside them.
  TempDir dir;
  FsStorage storage;
  put(dir / "qz.ndjson", "L");
  // A hard link gives .1 and the log the same inode, both holding L, as the killed rotation would
  // have left them.
  ASSERT_EQ(::link((dir / "qz.ndjson").c_str(), (dir / "qz.ndjson.1").c_str()), 0);
  put(dir / "qz.ndjson.2", "B2");
  // dead_pid supplies a process id with no running process, so the temporary file reads as left
  // behind by a dead rotation.
  const std::string dead_temp = ".qz.ndjson.tmp." + std::to_string(qz_test::dead_pid());
  put(dir / dead_temp, "");

  EXPECT_TRUE(qz_core::log_rotation::rotate_log_on_session_start(dir / "qz.ndjson", 3, storage));
  using Files = std::map<std::string, std::string>;
  // Only the new log is put in place: the temporary file is gone, .1 keeps L and .2 is not
  // shifted.
  EXPECT_EQ(files_in(dir.path()), (Files{{"qz.ndjson", ""}, {"qz.ndjson.1", "L"}, {"qz.ndjson.2", "B2"}}));
  struct stat st{};
  ASSERT_EQ(::stat((dir / "qz.ndjson.1").c_str(), &st), 0);
  // A link count of 1 shows that .1 no longer shares its inode with the log.
  EXPECT_EQ(st.st_nlink, 1u);
}

// The call is true only the first time it sees a given file; later calls naming that same file by
// any spelling must be false.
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
  // Made relative to the current directory, so it resolves to the same file.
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
  // Names match without regard to case: debug 10, info 20, warn and warning 30, error 40.
  // Surrounding spaces are not trimmed, so " info" is rejected, and unknown names give nullopt.
  for (const auto& c : cases) EXPECT_EQ(qz_core::configured_level_number(c.text), c.want) << c.text;
}

TEST(LogLevel, ThresholdIsSetOnceWhileItStillHoldsTen) {
  auto& t = qz_core::LOG_LEVEL_THRESHOLD;
  // The threshold is global to the process, so its value is saved here and restored at the end for
  // the tests that follow.
  const std::int32_t saved = t.load();
  t.store(10);
  qz_core::set_log_level_threshold_once("");
  qz_core::set_log_level_threshold_once("verbose");
  // Empty text, unknown names and a level of 10 all leave the value at 10, so a later call can
  // still set it.
  qz_core::set_log_level_threshold_once("debug");  // maps to 10: still unset
  EXPECT_EQ(t.load(), 10);
  qz_core::set_log_level_threshold_once("InFo");
  EXPECT_EQ(t.load(), 20);
  // Once the value is no longer 10, further calls leave it unchanged.
  qz_core::set_log_level_threshold_once("error");  // a later runtime cannot change it
  EXPECT_EQ(t.load(), 20);
  t.store(saved);
}
