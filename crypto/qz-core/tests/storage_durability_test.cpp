// Durability of state and secret files: the order of the sync, rename and
// directory sync calls, and a failing directory sync. The test binary puts
// its own fsync and rename in front of the C library's (a definition in the
// executable wins over the shared library's); they pass every call on and,
// while a Trace is alive, record it and can fail directory syncs.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "fs_test_util.hpp"
#include "qz_core/admin_cache.hpp"
#include "qz_core/fs_storage.hpp"
#include "qz_core/runtime/group_state.hpp"
#include "runtime_test_util.hpp"

namespace {

struct TraceState {
  std::mutex mu;
  bool on = false;
  bool fail_dir_sync = false;
  std::vector<std::string> calls;
};

TraceState& trace_state() {
  static TraceState s;
  return s;
}

std::string fd_path(int fd) {
  char link[64];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  char buf[PATH_MAX];
  const ssize_t n = ::readlink(link, buf, sizeof buf - 1);
  return n < 0 ? std::string("?") : std::string(buf, static_cast<std::size_t>(n));
}

template <class Fn>
Fn next_symbol(const char* name) {
  return reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" int fsync(int fd) {
  static const auto real = next_symbol<int (*)(int)>("fsync");
  TraceState& t = trace_state();
  {
    std::lock_guard<std::mutex> l(t.mu);
    if (t.on) {
      struct stat st{};
      const bool dir = ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode);
      t.calls.push_back((dir ? "dirsync " : "fsync ") + fd_path(fd));
      if (dir && t.fail_dir_sync) {
        errno = EIO;
        return -1;
      }
    }
  }
  return real(fd);
}

extern "C" int rename(const char* from, const char* to) noexcept {
  static const auto real = next_symbol<int (*)(const char*, const char*)>("rename");
  TraceState& t = trace_state();
  {
    std::lock_guard<std::mutex> l(t.mu);
    if (t.on) t.calls.push_back(std::string("rename ") + from + " " + to);
  }
  return real(from, to);
}

namespace {

using qz_core::FileMode;
using qz_core::FsStorage;
using qz_test::bv;
using qz_test::get;
using qz_test::TempDir;

// Records the traced calls while alive.
class Trace {
 public:
  explicit Trace(bool fail_dir_sync = false) {
    std::lock_guard<std::mutex> l(trace_state().mu);
    trace_state().calls.clear();
    trace_state().fail_dir_sync = fail_dir_sync;
    trace_state().on = true;
  }
  ~Trace() {
    std::lock_guard<std::mutex> l(trace_state().mu);
    trace_state().on = false;
    trace_state().fail_dir_sync = false;
  }
  std::vector<std::string> calls() const {
    std::lock_guard<std::mutex> l(trace_state().mu);
    return trace_state().calls;
  }
};

std::string real_dir(const std::string& dir) { return std::filesystem::canonical(dir).string(); }

TEST(StorageDurability, ReplacementsSyncFileThenRenameThenDirectory) {
  TempDir tmp;
  FsStorage fs;
  const std::string dir = real_dir(tmp.path()) + "/keys";
  const std::string target = dir + "/g.ryx.state";
  const std::string temp = dir + "/.g.ryx.state.tmp." + std::to_string(::getpid());
  const std::vector<std::string> expected = {"fsync " + temp, "rename " + temp + " " + target, "dirsync " + dir};

  {
    Trace t;
    ASSERT_TRUE(fs.cas_write(target, std::nullopt, bv("v1"), FileMode::Secret));
    EXPECT_EQ(t.calls(), expected);
  }
  {
    Trace t;
    ASSERT_TRUE(fs.cas_write(target, bv("v1"), bv("v2"), FileMode::Secret));
    EXPECT_EQ(t.calls(), expected);
  }
  {
    Trace t;
    ASSERT_TRUE(fs.cas_update(target, [](std::optional<qz_core::ByteView> cur) -> qz_core::IoResult<qz_core::ByteView> {
      EXPECT_TRUE(cur && std::string(cur->begin(), cur->end()) == "v2");
      static const std::string next = "v3";
      return bv(next);
    }));
    EXPECT_EQ(t.calls(), expected);
  }
  EXPECT_EQ(get(target), "v3");
  // A refused update touches nothing.
  {
    Trace t;
    auto r = fs.cas_write(target, bv("stale"), bv("v4"), FileMode::Secret);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, qz_core::IoErrorKind::AlreadyExists);
    EXPECT_TRUE(t.calls().empty());
  }
}

