// Files the engine owns, with something else planted where they belong: a
// read neither blocks on a FIFO nor takes in a device or an oversized file,
// and a write never goes through a link or into a special file.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "fs_test_util.hpp"
#include "owned_files.hpp"
#include "qz_core/fs_storage.hpp"

namespace {

using qz_core::IoErrorKind;
using qz_core::owned_files::FinalLink;
using qz_core::owned_files::read_regular;
using qz_core::owned_files::replace_file;
using qz_test::bv;
using qz_test::dead_pid;
using qz_test::get;
using qz_test::mode_of;
using qz_test::put;
using qz_test::TempDir;

unsigned lmode_of(const std::string& path) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode;
}

TEST(OwnedFiles, ReadsTakeRegularFilesWithinTheirBoundOnly) {
  TempDir dir;
  put(dir / "file", "0123456789");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  std::filesystem::create_directory(dir / "folder");
  std::filesystem::create_symlink(dir / "file", dir / "link");
  std::filesystem::create_symlink(dir / "fifo", dir / "link-to-fifo");

  const struct {
    std::string path;
    std::uint64_t max;
    FinalLink link;
    const char* want;  // the content, or the error text
  } cases[] = {
      {dir / "file", 10, FinalLink::Follow, "0123456789"},
      {dir / "file", 9, FinalLink::Follow, "larger than 9 bytes: "},
      {dir / "link", 10, FinalLink::Follow, "0123456789"},
      {dir / "link", 10, FinalLink::Refuse, "(os error 40)"},
      // Opening a FIFO for reading would wait for a writer.
      {dir / "fifo", 10, FinalLink::Follow, "not a regular file: "},
      {dir / "link-to-fifo", 10, FinalLink::Follow, "not a regular file: "},
      {"/dev/zero", 1 << 20, FinalLink::Follow, "not a regular file: "},
      {dir / "folder", 10, FinalLink::Follow, "(os error 21)"},
      {dir / "missing", 10, FinalLink::Follow, "(os error 2)"},
  };
  for (const auto& c : cases) {
    auto r = read_regular(c.path, c.max, c.link);
    if (r) {
      EXPECT_EQ(qz_test::str(*r), c.want) << c.path;
    } else {
      EXPECT_NE(r.error().text().find(c.want), std::string::npos) << c.path << ": " << r.error().text();
    }
  }
  // The storage reads the same way: a planted FIFO does not stall it.
  qz_core::FsStorage fs;
  EXPECT_FALSE(fs.read_bytes(dir / "fifo"));
  EXPECT_FALSE(fs.read_bytes_no_follow(dir / "link"));
}

TEST(OwnedFiles, ReplacingNeverWritesThroughWhatStandsAtTheTarget) {
  TempDir dir;
  TempDir outside;
  const std::string victim = outside / "victim";
  put(victim, "untouched");
  std::filesystem::create_symlink(victim, dir / "to-file");
  std::filesystem::create_symlink(outside / "created-through-the-link", dir / "dangling");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  for (const char* name : {"to-file", "dangling", "fifo"}) {
    ASSERT_TRUE(replace_file(dir / name, bv("new"), 0600)) << name;
    EXPECT_TRUE(S_ISREG(lmode_of(dir / name))) << name;
    EXPECT_EQ(get(dir / name), "new") << name;
  }
  EXPECT_EQ(get(victim), "untouched");
  EXPECT_FALSE(std::filesystem::exists(outside / "created-through-the-link"));

  // Keys and kits written by the storage are replaced the same way.
  qz_core::FsStorage fs;
  std::filesystem::create_symlink(outside / "kit-through-the-link", dir / "g.ryx.mykit");
  ASSERT_TRUE(fs.write_bytes(dir / "g.ryx.mykit", bv("kit"), qz_core::FileMode::Secret));
  EXPECT_EQ(get(dir / "g.ryx.mykit"), "kit");
  EXPECT_FALSE(std::filesystem::exists(outside / "kit-through-the-link"));

  // A failed replacement (the target is a folder) leaves nothing behind.
  std::filesystem::create_directory(dir / "folder");
  EXPECT_FALSE(replace_file(dir / "folder", bv("x"), 0600));
  EXPECT_TRUE(std::filesystem::is_directory(dir / "folder"));
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
    EXPECT_EQ(e.path().filename().string().find(".tmp."), std::string::npos) << e.path();
  }
}

