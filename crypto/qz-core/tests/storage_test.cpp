/*
 * Tests FsStorage, the file layer under the key and log code: the compare-and-swap write and how
 * it rejects stale snapshots, plain reads, writes, appends, lists and renames, path normalization,
 * the exclusive and shared advisory locks, and how owned files and folders refuse links and get
 * their modes. Locks are exercised across threads, a forked child and two separately spawned
 * processes. For the multi-process cases the binary re-runs itself: a static initializer reads two
 * environment variables, runs the child's work and exits before gtest starts, and the parent
 * gathers exit codes. Each test works inside its own TempDir.
 */
#include "qz_core/fs_storage.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

#include "fs_test_util.hpp"
#include "qz_base/panic.hpp"
#include "storage_paths.hpp"

extern char** environ;

using qz_core::Bytes;
using qz_core::FileMode;
using qz_core::FsStorage;
using qz_core::IoErrorKind;
using qz_core::IoStatus;
using qz_test::kGoFd;
using qz_test::spawn_self;
using qz_test::wait_for_go;
using qz_test::bv;
using qz_test::get;
using qz_test::put;
using qz_test::str;
using qz_test::names_in;
using qz_test::TempDir;

namespace {

// The exact text cas_write reports when the expected bytes differ from the file. Tests compare the
// text itself, and the CAS child uses it to tell a lost race from any other failure, so rewording
// the message in storage breaks both.
constexpr const char* kMismatch = "cas_write: prior snapshot does not match on-disk state";

// ---- child processes -------------------------------------------------------
// The multi-process tests re-run this test binary with QZ_STORAGE_TEST_CHILD
// set; the child does its work before gtest starts and exits with a code the
// parent checks. Both children wait on an inherited pipe (fd kGoFd) so that
// they start together.

constexpr int kChildCasWon = 0;
// Kept apart from 1 (any other failure), 2 (unknown mode) and the -1 that exit_code gives for a
// signalled child, so a lost race cannot be mistaken for a crash.
constexpr int kChildCasMismatch = 10;

// Each of 1000 rounds reads the counter, parses it and writes n+1 inside the exclusive lock on
// counter.lock. With two such children the file reaches 2000 only if no read-modify-write pair
// interleaves. The first failed lock or write ends the loop with exit code 1.
int child_counter(const std::string& dir) {
  FsStorage fs;
  // Waiting before the loop makes both children contend from their first round instead of one
  // finishing alone.
  wait_for_go();
  for (int i = 0; i < 1000; ++i) {
    auto r = fs.with_advisory_lock(dir + "/counter.lock", [&]() -> IoStatus {
      auto cur = fs.read_bytes(dir + "/counter");
      if (!cur) return std::unexpected(cur.error());
      const long n = std::stol(str(*cur));
      return fs.write_bytes(dir + "/counter", bv(std::to_string(n + 1)));
    });
    if (!r) return 1;
  }
  return 0;
}

// Both children expect "v0". The first cas_write to take the lock replaces it, and the second then
// finds other bytes and gets the mismatch error.
int child_cas(const std::string& dir) {
  FsStorage fs;
  wait_for_go();
  // The pid in the new content makes the winner's bytes differ per child; the parent checks only
  // the "child-" prefix.
  auto r = fs.cas_write(dir + "/g.ryx.state", bv("v0"), bv("child-" + std::to_string(::getpid())));
  if (r) return kChildCasWon;
  if (r.error().kind == IoErrorKind::AlreadyExists && r.error().text() == kMismatch) return kChildCasMismatch;
  return 1;
}

// Runs during static initialization, before main and gtest. When either variable is missing it
// yields false and the normal test run goes on; otherwise _exit ends the child without running
// gtest or static destructors.
const bool child_mode_ran = [] {
  const char* mode = std::getenv("QZ_STORAGE_TEST_CHILD");
  const char* dir = std::getenv("QZ_STORAGE_TEST_DIR");
  if (mode == nullptr || dir == nullptr) return false;
  const std::string m(mode);
  // Stays 2 when the mode names neither child.
  int code = 2;
  if (m == "counter") code = child_counter(dir);
  if (m == "cas") code = child_cas(dir);
  ::_exit(code);
}();

// Spawns this binary (not a fork of the parent) in the given child mode.
pid_t spawn_child(const std::string& mode, const std::string& dir, int go_read_fd) {
  return spawn_self({"QZ_STORAGE_TEST_CHILD=" + mode, "QZ_STORAGE_TEST_DIR=" + dir}, go_read_fd);
}

// Retries waitpid after EINTR. A child killed by a signal gives -1, which matches no code a child
// returns.
int exit_code(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Runs two children of `mode` released together; returns their exit codes.
std::vector<int> run_two_children(const std::string& mode, const std::string& dir) {
  int go[2];
  // If the pipe cannot be made the vector is empty, and every caller's comparison against two
  // codes fails.
  if (::pipe2(go, O_CLOEXEC) != 0) return {};
  // Both children get the same read end, so closing the parent's copies below gives them EOF at
  // once.
  const pid_t a = spawn_child(mode, dir, go[0]);
  const pid_t b = spawn_child(mode, dir, go[0]);
  ::close(go[0]);
  ::close(go[1]);  // EOF releases both children
  std::vector<int> codes;
  // A failed spawn adds no code, so the vector comes out shorter and the caller's expectation
  // fails.
  if (a > 0) codes.push_back(exit_code(a));
  if (b > 0) codes.push_back(exit_code(b));
  return codes;
}

// ---- helpers ---------------------------------------------------------------

bool has_tmp_file(const std::string& dir) {
  // Temporary files carry ".tmp." in their names, as in ".g.state.tmp.<pid>" in the symlink test,
  // so any such name means one was left behind.
  const auto names = names_in(dir);
  return std::any_of(names.begin(), names.end(),
                     [](const std::string& n) { return n.find(".tmp.") != std::string::npos; });
}

}  // namespace

// ---- cas_write -------------------------------------------------------------

TEST(FsStorageCas, CompareTable) {
  // A null on_disk means no file is made. A null expected means cas_write is told the file must be
  // absent, which the table keeps apart from an empty file.
  struct Case {
    const char* label;
    std::optional<std::string> on_disk;
    std::optional<std::string> expected;
    bool succeeds;
  };
  // The comparison is of whole contents: disk "abc" with expected "ab" fails, as does an empty
  // file when nothing is expected or an absent file when "" is expected.
  const Case cases[] = {
      {"absent file, nothing expected", std::nullopt, std::nullopt, true},
      {"existing file, nothing expected", "abc", std::nullopt, false},
      {"empty existing file, nothing expected", "", std::nullopt, false},
      {"matching expected bytes", "abc", "abc", true},
      {"matching empty file", "", "", true},
      {"same length, other bytes", "abc", "abd", false},
      {"prefix of the content", "abc", "ab", false},
      {"absent file, bytes expected", std::nullopt, "abc", false},
      {"absent file, empty bytes expected", std::nullopt, "", false},
  };
  TempDir tmp;
  FsStorage fs;
  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // One directory per case keeps the names_in check to that case's files.
    const std::string dir = tmp / ("case" + std::to_string(i++));
    std::filesystem::create_directory(dir);
    const std::string target = dir + "/g.ryx.state";
    if (c.on_disk) put(target, *c.on_disk);

    std::optional<qz_core::ByteView> expected;
    if (c.expected) expected = bv(*c.expected);
    // No mode is passed, so the default file mode applies.
    auto r = fs.cas_write(target, expected, bv("new"));

    if (c.succeeds) {
      ASSERT_TRUE(r.has_value()) << r.error().text();
      EXPECT_EQ(get(target), "new");
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().kind, IoErrorKind::AlreadyExists);
      EXPECT_EQ(r.error().text(), kMismatch);
      // On refusal the file is left exactly as it was, or still absent.
      if (c.on_disk) {
        EXPECT_EQ(get(target), *c.on_disk);
      } else {
        EXPECT_FALSE(std::filesystem::exists(target));
      }
    }
    // The lock file stays beside the target; no temporary file remains.
    std::vector<std::string> want = {"g.ryx.state.lock"};
    // The lock file stays even after a refusal. The target is listed only if it existed or got
    // written, and it comes first to match the order names_in gives.
    if (c.succeeds || c.on_disk) want.insert(want.begin(), "g.ryx.state");
    EXPECT_EQ(names_in(dir), want);
  }
}

