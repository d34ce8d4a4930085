// A cache that follows a runtime: catch-up from the runtime's admin logs
// (decrypted, merged, incremental), construction with and without a
// snapshot, and when the snapshot file is written.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <chrono>
#include <fstream>

#include "qz_core/admin_cache.hpp"
#include "qz_core/runtime.hpp"
#include "qz_core/runtime/read.hpp"
#include "runtime_test_util.hpp"

namespace {

using qz_core::Json;
using qz_core::admin_cache::AdminStateCache;
using qz_test::obj;

const char* kConfig = "public_fields: [a, run_id]\ngroups:\n  default:\n    cipher: ryx\n";

Json added(std::uint64_t leaf) {
  return obj({{"group", "g"}, {"leaf_index", leaf}, {"recipient_identity", nullptr}, {"kit_sha256", "sha256:k"},
              {"cipher", "ryx"}});
}

std::string admin_log(const qz_test::Ceremony& c) { return c.dir() + "/.qz/admin/admin.ndjson"; }
std::string snapshot(const qz_test::Ceremony& c) { return c.dir() + "/.qz/admin/admin.lkv.json"; }

struct stat stat_of(const std::string& path) {
  struct stat st{};
  ::stat(path.c_str(), &st);
  return st;
}

class AdminCacheRuntime : public ::testing::Test {
 protected:
  qz_test::RuntimeEnv env_;
  qz_test::Ceremony c_;
  void SetUp() override {
    c_.make_ryx_group("default");
    c_.write_config(kConfig);
  }
};

TEST_F(AdminCacheRuntime, EncryptedAdminEventsArriveDecryptedAndCountOnce) {
  auto rt = qz_test::init(c_);
  auto cache = AdminStateCache::for_runtime(rt);
  ASSERT_TRUE(cache) << cache.error().message();
  // The start-up init event of a fresh ceremony.
  EXPECT_EQ(cache->at_offset(), 1u);
  EXPECT_EQ(cache->state_document()["ceremony"]["ceremony_id"], "c1");
  EXPECT_EQ(qz_test::mode_of(snapshot(c_)), 0600u);

  ASSERT_TRUE(rt->emit("info", "qz.recipient.added", added(3)));
  ASSERT_TRUE(rt->emit("info", "app.other", obj({{"x", 1}})));
  ASSERT_TRUE(rt->emit("info", "qz.recipient.added", added(4)));
  // The fields travel encrypted.
  EXPECT_EQ(qz_test::get(admin_log(c_)).find("sha256:k"), std::string::npos);
  EXPECT_EQ(*cache->refresh(), 2u);
  EXPECT_EQ(*cache->refresh(), 0u);
  const auto rs = cache->recipients("g", false);
  ASSERT_EQ(rs.size(), 2u);
  EXPECT_EQ(rs[0]["kit_sha256"], "sha256:k");
  EXPECT_EQ(rs[1]["leaf_index"], 4);
}

TEST_F(AdminCacheRuntime, ReadsOnlyWholeNewLinesAndStartsOverOnAReplacedFile) {
  auto rt = qz_test::init(c_);
  auto cache = AdminStateCache::for_runtime(rt);
  ASSERT_TRUE(cache);
  ASSERT_TRUE(rt->emit("info", "qz.recipient.added", added(1)));
  const std::string text = qz_test::get(admin_log(c_));

  // A line still being written is left for later.
  const std::string foreign_line =
      R"({"device_identity":"did:key:zX","timestamp":"2030-01-01T00:00:00Z","event_id":"x","event_type":"qz.group.added","sequence":1,"row_hash":"sha256:x","group":"h","publisher_identity":"did:key:zX"})";
  {
    std::ofstream out(admin_log(c_), std::ios::app);
    out << foreign_line.substr(0, 40);
  }
  EXPECT_EQ(*cache->refresh(), 1u);
  {
    std::ofstream out(admin_log(c_), std::ios::app);
    out << foreign_line.substr(40) << "\n";
  }
  EXPECT_EQ(*cache->refresh(), 1u);
  EXPECT_EQ(cache->state_document()["groups"][0]["group"], "h");

  // Replaced by a shorter file of new lines: read again from the start, the
  // lines applied before pass by their row hashes.
  const std::string replacement = qz_test::lines_of(text)[0] + "\n" +
      R"({"timestamp":"2031-01-01T00:00:00Z","event_type":"qz.group.added","row_hash":"sha256:y","group":"i",)"
      R"("device_identity":"did:key:zX","publisher_identity":"did:key:zX"})" + "\n";
  qz_test::put(admin_log(c_) + ".new", replacement);
  std::filesystem::rename(admin_log(c_) + ".new", admin_log(c_));
  EXPECT_EQ(*cache->refresh(), 1u);
  EXPECT_EQ(cache->state_document()["groups"][1]["group"], "i");

  // Rewritten in place with the same length: the last line read changed.
  std::string same_size = replacement;
  same_size.replace(same_size.find("sha256:y"), 8, "sha256:z");
  same_size.replace(same_size.find("\"i\""), 3, "\"j\"");
  {
    std::ofstream out(admin_log(c_), std::ios::in | std::ios::out | std::ios::binary);
    out << same_size;
  }
  EXPECT_EQ(*cache->refresh(), 1u);
  EXPECT_EQ(cache->state_document()["groups"][2]["group"], "j");
}

TEST_F(AdminCacheRuntime, TheSnapshotIsWrittenOnlyWhenItChanges) {
  auto rt = qz_test::init(c_);
  ASSERT_TRUE(AdminStateCache::for_runtime(rt));
  const auto first = stat_of(snapshot(c_));
  // A second cache restores the file and, with nothing new, leaves it.
  auto again = AdminStateCache::for_runtime(rt);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again->refresh(), 0u);
  EXPECT_TRUE(again->state());
  const auto second = stat_of(snapshot(c_));
  EXPECT_EQ(second.st_ino, first.st_ino);
  EXPECT_EQ(second.st_mtim.tv_nsec, first.st_mtim.tv_nsec);