TEST(OwnedFiles, ModesDoNotDependOnTheUmask) {
  for (const mode_t mask : {mode_t{0}, mode_t{077}}) {
    qz_test::ScopedUmask umask(mask);
    TempDir dir;
    ASSERT_TRUE(replace_file(dir / "secret", bv("s"), 0600));
    ASSERT_TRUE(replace_file(dir / "package", bv("p"), 0644));
    EXPECT_EQ(mode_of(dir / "secret"), 0600u) << mask;
    EXPECT_EQ(mode_of(dir / "package"), 0644u) << mask;

    ASSERT_TRUE(qz_core::owned_files::create_dirs(dir / "a/b", 0755, true));
    ASSERT_TRUE(qz_core::owned_files::create_dirs(dir / "k/l", 0700, true));
    EXPECT_EQ(mode_of(dir / "a"), 0755u) << mask;
    EXPECT_EQ(mode_of(dir / "a/b"), 0755u) << mask;
    EXPECT_EQ(mode_of(dir / "k/l"), 0700u) << mask;
    // A folder that exists keeps its mode.
    std::filesystem::create_directory(dir / "mine");
    ::chmod((dir / "mine").c_str(), 0750);
    ASSERT_TRUE(qz_core::owned_files::create_dirs(dir / "mine", 0700, true));
    EXPECT_EQ(mode_of(dir / "mine"), 0750u);
  }
}

TEST(OwnedFiles, CompareAndSwapDoesNotReadThroughALink) {
  TempDir dir;
  TempDir outside;
  put(outside / "state", "v1");
  std::filesystem::create_symlink(outside / "state", dir / "g.ryx.state");
  qz_core::FsStorage fs;
  bool called = false;
  auto r = fs.cas_update(dir / "g.ryx.state", [&](std::optional<qz_core::ByteView>) -> qz_core::IoResult<qz_core::ByteView> {
    called = true;
    return bv("v2");
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().os_code, ELOOP);
  EXPECT_FALSE(called);
  EXPECT_EQ(get(outside / "state"), "v1");
  // Neither is a FIFO read.
  ASSERT_EQ(::mkfifo((dir / "h.ryx.state").c_str(), 0600), 0);
  auto fifo = fs.cas_write(dir / "h.ryx.state", std::nullopt, bv("v1"), qz_core::FileMode::Secret);
  ASSERT_FALSE(fifo);
  EXPECT_EQ(fifo.error().kind, IoErrorKind::InvalidInput);
}

}  // namespace

namespace {

std::vector<std::string> names_in(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// The id of a process that has ended and been reaped.
}  // namespace

TEST(OwnedFiles, AStagedFileTakesItsNameOnlyWhenCommitted) {
  TempDir dir;
  put(dir / "target", "old");
  {
    auto staged = qz_core::owned_files::stage_file(dir / "target", bv("new"), 0600);
    ASSERT_TRUE(staged);
    EXPECT_EQ(get(staged->temp_path()), "new");
    EXPECT_EQ(get(dir / "target"), "old");
  }
  // Dropped uncommitted: the target as it was, no temporary file.
  EXPECT_EQ(get(dir / "target"), "old");
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"target"});

  auto staged = qz_core::owned_files::stage_file(dir / "target", bv("new"), 0644);
  ASSERT_TRUE(staged);
  ASSERT_TRUE(staged->commit());
  EXPECT_EQ(get(dir / "target"), "new");
  EXPECT_EQ(mode_of(dir / "target") & 0777, 0644u);
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"target"});
}

TEST(OwnedFiles, OnlyRegularTemporaryFilesOfDeadWritersAreRemoved) {
  TempDir dir;
  const std::string dead = std::to_string(dead_pid());
  put(dir / (".t.tmp." + dead), "key");
  put(dir / (".t.tmp." + dead + ".00112233445566ff"), "key");
  // Not ours to remove: a folder, a link (nor what it names), a name with
  // an upper-case or short tail, the parent's process (alive), ours.
  std::filesystem::create_directory(dir / (".t.tmp." + dead + ".0011223344556677"));
  put(dir / "elsewhere", "kept");
  std::filesystem::create_symlink(dir / "elsewhere", dir / (".t.tmp." + dead + ".8899aabbccddeeff"));
  put(dir / (".t.tmp." + dead + ".00112233445566FF"), "key");
  put(dir / (".t.tmp." + dead + ".0011"), "key");
  put(dir / (".t.tmp." + std::to_string(::getppid())), "key");
  put(dir / (".t.tmp." + std::to_string(::getpid())), "key");
  const std::vector<std::string> before = names_in(dir.path());

  qz_core::owned_files::remove_dead_temps(dir.path(), [](std::string_view name) { return name == "other"; });
  EXPECT_EQ(names_in(dir.path()), before);
  qz_core::owned_files::remove_dead_temps(dir.path(), [](std::string_view name) { return name == "t"; });
  std::vector<std::string> want;
  for (const std::string& n : before) {
    if (n != ".t.tmp." + dead && n != ".t.tmp." + dead + ".00112233445566ff") want.push_back(n);
  }
  EXPECT_EQ(names_in(dir.path()), want);
  EXPECT_EQ(get(dir / "elsewhere"), "kept");
}

