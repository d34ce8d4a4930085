// Durability of state, secret, package and log files: the order of the
// sync, rename and directory sync calls, a failing directory sync, and
// appends and exports that meet a full disk or a killed process. The test binary puts its own fsync,
// rename and write in front of the C library's (a definition in the
// executable wins over the shared library's); they pass every call on and,
// while a Trace is alive, record fsync and rename calls and can fail
// directory syncs; while a WriteFault is alive, writes to its one file stop
// after a budget of bytes.
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "fs_test_util.hpp"
#include "qz_core/admin_cache.hpp"
#include "qz_core/fs_storage.hpp"
#include "qz_core/qzpkg/zip.hpp"
#include "qz_core/runtime/group_state.hpp"
#include "qz_core/runtime/read.hpp"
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

// Writes to `path` (as /proc names the open file) take at most `budget`
// bytes in all; the write after that fails with ENOSPC, a full disk, or
// with `kill` the process dies there by SIGKILL. Just before that failure
// another writer appends `intruder` to the file, once.
struct WriteFaultState {
  std::atomic<bool> on{false};
  std::string path;
  std::size_t budget = 0;
  bool kill = false;
  std::string intruder;
};

WriteFaultState& write_fault() {
  static WriteFaultState s;
  return s;
}

}  // namespace

extern "C" ssize_t write(int fd, const void* buf, size_t n) {
  static const auto real = next_symbol<ssize_t (*)(int, const void*, size_t)>("write");
  WriteFaultState& f = write_fault();
  if (!f.on.load() || n == 0 || fd_path(fd) != f.path) return real(fd, buf, n);
  if (f.budget == 0) {
    if (!f.intruder.empty()) {
      const int other = ::open(f.path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
      if (other >= 0) {
        (void)real(other, f.intruder.data(), f.intruder.size());
        ::close(other);
      }
      f.intruder.clear();
    }
    if (f.kill) ::kill(::getpid(), SIGKILL);
    errno = ENOSPC;
    return -1;
  }
  const ssize_t done = real(fd, buf, std::min(n, f.budget));
  if (done > 0) f.budget -= static_cast<std::size_t>(done);
  return done;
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

// Arms the write interposer for one file while alive.
class WriteFault {
 public:
  WriteFault(const std::string& path, std::size_t budget, bool kill = false, std::string intruder = "") {
    WriteFaultState& f = write_fault();
    f.path = path;
    f.budget = budget;
    f.kill = kill;
    f.intruder = std::move(intruder);
    f.on.store(true);
  }
  ~WriteFault() { write_fault().on.store(false); }
  WriteFault(const WriteFault&) = delete;
  WriteFault& operator=(const WriteFault&) = delete;
};

using qz_core::Error;
using qz_core::Json;
namespace read = qz_core::read;

// The two ways a line is appended: in one call, and through a writer.
std::vector<std::function<qz_core::IoStatus()>> appends_of_two(FsStorage& fs, const std::string& log) {
  return {
      [&fs, log] { return fs.append_bytes(log, bv("two\n")); },
      [&fs, log] {
        auto w = fs.open_append_writer(log);
        if (!w) return qz_core::IoStatus(std::unexpected(w.error()));
        return (*w)->write_all(bv("two\n"));
      },
  };
}

TEST(AppendRollback, AFailedAppendLeavesTheFileAsItWas) {
  TempDir tmp;
  FsStorage fs;
  const std::string log = real_dir(tmp.path()) + "/log";
  qz_test::put(log, "one\n");
  const auto appends = appends_of_two(fs, log);
  for (const auto& append : appends) {
    for (const std::size_t budget : {std::size_t{0}, std::size_t{2}}) {
      SCOPED_TRACE(budget);
      {
        WriteFault full(log, budget);
        auto r = append();
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().os_code, ENOSPC);
      }
      EXPECT_EQ(get(log), "one\n");
    }
    ASSERT_TRUE(append());
    EXPECT_EQ(get(log), "one\ntwo\n");
    qz_test::put(log, "one\n");
  }
}

// A writer that takes no lock appends its line while our append fails:
// the file is not cut back then, since that would cut the other line too
// (our bytes before it stay, a torn line readers pass over).
TEST(AppendRollback, AnotherWritersLineAfterAFailedAppendStays) {
  TempDir tmp;
  FsStorage fs;
  const std::string log = real_dir(tmp.path()) + "/log";
  const auto appends = appends_of_two(fs, log);
  for (const auto& append : appends) {
    for (const std::size_t budget : {std::size_t{0}, std::size_t{2}}) {
      SCOPED_TRACE(budget);
      qz_test::put(log, "one\n");
      {
        WriteFault full(log, budget, /*kill=*/false, "other\n");
        auto r = append();
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().os_code, ENOSPC);
      }
      EXPECT_EQ(get(log), "one\n" + std::string("two\n").substr(0, budget) + "other\n");
    }
  }
}

