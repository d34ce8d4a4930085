// Durability of state and secret files: the order of the sync, rename and
// directory sync calls, a failing directory sync, and packages written whole
// or not at all. The test binary puts its own fsync, rename and write in
// front of the C library's (a definition in the executable wins over the
// shared library's); they pass every call on and, while a Trace is alive,
// record it and can fail directory syncs; while a WriteFault is armed, a
// write to a matching file stops after a few bytes with a full disk or by
// killing the process.
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "fs_test_util.hpp"
#include "qz_core/fs_storage.hpp"
#include "qz_core/qzpkg/zip.hpp"
#include "qz_core/runtime/group_state.hpp"
#include "qz_core/runtime_export.hpp"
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

// What an armed WriteFault does to the file whose path holds `needle`.
enum class Fault { None, DiskFull, Kill };
struct WriteFaultState {
  std::atomic<Fault> fault{Fault::None};
  std::atomic<bool> started{false};
  std::string needle;
};

WriteFaultState& write_fault() {
  static WriteFaultState s;
  return s;
}

}  // namespace

extern "C" ssize_t write(int fd, const void* buf, size_t n) {
  static const auto real = next_symbol<ssize_t (*)(int, const void*, size_t)>("write");
  WriteFaultState& w = write_fault();
  const Fault fault = w.fault.load();
  if (fault != Fault::None && fd_path(fd).find(w.needle) != std::string::npos) {
    // The first call lands a few bytes; the next one fails or never returns.
    if (!w.started.exchange(true)) return real(fd, buf, n < 64 ? n : 64);
    if (fault == Fault::Kill) ::kill(::getpid(), SIGKILL);
    errno = ENOSPC;
    return -1;
  }
  return real(fd, buf, n);
}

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

// Arms the write fault for files whose path holds `needle` while alive.
class WriteFault {
 public:
  WriteFault(Fault fault, std::string needle) {
    write_fault().needle = std::move(needle);
    write_fault().started = false;
    write_fault().fault = fault;
  }
  ~WriteFault() { write_fault().fault = Fault::None; }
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

TEST(StorageDurability, SecretWritesReplaceTheFileWhole) {
  TempDir tmp;
  FsStorage fs;
  const std::string dir = real_dir(tmp.path());
  const std::string kit = dir + "/alice.ryx.mykit";
  const std::string temp = dir + "/.alice.ryx.mykit.tmp." + std::to_string(::getpid());
  for (const char* content : {"k1", "k2"}) {
    Trace t;
    ASSERT_TRUE(fs.write_bytes(kit, bv(content), FileMode::Secret));
    EXPECT_EQ(t.calls(), (std::vector<std::string>{"fsync " + temp, "rename " + temp + " " + kit, "dirsync " + dir}));
    EXPECT_EQ(get(kit), content);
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

// An export that fails or is killed while the package is being written
// leaves the earlier file at the path untouched; one that fails where it
// can see it also leaves no temporary file. A retry then writes the whole
// package.
TEST(StorageDurability, ExportWritesThePackageWholeOrNotAtAll) {
  qz_test::RuntimeEnv env;
  qz_test::Ceremony c;
  c.make_ryx_group("default");
  c.write_config("public_fields: [run_id]\ngroups:\n  default:\n    cipher: ryx\n");
  auto rt = qz_test::init(c);
  TempDir out;
  const std::string pkg = out / "k.qzpkg";
  qz_test::put(pkg, "the earlier package");
  const auto export_kits = [&] {
    qz_core::runtime_export::ExportOptions o;
    o.kind = qz_core::qzpkg::ManifestKind::KitBundle;
    o.to_did = c.did();
    return qz_core::runtime_export::export_package(*rt, pkg, std::move(o));
  };

  {
    WriteFault f(Fault::DiskFull, "/.k.qzpkg.tmp.");
    auto r = export_kits();
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message().find("(os error 28)"), std::string::npos) << r.error().message();
  }
  EXPECT_EQ(get(pkg), "the earlier package");
  EXPECT_EQ(qz_test::names_in(out.path()), std::vector<std::string>{"k.qzpkg"});

  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    WriteFault f(Fault::Kill, "/.k.qzpkg.tmp.");
    (void)export_kits();
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
  EXPECT_EQ(get(pkg), "the earlier package");

  auto retried = export_kits();
  ASSERT_TRUE(retried) << retried.error().message();
  auto read = qz_core::qzpkg::zip_read::read_qzpkg(qz_core::qzpkg::PackageSource::from_path(pkg));
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(read->manifest.kind, qz_core::qzpkg::ManifestKind::KitBundle);
  EXPECT_TRUE(read->body.contains("body/default.ryx.mykit"));
  EXPECT_EQ(qz_test::mode_of(pkg), 0600u);
}

}  // namespace