TEST(OwnedFiles, AListedEntryOfAnotherUserIsPassedOverWhereOthersCanWrite) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make another user's file";
  constexpr uid_t kOther = 65534;
  for (const unsigned mode : {0700u, 01777u}) {
    TempDir dir;
    ASSERT_EQ(::chmod(dir.path().c_str(), mode), 0);
    put(dir / "mine.ndjson", "x\n");
    put(dir / "theirs.ndjson", "x\n");
    ASSERT_EQ(::chown((dir / "theirs.ndjson").c_str(), kOther, kOther), 0);
    std::filesystem::create_symlink(dir / "mine.ndjson", dir / "link.ndjson");
    const bool shared = mode == 01777u;
    using qz_core::owned_files::Entry;
    using qz_core::owned_files::listed_entry_usable;
    EXPECT_TRUE(listed_entry_usable(dir / "mine.ndjson", Entry::Log));
    // Where only this user writes, nobody else could have put it there.
    EXPECT_EQ(listed_entry_usable(dir / "theirs.ndjson", Entry::Log), !shared) << std::oct << mode;
    EXPECT_EQ(listed_entry_usable(dir / "link.ndjson", Entry::Log), !shared) << std::oct << mode;
    EXPECT_FALSE(listed_entry_usable(dir / "missing.ndjson", Entry::Log));
  }
}

TEST(OwnedFiles, ADeadWritersTemporaryFileOfAnotherUserStaysWhereOthersCanWrite) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make another user's file";
  const std::string dead = std::to_string(dead_pid());
  for (const unsigned mode : {0700u, 01777u}) {
    TempDir dir;
    ASSERT_EQ(::chmod(dir.path().c_str(), mode), 0);
    put(dir / (".t.tmp." + dead), "mine");
    put(dir / (".t.tmp." + dead + ".00112233445566ff"), "theirs");
    ASSERT_EQ(::chown((dir / (".t.tmp." + dead + ".00112233445566ff")).c_str(), 65534, 65534), 0);
    qz_core::owned_files::remove_dead_temps(dir.path(), [](std::string_view name) { return name == "t"; });
    // Only a file of this user's can be one it left; where only this user
    // writes, nobody else could have made one.
    const std::vector<std::string> want =
        mode == 01777u ? std::vector<std::string>{".t.tmp." + dead + ".00112233445566ff"} : std::vector<std::string>{};
    EXPECT_EQ(qz_test::names_in(dir.path()), want) << std::oct << mode;
  }
}

// A log or lock of another member of a group is taken in the group's folder
// only when the folder grants no write to all users and the file has the
// folder's group and grants no write to all users either; any other file
// of another user is refused by name and passed over when found by
// listing, and so is each of those where one of the conditions fails.
TEST(OwnedFiles, AGroupSharesItsLogsAndLocksOnlyUnderItsFolderRules) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make another user's file";
  using qz_core::owned_files::Entry;
  constexpr uid_t kMember = 4322;
  constexpr gid_t kTeam = 4400;
  constexpr gid_t kOtherGroup = 4401;
  const struct {
    const char* name;
    unsigned folder_mode;
    gid_t file_group;
    unsigned file_mode;
    bool taken;
  } cases[] = {
      {"the group's log in the group's folder", 01770, kTeam, 0660, true},
      {"setgid folder", 03770, kTeam, 0640, true},
      {"a folder all users can write", 01777, kTeam, 0660, false},
      {"a file of another group", 01770, kOtherGroup, 0660, false},
      {"a file all users can write", 01770, kTeam, 0662, false},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const std::string folder = dir / "team";
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    ASSERT_EQ(::chown(folder.c_str(), 0, kTeam), 0);
    ASSERT_EQ(::chmod(folder.c_str(), c.folder_mode), 0);
    const std::string file = folder + "/theirs";
    put(file, "x\n");
    ASSERT_EQ(::chown(file.c_str(), kMember, c.file_group), 0);
    ASSERT_EQ(::chmod(file.c_str(), c.file_mode), 0);
    for (const Entry what : {Entry::Log, Entry::Lock, Entry::File}) {
      const bool taken = c.taken && what != Entry::File;
      const auto checked = qz_core::owned_files::check_entry(file, what);
      EXPECT_EQ(checked.has_value(), taken) << c.name << " as " << static_cast<int>(what);
      if (!checked) {
        EXPECT_TRUE(qz_core::owned_files::is_owner_refusal(checked.error())) << checked.error().message;
      }
      EXPECT_EQ(qz_core::owned_files::listed_entry_usable(file, what), taken)
          << c.name << " as " << static_cast<int>(what);
    }
  }
}