// An export that fails or is killed while the package is being written
// leaves the earlier file at the path untouched; one that fails where it
// can see it also leaves no temporary file. A retry then writes the whole
// package.
TEST(ExportAtomicity, ThePackageIsWrittenWholeOrNotAtAll) {
  qz_test::RuntimeEnv env;
  qz_test::Ceremony c;
  c.make_ryx_group("default");
  c.write_config("public_fields: [run_id]\ngroups:\n  default:\n    cipher: ryx\n");
  auto rt = qz_test::init(c);
  TempDir out;
  const std::string pkg = real_dir(out.path()) + "/k.qzpkg";
  // The package is built in a temporary file beside it, named after the
  // process that writes it.
  const auto temp_of = [&] { return real_dir(out.path()) + "/.k.qzpkg.tmp." + std::to_string(::getpid()); };
  qz_test::put(pkg, "the earlier package");
  const auto export_kits = [&] {
    qz_core::runtime_export::ExportOptions o;
    o.kind = qz_core::qzpkg::ManifestKind::KitBundle;
    o.to_did = c.did();
    return qz_core::runtime_export::export_package(*rt, pkg, std::move(o));
  };

  {
    WriteFault full(temp_of(), 64);
    auto r = export_kits();
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message().find("(os error 28)"), std::string::npos) << r.error().message();
  }
  EXPECT_EQ(get(pkg), "the earlier package");
  EXPECT_EQ(qz_test::names_in(out.path()), std::vector<std::string>{"k.qzpkg"});

  const pid_t child = ::fork();
  ASSERT_NE(child, -1);
  if (child == 0) {
    WriteFault dies(temp_of(), 64, /*kill=*/true);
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

Json added(std::uint64_t leaf) {
  return qz_test::obj({{"group", "g"}, {"leaf_index", leaf}, {"recipient_identity", nullptr},
                       {"kit_sha256", "sha256:k"}, {"cipher", "ryx"}});
}

std::vector<std::uint64_t> leaves_of(const std::vector<qz_core::RecipientEntry>& roster) {
  std::vector<std::uint64_t> out;
  for (const auto& e : roster) out.push_back(e.leaf_index);
  return out;
}

// Every reader of one log: the plain read holds no parse-error entry, and
// the verified read and the raising secure read find nothing wrong.
void expect_whole(qz_core::Runtime& rt, const std::string& log, std::size_t lines) {
  const read::ReadContext ctx = read::context_of(rt);
  auto plain = read::read_from(ctx, log);
  ASSERT_TRUE(plain) << plain.error().message();
  ASSERT_EQ(plain->size(), lines);
  for (const auto& e : *plain) EXPECT_NE(e.envelope["event_type"], read::kParseErrorType) << e.envelope.dump();
  auto verified = read::read_from_with_validity(ctx, log);
  ASSERT_TRUE(verified) << verified.error().message();
  for (const auto& [entry, flags] : *verified) {
    EXPECT_TRUE(flags.signature && flags.row_hash && flags.chain) << entry.envelope.dump();
  }
}

TEST(AppendRollback, DiskFullEmitsThenRetriesLeaveEveryReaderWhole) {
  qz_test::RuntimeEnv env;
  qz_test::Ceremony c;
  c.make_ryx_group("default");
  c.write_config("public_fields: [run_id]\ngroups:\n  default:\n    cipher: ryx\n");
  auto rt = qz_test::init(c);
  const std::string main_log = real_dir(c.dir()) + "/.qz/logs/qz.ndjson";
  const std::string admin_log = real_dir(c.dir()) + "/.qz/admin/admin.ndjson";
  ASSERT_TRUE(rt->emit("info", "a.b", qz_test::obj({{"x", 1}})));
  ASSERT_TRUE(rt->emit("info", "qz.recipient.added", added(1)));

  // Each log meets a full disk in the middle of a line, then space is freed.
  const struct {
    const char* type;
    Json fields;
    std::string log;
  } cases[] = {{"a.b", qz_test::obj({{"x", 2}}), main_log}, {"qz.recipient.added", added(2), admin_log}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.type);
    const std::string before = get(k.log);
    {
      WriteFault full(k.log, 30);
      auto r = rt->emit("info", k.type, k.fields);
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind(), Error::Kind::Io);
    }
    EXPECT_EQ(get(k.log), before);
    ASSERT_TRUE(rt->emit("info", k.type, k.fields));
  }

  expect_whole(*rt, main_log, 2);
  auto secure = read::secure_read(read::context_of(*rt), qz_core::SecureReadMode::Raise, read::emit_through(*rt));
  ASSERT_TRUE(secure) << secure.error().message();
  EXPECT_EQ(secure->size(), 2u);
  expect_whole(*rt, admin_log, 3);  // the ceremony's init and two recipients
  auto state = rt->admin_state();
  ASSERT_TRUE(state) << state.error().message();
  EXPECT_EQ(state->recipients.size(), 2u);
  auto roster = rt->recipients("g", false);
  ASSERT_TRUE(roster) << roster.error().message();
  EXPECT_EQ(leaves_of(*roster), (std::vector<std::uint64_t>{1, 2}));
  auto cache = qz_core::admin_cache::AdminStateCache::for_runtime(rt);
  ASSERT_TRUE(cache) << cache.error().message();
  EXPECT_EQ(cache->recipients("g", false).size(), 2u);
}