// The third write expects "one" while the file holds "two", so it is refused and the content stays
// "two".
TEST(FsStorageCas, CreatesMissingDirectoriesAndChainsWrites) {
  TempDir tmp;
  FsStorage fs;
  const std::string target = tmp / "keys/sub/g.ryx.state";
  ASSERT_TRUE(fs.cas_write(target, std::nullopt, bv("one")));
  ASSERT_TRUE(fs.cas_write(target, bv("one"), bv("two")));
  auto stale = fs.cas_write(target, bv("one"), bv("three"));
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().text(), kMismatch);
  EXPECT_EQ(get(target), "two");
  EXPECT_EQ(names_in(tmp / "keys/sub"), (std::vector<std::string>{"g.ryx.state", "g.ryx.state.lock"}));
}

// A bare name splits to an empty parent, as in the NormalizeAndSplit table, and must resolve
// against the current directory.
TEST(FsStorageCas, BareNameUsesCurrentDirectory) {
  TempDir tmp;
  const auto old_cwd = std::filesystem::current_path();
  std::filesystem::current_path(tmp.path());
  FsStorage fs;
  auto r = fs.cas_write("state.bin", std::nullopt, bv("x"));
  // The directory is restored before any ASSERT, which would return early and leave the process
  // inside a directory the test is about to remove.
  std::filesystem::current_path(old_cwd);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(names_in(tmp.path()), (std::vector<std::string>{"state.bin", "state.bin.lock"}));
}