TEST(StorageDurability, SecretWritesSyncTheFileAndANewEntry) {
  TempDir tmp;
  FsStorage fs;
  const std::string dir = real_dir(tmp.path());
  const std::string kit = dir + "/alice.ryx.mykit";
  {
    Trace t;
    ASSERT_TRUE(fs.write_bytes(kit, bv("k1"), FileMode::Secret));
    EXPECT_EQ(t.calls(), (std::vector<std::string>{"fsync " + kit, "dirsync " + dir}));
  }
  {
    Trace t;  // overwritten in place: the entry exists already
    ASSERT_TRUE(fs.write_bytes(kit, bv("k2"), FileMode::Secret));
    EXPECT_EQ(t.calls(), (std::vector<std::string>{"fsync " + kit}));
  }
  {
    Trace t;  // ordinary files and appends are never synced
    ASSERT_TRUE(fs.write_bytes(dir + "/plain", bv("x"), FileMode::Normal));
    ASSERT_TRUE(fs.append_bytes(dir + "/log", bv("line\n")));
    EXPECT_TRUE(t.calls().empty());
  }
}

TEST(StorageDurability, FailingDirectorySyncIsAnError) {
  TempDir tmp;
  FsStorage fs;
  const std::string target = tmp / "g.ryx.state";
  {
    Trace t(/*fail_dir_sync=*/true);
    auto r = fs.cas_write(target, std::nullopt, bv("v1"), FileMode::Secret);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().os_code, EIO);
  }
  {
    Trace t(true);
    auto r = fs.write_bytes(tmp / "new.ryx.mykit", bv("k"), FileMode::Secret);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().os_code, EIO);
  }
  // Through the keystore it is an I/O error, not a divergence.
  const qz_core::LocalKeystore ks(tmp.path(), std::make_shared<FsStorage>());
  Trace t(true);
  auto r = ks.write_state("g", qz_core::ByteView(bv("v1")), bv("v2"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_error().kind(), qz_core::Error::Kind::Io);
}

TEST(StorageDurability, TheAdminSnapshotSyncsItsTemporaryThenRenamesThenSyncsTheFolder) {
  TempDir tmp;
  const std::string dir = real_dir(tmp.path()) + "/.qz/admin";
  const std::string target = dir + "/admin.lkv.json";
  qz_core::Config config;
  config.ceremony.id = "c1";
  qz_core::admin_cache::AdminStateCache cache;
  cache.set_files(real_dir(tmp.path()), config, "", "", target);
  for (int save = 0; save < 2; ++save) {  // a new file, then one replaced
    Trace t;
    ASSERT_TRUE(cache.save_to_disk());
    const std::vector<std::string> calls = t.calls();
    ASSERT_EQ(calls.size(), 3u) << ::testing::PrintToString(calls);
    // The temporary file's name is the save's own; it lies beside the file.
    ASSERT_TRUE(calls[0].starts_with("fsync " + dir + "/")) << calls[0];
    const std::string temp = calls[0].substr(std::string("fsync ").size());
    EXPECT_NE(temp, target);
    EXPECT_EQ(calls[1], "rename " + temp + " " + target);
    EXPECT_EQ(calls[2], "dirsync " + dir);
  }
  EXPECT_EQ(get(target), *cache.snapshot_text());
}

TEST(StorageDurability, EmittingALineSyncsNothing) {
  qz_test::RuntimeEnv env;
  qz_test::Ceremony c;
  c.make_ryx_group("default");
  c.write_config("public_fields: [run_id]\ngroups:\n  default:\n    cipher: ryx\n");
  auto rt = qz_test::init(c);
  Trace t;
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(rt->emit("info", "a.b", qz_test::obj({{"x", i}})));
  EXPECT_TRUE(t.calls().empty());
}

}  // namespace