// Two devices of one ceremony. A's admin lines reach B by snapshot; B
// writes its own admin events into its main log and holds a reader kit of
// A's group (from A's kit bundle, which makes A a device B knows), so A's
// lines land in an admin log of A's lines alone, which B reads as another
// device's log.
class SnapshotAbsorb : public ::testing::Test {
 protected:
  qz_test::RuntimeEnv env_;
  qz_test::Ceremony a_{qz_test::seed_of(0x0a)};
  qz_test::Ceremony b_{qz_test::seed_of(0x0b)};
  std::shared_ptr<qz_core::Runtime> ra_;
  std::shared_ptr<qz_core::Runtime> rb_;
  int snapshots_ = 0;

  void SetUp() override {
    a_.make_ryx_group("default");
    a_.write_config("public_fields: [run_id]\ngroups:\n  default:\n    cipher: ryx\n");
    b_.write_config("public_fields: [run_id]\ngroups: {}\n", "  admin_log_location: main_log\n");
    ra_ = qz_test::init(a_);
    rb_ = qz_test::init(b_);
    const std::string bundle = a_.dir() + "/kits.qzpkg";
    qz_core::runtime_export::ExportOptions o;
    o.kind = qz_core::qzpkg::ManifestKind::KitBundle;
    o.to_did = b_.did();
    if (!qz_core::runtime_export::export_package(*ra_, bundle, std::move(o))) throw std::runtime_error("export failed");
    auto taken = absorb(bundle);
    if (!taken || taken->legacy_status != "enrolment_applied") throw std::runtime_error("kit bundle not absorbed");
  }