TEST(FsStorageCas, TempFileSymlinkIsNeverOpened) {
  // A symbolic link planted at the temporary name must not redirect the
  // write: the temporary file is made fresh under another name, and what
  // was planted is left as it is.
  TempDir tmp;
  FsStorage fs;
  const std::string victim = tmp / "victim";
  put(victim, "precious");
  const std::string dir = tmp / "keys";
  std::filesystem::create_directory(dir);
  // The name storage would pick for this process's temporary file: a dot, the target's name,
  // ".tmp." and the pid.
  const std::string tmp_name = dir + "/.g.state.tmp." + std::to_string(::getpid());
  std::filesystem::create_symlink(victim, tmp_name);

  ASSERT_TRUE(fs.cas_write(dir + "/g.state", std::nullopt, bv("secret"), FileMode::Secret));
  EXPECT_EQ(get(dir + "/g.state"), "secret");
  EXPECT_EQ(get(victim), "precious");
  EXPECT_TRUE(std::filesystem::is_symlink(tmp_name));
  // The planted link is still listed, since the write went through another temporary name.
  EXPECT_EQ(names_in(dir), (std::vector<std::string>{".g.state.tmp." + std::to_string(::getpid()), "g.state",
                                                     "g.state.lock"}));
}

// ---- plain file operations -------------------------------------------------

TEST(FsStorageFiles, ReadBytesTailTable) {
  TempDir tmp;
  FsStorage fs;
  const std::string path = tmp / "log";
  put(path, "0123456789");
  // Tail sizes at and past the edges: 9 gives the last nine bytes, "123456789", while 10 and 1000
  // both give the whole file.
  const struct {
    std::uint64_t n;
    const char* want;
  } cases[] = {{0, ""}, {1, "9"}, {3, "789"}, {9, "123456789"}, {10, "0123456789"}, {1000, "0123456789"}};
  for (const auto& c : cases) {
    auto r = fs.read_bytes_tail(path, c.n);
    ASSERT_TRUE(r) << c.n;
    EXPECT_EQ(str(*r), c.want) << c.n;
  }
  auto missing = fs.read_bytes_tail(tmp / "absent", 10);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, IoErrorKind::NotFound);
}

TEST(FsStorageFiles, ExistsAndList) {
  TempDir tmp;
  FsStorage fs;
  put(tmp / "file", "x");
  std::filesystem::create_directory(tmp / "empty");
  EXPECT_TRUE(fs.exists(tmp / "file"));
  EXPECT_TRUE(fs.exists(tmp / "empty"));
  // A path below a regular file counts as absent, not as an error.
  EXPECT_FALSE(fs.exists(tmp / "file/below"));
  EXPECT_FALSE(fs.exists(tmp / "absent"));

  auto empty = fs.list(tmp / "empty");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());

  auto missing = fs.list(tmp / "absent");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, IoErrorKind::NotFound);
  // Listing a regular file fails, just like listing a missing directory.
  EXPECT_FALSE(fs.list(tmp / "file"));

  auto all = fs.list(tmp.path());
  ASSERT_TRUE(all);
  // Sorted because the test does not depend on the order list returns; entries come back as full
  // paths.
  std::sort(all->begin(), all->end());
  EXPECT_EQ(*all, (std::vector<std::string>{tmp / "empty", tmp / "file"}));
  // A trailing separator on the directory is not doubled.
  auto slash = fs.list(tmp.path() + "/empty/");
  // A trailing slash on an empty directory still lists without error.
  ASSERT_TRUE(slash);
  put(tmp / "empty/a", "");
  slash = fs.list(tmp.path() + "/empty/");
  ASSERT_TRUE(slash);
  // The entry is joined with one slash, not two.
  EXPECT_EQ(*slash, (std::vector<std::string>{tmp.path() + "/empty/a"}));
}