  // An ignored file is replaced even when nothing new arrived.
  qz_test::put(snapshot(c_), "[]");
  auto third = AdminStateCache::for_runtime(rt);
  ASSERT_TRUE(third);
  EXPECT_EQ(third->at_offset(), 1u);
  EXPECT_EQ(qz_test::get(snapshot(c_)), *third->snapshot_text());
}

TEST_F(AdminCacheRuntime, ASecondRunRestoresAndSeesItsRestartedChainFork) {
  auto rt = qz_test::init(c_);
  ASSERT_TRUE(rt->emit("info", "qz.recipient.added", added(1)));
  ASSERT_TRUE(rt->emit("info", "qz.recipient.added", added(2)));
  auto first = AdminStateCache::for_runtime(rt);
  ASSERT_TRUE(first);
  ASSERT_EQ(first->at_offset(), 3u);
  rt.reset();
  first = std::unexpected(qz_core::Error::internal("gone"));

  // The admin log is cut back to its init line; the next runtime's chain for
  // recipients starts again at 1.
  qz_test::put(admin_log(c_), qz_test::lines_of(qz_test::get(admin_log(c_)))[0] + "\n");
  auto rt2 = qz_test::init(c_);
  auto second = AdminStateCache::for_runtime(rt2);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->at_offset(), 3u);
  EXPECT_EQ(second->recipients("g", false).size(), 2u);
  EXPECT_FALSE(second->diverged());
  ASSERT_TRUE(rt2->emit("info", "qz.recipient.added", added(5)));
  EXPECT_EQ(*second->refresh(), 1u);
  EXPECT_TRUE(second->diverged());
  ASSERT_EQ(second->head_conflicts().size(), 1u);
  EXPECT_EQ(std::get<qz_core::admin_cache::SameCoordinateFork>(second->head_conflicts()[0]).sequence, 1u);
}

TEST_F(AdminCacheRuntime, ConfigurationRemovedFailsWithoutWriting) {
  auto rt = qz_test::init(c_);
  std::filesystem::remove(c_.yaml());
  auto cache = AdminStateCache::for_runtime(rt);
  ASSERT_FALSE(cache);
  EXPECT_EQ(cache.error().kind(), qz_core::Error::Kind::Io);
  EXPECT_FALSE(std::filesystem::exists(snapshot(c_)));
}

// Sets a directory's times an hour back, as if it had been quiet since.
void age(const std::string& dir) {
  const auto t = std::filesystem::last_write_time(dir) - std::chrono::hours(1);
  std::filesystem::last_write_time(dir, t);
}

TEST_F(AdminCacheRuntime, FilesOfATemplateAppearAndAreRead) {
  c_.write_config(kConfig, "  admin_log_location: \"{yaml_dir}/.qz/admin/{event_type}.ndjson\"\n");
  auto rt = qz_test::init(c_);
  auto cache = AdminStateCache::for_runtime(rt);
  ASSERT_TRUE(cache);
  EXPECT_EQ(cache->at_offset(), 1u);
  const std::string dir = c_.dir() + "/.qz/admin";
  age(dir);
  EXPECT_EQ(*cache->refresh(), 0u);
  // A quiet directory is trusted until it changes; a new file changes it.
  ASSERT_TRUE(rt->emit("info", "qz.recipient.added", added(1)));
  ASSERT_TRUE(std::filesystem::exists(dir + "/qz.recipient.added.ndjson"));
  EXPECT_EQ(*cache->refresh(), 1u);
  age(dir);
  ASSERT_TRUE(rt->emit("info", "qz.recipient.added", added(2)));
  EXPECT_EQ(*cache->refresh(), 1u);
}