  std::string absorbed_log() const { return real_dir(b_.dir()) + "/.qz/admin/admin.ndjson"; }

  // A snapshot of A's admin lines after adding the given leaves.
  std::string snapshot_after(std::initializer_list<std::uint64_t> leaves) {
    for (const std::uint64_t leaf : leaves) {
      if (!ra_->emit("info", "qz.recipient.added", added(leaf))) throw std::runtime_error("emit failed");
    }
    const std::string path = a_.dir() + "/snap" + std::to_string(++snapshots_) + ".qzpkg";
    qz_core::runtime_export::ExportOptions o;
    o.kind = qz_core::qzpkg::ManifestKind::AdminLogSnapshot;
    if (!qz_core::runtime_export::export_package(*ra_, path, std::move(o))) throw std::runtime_error("export failed");
    return path;
  }

  qz_core::Result<qz_core::runtime_export::AbsorbReceipt> absorb(const std::string& snap) {
    return qz_core::runtime_export::absorb(*rb_, qz_core::qzpkg::PackageSource::from_path(snap));
  }

  // B's admin state, roster and cache all hold exactly these leaves.
  void expect_leaves(const std::vector<std::uint64_t>& leaves) {
    auto state = rb_->admin_state();
    ASSERT_TRUE(state) << state.error().message();
    std::vector<std::uint64_t> in_state;
    for (const auto& r : state->recipients) in_state.push_back(r.leaf_index);
    EXPECT_EQ(in_state, leaves);
    auto roster = rb_->recipients("g", false);
    ASSERT_TRUE(roster) << roster.error().message();
    EXPECT_EQ(leaves_of(*roster), leaves);
    auto cache = qz_core::admin_cache::AdminStateCache::for_runtime(rb_);
    ASSERT_TRUE(cache) << cache.error().message();
    EXPECT_EQ(cache->recipients("g", false).size(), leaves.size());
  }
};

TEST_F(SnapshotAbsorb, DiskFullAbsorbAppendsNothingAndARetryAppendsAll) {
  ASSERT_TRUE(absorb(snapshot_after({1})));
  const std::string snap = snapshot_after({2, 3});
  const std::string before = get(absorbed_log());
  {
    WriteFault full(absorbed_log(), 40);
    auto r = absorb(snap);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), Error::Kind::Io);
  }
  EXPECT_EQ(get(absorbed_log()), before);

  auto retried = absorb(snap);
  ASSERT_TRUE(retried) << retried.error().message();
  EXPECT_EQ(retried->accepted_count, 2u);
  auto plain = read::read_from(read::context_of(*rb_), absorbed_log());
  ASSERT_TRUE(plain) << plain.error().message();
  EXPECT_EQ(plain->size(), 4u);  // A's init and three recipients
  expect_leaves({1, 2, 3});
}

TEST_F(SnapshotAbsorb, AbsorbKilledMidWriteThenRetried) {
  ASSERT_TRUE(absorb(snapshot_after({1})));
  const std::string snap = snapshot_after({2});
  const pid_t child = ::fork();
  ASSERT_NE(child, -1);
  if (child == 0) {
    WriteFault dies(absorbed_log(), 40, /*kill=*/true);
    (void)absorb(snap);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
  ASSERT_FALSE(get(absorbed_log()).ends_with('\n'));  // a line left half-written

  auto retried = absorb(snap);
  ASSERT_TRUE(retried) << retried.error().message();
  EXPECT_EQ(retried->accepted_count, 1u);
  expect_leaves({1, 2});
}

TEST_F(SnapshotAbsorb, AbsorbedLinesAreSyncedToDisk) {
  const std::string snap = snapshot_after({1});
  Trace t;
  ASSERT_TRUE(absorb(snap));
  const auto calls = t.calls();
  EXPECT_NE(std::find(calls.begin(), calls.end(), "fsync " + absorbed_log()), calls.end())
      << testing::PrintToString(calls);
}

}  // namespace