TEST(FsStorageFiles, WriteAppendRenameRemove) {
  TempDir tmp;
  FsStorage fs;
  ASSERT_TRUE(fs.write_bytes(tmp / "a/b/c.txt", bv("hello")));
  EXPECT_TRUE(std::filesystem::is_directory(tmp / "a/b"));
  EXPECT_EQ(get(tmp / "a/b/c.txt"), "hello");
  ASSERT_TRUE(fs.write_bytes(tmp / "a/b/c.txt", bv("hi")));  // truncates
  EXPECT_EQ(str(*fs.read_bytes(tmp / "a/b/c.txt")), "hi");

  ASSERT_TRUE(fs.append_bytes(tmp / "x/y/log", bv("1\n")));
  ASSERT_TRUE(fs.append_bytes(tmp / "x/y/log", bv("2\n")));
  EXPECT_EQ(get(tmp / "x/y/log"), "1\n2\n");

  // Rename replaces an existing target; afterwards the source is gone.
  ASSERT_TRUE(fs.rename(tmp / "x/y/log", tmp / "a/b/c.txt"));
  EXPECT_EQ(get(tmp / "a/b/c.txt"), "1\n2\n");
  EXPECT_FALSE(fs.exists(tmp / "x/y/log"));
  ASSERT_TRUE(fs.remove(tmp / "a/b/c.txt"));
  EXPECT_FALSE(fs.exists(tmp / "a/b/c.txt"));

  // Removing an already removed file reports NotFound instead of succeeding.
  auto gone = fs.remove(tmp / "a/b/c.txt");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().kind, IoErrorKind::NotFound);
  EXPECT_EQ(fs.read_bytes(tmp / "absent").error().kind, IoErrorKind::NotFound);
}

TEST(FsStorageFiles, CreateDirAll) {
  TempDir tmp;
  FsStorage fs;
  // Doubled slashes, "." and a trailing slash are all taken in stride.
  ASSERT_TRUE(fs.create_dir_all(tmp / "p/q//./r/"));
  EXPECT_TRUE(std::filesystem::is_directory(tmp / "p/q/r"));
  EXPECT_TRUE(fs.create_dir_all(tmp / "p/q/r"));  // existing is fine
  put(tmp / "file", "x");
  // A regular file where a directory should be fails, whether it is the last component or a middle
  // one, and a write below it fails too.
  EXPECT_FALSE(fs.create_dir_all(tmp / "file"));
  EXPECT_FALSE(fs.create_dir_all(tmp / "file/sub"));
  EXPECT_FALSE(fs.write_bytes(tmp / "file/sub/x", bv("x")));
}

TEST(FsStorageFiles, ModesFollowUmaskAndSecretIs0600) {
  // With umask 022, normal files come out 0644 and folders 0755; secret files are forced to 0600
  // whatever the umask allows.
  qz_test::ScopedUmask um(022);
  TempDir tmp;
  FsStorage fs;
  ASSERT_TRUE(fs.write_bytes(tmp / "d/normal", bv("n")));
  EXPECT_EQ(qz_test::mode_of(tmp / "d/normal"), 0644u);
  EXPECT_EQ(qz_test::mode_of(tmp / "d"), 0755u);

  ASSERT_TRUE(fs.write_bytes(tmp / "d/secret", bv("s"), FileMode::Secret));
  EXPECT_EQ(qz_test::mode_of(tmp / "d/secret"), 0600u);
  // A secret written over an existing wider file narrows it.
  ASSERT_TRUE(fs.write_bytes(tmp / "d/normal", bv("now secret"), FileMode::Secret));
  EXPECT_EQ(qz_test::mode_of(tmp / "d/normal"), 0600u);
  EXPECT_EQ(get(tmp / "d/normal"), "now secret");

  ASSERT_TRUE(fs.cas_write(tmp / "k/g.ryx.state", std::nullopt, bv("1"), FileMode::Secret));
  EXPECT_EQ(qz_test::mode_of(tmp / "k/g.ryx.state"), 0600u);
  ASSERT_TRUE(fs.cas_write(tmp / "k/g.ryx.state", bv("1"), bv("2"), FileMode::Secret));
  EXPECT_EQ(qz_test::mode_of(tmp / "k/g.ryx.state"), 0600u);
  // cas_write without a mode follows the umask like write_bytes does.
  ASSERT_TRUE(fs.cas_write(tmp / "k/plain", std::nullopt, bv("1")));
  EXPECT_EQ(qz_test::mode_of(tmp / "k/plain"), 0644u);

  ASSERT_TRUE(fs.append_bytes(tmp / "k/log", bv("x")));
  EXPECT_EQ(qz_test::mode_of(tmp / "k/log"), 0644u);
}