// Admin lines of another device kept beside a ceremony that writes its own
// admin events into the main log: read with the keystore's reader kit. A
// line that is not JSON (one a dead writer left half-written) is left out
// by the cache and the replay alike, as in own logs; bytes that are not
// UTF-8 stay an error of both.
TEST(AdminCacheForeign, AnotherDevicesAdminLinesAreReadWithTheReaderKit) {
  qz_test::RuntimeEnv env;
  std::array<std::uint8_t, 32> seed_b{};
  seed_b.fill(9);
  qz_test::Ceremony a, b(seed_b);
  const auto kits = a.make_ryx_group("default", 2);
  a.write_config(kConfig);
  auto rt_a = qz_test::init(a);
  ASSERT_TRUE(rt_a->emit("info", "qz.recipient.added", added(6)));
  ASSERT_TRUE(rt_a->emit("info", "qz.recipient.added", added(7)));
  const auto a_lines = qz_test::lines_of(qz_test::get(admin_log(a)));
  ASSERT_EQ(a_lines.size(), 3u);  // the ceremony's init and two recipients

  b.write_config("public_fields: [a, run_id]\ngroups: {}\n", "  admin_log_location: main_log\n");
  qz_test::put_secret(b.keys() + "/default.ryx.mykit", kits.at(1));
  std::filesystem::create_directories(b.dir() + "/.qz/admin");
  qz_test::put(admin_log(b), a_lines[0] + "\n" + a_lines[1] + "\n");
  auto rt_b = qz_test::init(b);
  auto cache = AdminStateCache::for_runtime(rt_b);
  ASSERT_TRUE(cache) << cache.error().message();
  const auto rs = cache->recipients("g", false);
  ASSERT_EQ(rs.size(), 1u);
  EXPECT_EQ(rs[0]["kit_sha256"], "sha256:k");

  const auto leaves = [&]() -> std::vector<std::uint64_t> {
    auto roster = rt_b->recipients("g", false);
    if (!roster) return {};
    std::vector<std::uint64_t> out;
    for (const auto& e : *roster) out.push_back(e.leaf_index);
    return out;
  };
  {
    std::ofstream out(admin_log(b), std::ios::app);
    out << a_lines[2].substr(0, 40) << "\n" << a_lines[2] << "\n";
  }
  auto r = cache->refresh();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, 1u);
  EXPECT_EQ(cache->recipients("g", false).size(), 2u);
  auto state = rt_b->admin_state();
  ASSERT_TRUE(state) << state.error().message();
  EXPECT_EQ(state->recipients.size(), 2u);
  EXPECT_EQ(leaves(), (std::vector<std::uint64_t>{6, 7}));
  // The plain read of the log itself stays strict.
  auto plain = qz_core::read::read_from(qz_core::read::context_of(*rt_b), admin_log(b));
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error().kind(), qz_core::Error::Kind::Json);

  {
    std::ofstream out(admin_log(b), std::ios::app);
    out << "{\"x\":\"\xff\"}\n";
  }
  const std::uint64_t before = cache->at_offset();
  auto bad = cache->refresh();
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), qz_core::Error::Kind::Malformed);
  EXPECT_EQ(cache->at_offset(), before);
  auto bad_state = rt_b->admin_state();
  ASSERT_FALSE(bad_state);
  EXPECT_EQ(bad_state.error().kind(), qz_core::Error::Kind::Malformed);
}

TEST_F(AdminCacheRuntime, MainLogLocationReadsAdminEventsFromTheMainLog) {
  c_.write_config(kConfig, "  admin_log_location: main_log\n");
  auto rt = qz_test::init(c_);
  ASSERT_TRUE(rt->emit("info", "qz.recipient.added", added(1)));
  auto cache = AdminStateCache::for_runtime(rt);
  ASSERT_TRUE(cache);
  EXPECT_EQ(cache->admin_log_path(), rt->log_path());
  EXPECT_EQ(cache->at_offset(), 2u);
  EXPECT_EQ(cache->recipients("g", false).size(), 1u);
}

TEST_F(AdminCacheRuntime, LinesRotationMovedAsideAfterTheLastCatchUpAreTakenNext) {
  // Leaf 1 is caught up, leaf 2 is not when a rotating start moves the
  // main log aside.
  c_.write_config(kConfig, "  admin_log_location: main_log\n");
  auto rt = qz_test::init(c_);
  ASSERT_TRUE(rt->emit("info", "qz.recipient.added", added(1)));
  auto live = AdminStateCache::for_runtime(rt);
  ASSERT_TRUE(live);
  ASSERT_TRUE(rt->emit("info", "qz.recipient.added", added(2)));
  c_.write_config(std::string(kConfig) + "handlers:\n  - kind: file\n    rotate_on_init: true\n",
                  "  admin_log_location: main_log\n");
  auto rotated = qz_test::init(c_);
  ASSERT_TRUE(std::filesystem::exists(rt->log_path() + ".1"));
  ASSERT_TRUE(rotated->emit("info", "qz.recipient.added", added(3)));

  // Restored from its snapshot, and the cache that lived on: each takes
  // leaf 2 once, and leaf 3 from the new log.
  auto restored = AdminStateCache::for_runtime(rotated);
  ASSERT_TRUE(restored) << restored.error().message();
  EXPECT_EQ(*live->refresh(), 2u);
  for (AdminStateCache* cache : {&*restored, &*live}) {
    const auto rs = cache->recipients("g", false);
    ASSERT_EQ(rs.size(), 3u);
    EXPECT_EQ(rs[1]["leaf_index"], 2);
    EXPECT_EQ(cache->at_offset(), 4u);
    EXPECT_EQ(*cache->refresh(), 0u);
  }
}

}  // namespace