TEST(FsStorageFiles, AppendWritersKeepWholeLinesInOrder) {
  TempDir tmp;
  FsStorage fs;
  const std::string path = tmp / "logs/sub/qz.ndjson";
  auto w1 = fs.open_append_writer(path);
  ASSERT_TRUE(w1 && *w1);
  EXPECT_TRUE(fs.exists(path));
  EXPECT_EQ(get(path), "");  // opening writes nothing

  auto w2 = fs.open_append_writer(path);
  ASSERT_TRUE(w2 && *w2);
  // Each writer appends at the current end, never at its own offset.
  ASSERT_TRUE((*w1)->write_all(bv("a\n")));
  ASSERT_TRUE((*w2)->write_all(bv("bb\n")));
  ASSERT_TRUE(fs.append_bytes(path, bv("c\n")));
  ASSERT_TRUE((*w1)->write_all(bv("ddd\n")));
  ASSERT_TRUE((*w1)->flush());
  // Lines land in call order whatever writer made them, so no writer overwrote another at a stale
  // offset.
  EXPECT_EQ(get(path), "a\nbb\nc\nddd\n");
}

// ---- advisory lock ---------------------------------------------------------

TEST(StoragePaths, NormalizeAndSplit) {
  namespace sp = qz_core::storage_paths;
  // A null name means the path ends at the root, ".", or "..", so there is no last component to
  // name a file.
  const struct {
    const char* in;
    const char* norm;
    const char* parent;
    const char* name;  // nullptr: none
  } cases[] = {
      {"a/b/c.lock", "a/b/c.lock", "a/b", "c.lock"},
      {"a//b/./c.lock", "a/b/c.lock", "a/b", "c.lock"},
      {"a/b/", "a/b", "a", "b"},
      {"./x", "x", "", "x"},
      {"x", "x", "", "x"},
      {"/x", "/x", "/", "x"},
      {"//x//", "/x", "/", "x"},
      {"/", "/", "", nullptr},
      {".", ".", "", nullptr},
      {"a/..", "a/..", "a", nullptr},
      {"a/../b", "a/../b", "a/..", "b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    const std::string n = sp::normalize(c.in);
    EXPECT_EQ(n, c.norm);
    const sp::Split s = sp::split(n);
    EXPECT_EQ(s.parent, c.parent);
    EXPECT_EQ(s.name.has_value(), c.name != nullptr);
    if (c.name && s.name) {
      EXPECT_EQ(*s.name, c.name);
    }
  }
}

// Six threads, two per spelling, each enter the section 200 times: 6 × 200 = 1200. The plain int
// is touched only inside sections, so a count other than 1 on entry means two sections overlapped.
TEST(FsStorageLock, ThreadsRunTheirSectionsOneAtATime) {
  TempDir tmp;
  auto fs = std::make_shared<FsStorage>();
  const std::string counter = tmp / "counter";
  put(counter, "0");
  int inside = 0;
  std::atomic<bool> overlap{false};
  std::vector<std::thread> threads;
  // Different spellings of one lock path name one lock.
  const std::string spellings[] = {tmp / "locks/c.lock", tmp / "locks//./c.lock", tmp.path() + "//locks/c.lock"};
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        auto r = fs->with_advisory_lock(spellings[t % 3], [&]() -> IoStatus {
          if (++inside != 1) overlap = true;
          const long n = std::stol(str(*fs->read_bytes(counter)));
          auto w = fs->write_bytes(counter, bv(std::to_string(n + 1)));
          --inside;
          return w;
        });
        // A failed lock also counts as a failure, since that round's increment is then missing.
        if (!r) overlap = true;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_FALSE(overlap);
  EXPECT_EQ(get(counter), "1200");
}

// If storage held one storage-wide guard during a callable, main would block until A's ten-second
// deadline, A would see b_ran false, and the test would fail instead of hanging.
TEST(FsStorageLock, DifferentLockPathsDoNotBlockEachOther) {
  // A section under one lock waits for a section under another lock; this
  // only finishes if nothing storage-wide is held while a callable runs.
  TempDir tmp;
  FsStorage fs;
  std::atomic<bool> b_ran{false};
  bool a_saw_b = false;
  std::thread a([&] {
    (void)fs.with_advisory_lock(tmp / "a.lock", [&] {
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (!b_ran && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
      a_saw_b = b_ran;
      return IoStatus{};
    });
  });
  // Gives A time to enter its section before main tries b.lock.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(fs.with_advisory_lock(tmp / "b.lock", [&] {
    b_ran = true;
    return IoStatus{};
  }));
  a.join();
  EXPECT_TRUE(a_saw_b);
}

// The callable's own error is returned unchanged, and the lock file is created along with its
// missing directories.
TEST(FsStorageLock, ReturnsCallableResultAndLockFailures) {
  TempDir tmp;
  FsStorage fs;
  int runs = 0;
  auto ok = fs.with_advisory_lock(tmp / "d/e/x.lock", [&]() -> IoStatus {
    ++runs;
    return {};
  });
  EXPECT_TRUE(ok);
  EXPECT_TRUE(std::filesystem::is_regular_file(tmp / "d/e/x.lock"));

  auto err = fs.with_advisory_lock(tmp / "d/e/x.lock", [&]() -> IoStatus {
    ++runs;
    return std::unexpected(qz_core::IoError::custom(IoErrorKind::Other, "inner failure"));
  });
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().text(), "inner failure");
  EXPECT_EQ(runs, 2);

  // The lock file's directory cannot be made: the callable never runs.
  put(tmp / "plain", "x");
  auto bad = fs.with_advisory_lock(tmp / "plain/x.lock", [&]() -> IoStatus {
    ++runs;
    return {};
  });
  // The directory cannot be made because its would-be parent is a regular file, so runs stays at
  // 2.
  EXPECT_FALSE(bad);
  EXPECT_EQ(runs, 2);
  // The lock file is kept, never truncated.
  put(tmp / "d/e/x.lock", "keep");
  EXPECT_TRUE(fs.with_advisory_lock(tmp / "d/e/x.lock", [] { return IoStatus{}; }));
  EXPECT_EQ(get(tmp / "d/e/x.lock"), "keep");
}

// A panic inside the callable leaves as qz_base::Panic. Later calls on that same path panic
// because its in-process mutex stays poisoned, yet the flock itself was released.
TEST(FsStorageLock, PanickingCallablePoisonsHandleButReleasesFlock) {
  TempDir tmp;
  FsStorage fs;
  const std::string lock = tmp / "p.lock";
  EXPECT_THROW(fs.with_advisory_lock(lock, []() -> IoStatus { qz_base::panic("boom"); }), qz_base::Panic);
  try {
    (void)fs.with_advisory_lock(lock, [] { return IoStatus{}; });
    FAIL() << "expected a panic";
  } catch (const qz_base::Panic& p) {
    EXPECT_STREQ(p.what(), "inner lock_file mutex poisoned");
  }
  // Another open file description can take the lock: it was released.
  const int fd = ::open(lock.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // flock locks taken through separate open file descriptions conflict even inside one process, so
  // this non-blocking exclusive lock succeeds only if storage let go. LOCK_NB makes a held lock
  // fail at once instead of blocking.
  EXPECT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
  ::close(fd);
  // Other lock paths are unaffected.
  EXPECT_TRUE(fs.with_advisory_lock(tmp / "other.lock", [] { return IoStatus{}; }));
}

TEST(FsStorageLock, HeldFlockBlocksUntilReleased) {
  TempDir tmp;
  FsStorage fs;
  const std::string lock = tmp / "held.lock";
  put(lock, "");
  const int fd = ::open(lock.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // The exclusive flock is held on this test's own description, so the storage's call in the
  // thread must wait for LOCK_UN.
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);
  std::atomic<bool> ran{false};
  std::thread th([&] { (void)fs.with_advisory_lock(lock, [&] { ran = true; return IoStatus{}; }); });
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  EXPECT_FALSE(ran);
  ::flock(fd, LOCK_UN);
  th.join();
  EXPECT_TRUE(ran);
  ::close(fd);
}

// The shared side of a lock keeps out only the exclusive one: a flock held
// shared by another holder lets a shared section in at once and holds an
// exclusive one back, and one held exclusive holds both back.
TEST(FsStorageLock, SharedSideExcludesOnlyTheExclusiveOne) {
  TempDir tmp;
  FsStorage fs;
  const std::string lock = tmp / "shared.lock";
  put(lock, "");
  const int fd = ::open(lock.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // Runs the shared or the exclusive variant on the same lock file and sets ran once inside.
  const auto section = [&](bool shared, std::atomic<bool>& ran) {
    const auto fn = [&] {
      ran = true;
      return IoStatus{};
    };
    (void)(shared ? fs.with_shared_advisory_lock(lock, fn) : fs.with_advisory_lock(lock, fn));
  };
  // Covers all four pairs. Only a shared section under a shared hold enters; the other three wait
  // for LOCK_UN.
  for (const int held : {LOCK_SH, LOCK_EX}) {
    for (const bool shared : {true, false}) {
      SCOPED_TRACE(std::to_string(held) + (shared ? " shared" : " exclusive"));
      ASSERT_EQ(::flock(fd, held), 0);
      std::atomic<bool> ran{false};
      std::thread th([&] { section(shared, ran); });
      const bool enters = held == LOCK_SH && shared;
      // One that enters does so at once; one held back stays out a while.
      const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(enters ? 5000 : 150);
      while (!ran && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      EXPECT_EQ(ran.load(), enters);
      ::flock(fd, LOCK_UN);
      th.join();
      // Once the hold is released every section runs, so join never waits forever.
      EXPECT_TRUE(ran);
    }
  }
  ::close(fd);
}

TEST(FsStorageLock, ForkedChildReopensItsLockFile) {
  // The parent has the lock file open before fork(); the child must not
  // share that descriptor's flock, or both would be inside at once.
  TempDir tmp;
  FsStorage fs;
  const std::string lock = tmp / "f.lock";
  // Taking the lock once leaves the parent with the lock file open before the fork.
  ASSERT_TRUE(fs.with_advisory_lock(lock, [] { return IoStatus{}; }));
  int inside[2];
  ASSERT_EQ(::pipe(inside), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  // The child leaves by _exit, so the destructors of tmp and fs, and gtest's own teardown, never
  // run in it.
  if (pid == 0) {
    ::close(inside[0]);
    // Flocks taken through one shared description do not exclude each other. If the child reused
    // the inherited one, the parent would get in during the 300 ms sleep and child_done would not
    // exist yet.
    auto r = fs.with_advisory_lock(lock, [&]() -> IoStatus {
      (void)!::write(inside[1], "x", 1);
      ::usleep(300 * 1000);
      qz_test::put(tmp / "child_done", "1");
      return {};
    });
    ::_exit(r ? 0 : 1);
  }
  ::close(inside[1]);
  char c;
  ASSERT_EQ(::read(inside[0], &c, 1), 1);  // the child holds the lock now
  ::close(inside[0]);
  bool child_finished_first = false;
  ASSERT_TRUE(fs.with_advisory_lock(lock, [&] {
    // True only if the parent had to wait for the child's section to end.
    child_finished_first = std::filesystem::exists(tmp / "child_done");
    return IoStatus{};
  }));
  EXPECT_EQ(exit_code(pid), 0);
  EXPECT_TRUE(child_finished_first);
}

// ---- two processes ---------------------------------------------------------

TEST(FsStorageProcesses, CounterUnderAdvisoryLockReaches2000) {
  TempDir tmp;
  put(tmp / "counter", "0");
  // Two children each add 1000, so 2000 means no increment was lost.
  const auto codes = run_two_children("counter", tmp.path());
  EXPECT_EQ(codes, (std::vector<int>{0, 0}));
  EXPECT_EQ(get(tmp / "counter"), "2000");
}

TEST(FsStorageProcesses, RacingCasWriteHasExactlyOneWinner) {
  TempDir tmp;
  // Ten rounds give the race several chances to show a double winner or a stray temporary file.
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE(round);
    const std::string dir = tmp / ("round" + std::to_string(round));
    std::filesystem::create_directory(dir);
    put(dir + "/g.ryx.state", "v0");
    auto codes = run_two_children("cas", dir);
    // Sorted so it does not matter which child won.
    std::sort(codes.begin(), codes.end());
    EXPECT_EQ(codes, (std::vector<int>{kChildCasWon, kChildCasMismatch}));
    // rfind from position 0 checks that the file starts with "child-", so it holds the winner's
    // bytes.
    EXPECT_EQ(get(dir + "/g.ryx.state").rfind("child-", 0), 0u);
    EXPECT_FALSE(has_tmp_file(dir));
    EXPECT_EQ(names_in(dir), (std::vector<std::string>{"g.ryx.state", "g.ryx.state.lock"}));
  }
}

namespace {

// Uses lstat, so a link reports its own mode, not its target's. A missing path yields 0, which
// matches none of the expected modes; the mask keeps the permission and special bits.
mode_t mode_of(const std::string& path) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

}  // namespace

// The storage never follows a link where it makes or owns a file, and the
// folders it makes are writable by their owner only (0755; 0700 beside
// secret files), whatever the umask lets through.
TEST(FsStorageLinks, OwnFilesAreNeverReachedThroughALink) {
  TempDir dir;
  FsStorage fs;
  const std::string outside = dir / "outside";
  // With umask 0 any mode narrower than 0777 must come from the storage itself.
  qz_test::ScopedUmask umask(0);

  // A planted dangling link at a lock file: refused, its target not made.
  ASSERT_EQ(::symlink(outside.c_str(), (dir / "log.emit.lock").c_str()), 0);
  auto locked = fs.with_advisory_lock(dir / "log.emit.lock", [] { return IoStatus{}; });
  ASSERT_FALSE(locked);
  // ELOOP is the code opening a symbolic link with no-follow gives.
  EXPECT_EQ(locked.error().os_code, ELOOP);
  // The same beside a compare-and-swap target.
  ASSERT_EQ(::symlink(outside.c_str(), (dir / "g.ryx.state.lock").c_str()), 0);
  // The lock beside the target is a planted link, so the swap is refused before anything is
  // written.
  EXPECT_FALSE(fs.cas_write(dir / "g.ryx.state", std::nullopt, bv("state"), FileMode::Secret));
  // A secret file is not written through a link: the link is replaced.
  ASSERT_EQ(::symlink(outside.c_str(), (dir / "kit").c_str()), 0);
  EXPECT_TRUE(fs.write_bytes(dir / "kit", bv("secret"), FileMode::Secret));
  // Neither the lock refusals nor the secret write created the link's target.
  EXPECT_FALSE(std::filesystem::exists(outside));
  // The link at "kit" itself was replaced by a regular file, not written through.
  EXPECT_FALSE(std::filesystem::is_symlink(dir / "kit"));
  EXPECT_EQ(get(dir / "kit"), "secret");

  // Reading a file the engine owns does not follow a link either.
  put(outside, "not a key");
  std::filesystem::remove(dir / "kit");
  ASSERT_EQ(::symlink(outside.c_str(), (dir / "kit").c_str()), 0);
  // The ordinary read follows links; only read_bytes_no_follow refuses them.
  ASSERT_TRUE(fs.read_bytes(dir / "kit"));
  const auto refused = fs.read_bytes_no_follow(dir / "kit");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().os_code, ELOOP);
  put(dir / "plain", "key");
  EXPECT_EQ(str(fs.read_bytes_no_follow(dir / "plain").value()), "key");

  // Folders.
  ASSERT_TRUE(fs.create_dir_all(dir / "logs/a"));
  ASSERT_TRUE(fs.write_bytes(dir / "keys/k1/seed", bv("s"), FileMode::Secret));
  ASSERT_TRUE(fs.cas_write(dir / "keys2/g.ryx.state", std::nullopt, bv("s"), FileMode::Secret));
  ASSERT_TRUE(fs.append_bytes(dir / "admin/x.ndjson", bv("{}\n")));
  EXPECT_EQ(mode_of(dir / "logs"), 0755u);
  EXPECT_EQ(mode_of(dir / "logs/a"), 0755u);
  EXPECT_EQ(mode_of(dir / "admin"), 0755u);
  // Folders made for secret writes get 0700, the others 0755, even though umask 0 would allow
  // more.
  EXPECT_EQ(mode_of(dir / "keys"), 0700u);
  EXPECT_EQ(mode_of(dir / "keys/k1"), 0700u);
  EXPECT_EQ(mode_of(dir / "keys2"), 0700u);
  EXPECT_EQ(mode_of(dir / "keys/k1/seed"), 0600u);
}
