// The ryx recipient verbs of the engine runtime: kit names, the three copies
// of a publisher state kept in step (memory, state file, group cipher),
// their failures, and several runtimes and processes sharing one keystore.
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "qz_base/codec.hpp"
#include "qz_core/cipher/ryx.hpp"
#include "qz_core/runtime.hpp"
#include "runtime_test_util.hpp"

extern char** environ;

namespace {

using qz_core::Bytes;
using qz_core::Error;
using qz_core::Json;
using qz_core::Runtime;
using namespace qz_test;

std::array<std::uint8_t, 32> publisher_seed() {
  std::array<std::uint8_t, 32> s;
  s.fill(0x42);
  return s;
}

// Group "default" from the fixed publisher seed, the device's own kit
// minted first (leaf 0); `extra_mints` more leaves used up in the state.
void make_default_group(const Ceremony& c, int extra_mints = 0) {
  // Own kit first, so it takes leaf 0; any extra mints only advance the state. The state is
  // written last, so the file's next leaf is 1 + extra_mints.
  auto state = qz_ryx::PublisherState::create(publisher_seed());
  auto own = state.mint();
  put_secret(c.keys() + "/default.ryx.mykit", (*own->to_bytes()).span());
  for (int i = 0; i < extra_mints; ++i) (void)state.mint();
  put_secret(c.keys() + "/default.ryx.state", state.to_bytes().span());
}

// Only run_id is public, so any other field of an emitted line goes into a group.
const char* kConfig = "public_fields: [run_id]\ngroups:\n  default:\n    cipher: ryx\n  other:\n    cipher: ryx\n";

// "other" is read through a kit only: configured, not a publisher group.
void make_ceremony(const Ceremony& c, int extra_mints = 0) {
  make_default_group(c, extra_mints);
  // "other" gets a kit on disk but no stored state, so this runtime can read it but not publish to
  // it. The verbs reject it as a publisher group.
  c.make_ryx_group("other", 1, /*store_state=*/false, /*store_kit=*/true);
  c.write_config(kConfig);
}

// Path of the admin log where the recipient and vault verbs append their signed events.
std::string admin_log(const Ceremony& c) { return c.dir() + "/.qz/admin/admin.ndjson"; }
std::string state_path(const Ceremony& c) { return c.keys() + "/default.ryx.state"; }

// Gives "" for a log that does not exist yet, so before/after comparisons work whether or not a
// verb has ever written one.
std::string read_or_empty(const std::string& path) { return std::filesystem::exists(path) ? get(path) : ""; }

// Parses the on-disk copy of the publisher state, independent of the runtime's copy in memory.
qz_ryx::PublisherState load_state(const std::string& path) {
  const std::string bytes = get(path);
  return std::move(*qz_ryx::PublisherState::from_bytes(bv(bytes)));
}

// std::set keeps its leaves ascending, so the result can be compared with a literal such as {0,
// 2}.
std::vector<std::uint64_t> leaves(const std::set<qz_ryx::LeafIndex>& set) {
  std::vector<std::uint64_t> out;
  for (const auto& l : set) out.push_back(l.value);
  return out;
}

// Whether `kit` opens the "default" group of a log line.
bool kit_opens(const std::string& kit, const std::string& line) {
  // The line's "default" group ciphertext, base64 decoded, is decrypted with a reader built from
  // this one kit.
  const Json v = *qz_core::parse_json(line);
  const Bytes ct = *qz_base::base64_decode(v.at("default").at("ciphertext").get<std::string>());
  const qz_core::ByteView views[] = {bv(kit)};
  auto reader = qz_core::cipher::RyxReaderCipher::from_multi_kit_bytes(std::span<const qz_core::ByteView>(views));
  auto pt = reader->decrypt(ct);
  // Any failure other than NotEntitled fails the test, so "false" means only that the kit was shut
  // out.
  if (!pt) {
    EXPECT_EQ(pt.error().kind(), Error::Kind::NotEntitled);
  }
  return pt.has_value();
}

std::string emit_line(Runtime& rt) {
  // "secret" is not a public field, so it lands in the "default" group ciphertext that kit_opens
  // reads. Returns "" on failure after recording it.
  auto line = rt.emit_inner("info", "a.b", obj({{"secret", 1}}), std::nullopt, std::nullopt, std::nullopt,
                            Json::object());
  EXPECT_TRUE(line && *line) << (line ? "" : line.error().message());
  return line && *line ? **line : std::string();
}

TEST(AdminVerbs, KitNamesAreCheckedFirstAndNothingIsWritten) {
  RuntimeEnv env;
  Ceremony c;
  make_ceremony(c);
  auto rt = init(c);
  // Snapshots taken before the bad calls, to prove afterwards that none of them wrote anything.
  const std::string state_before = get(state_path(c));
  const std::string log_before = read_or_empty(admin_log(c));

  // The expected message quotes the group name into its examples, so the head differs between
  // "default" and "nope".
  const auto prefix = [](const std::string& group) {
    return "invalid configuration: admin_add_recipient: out_kit_path basename must end with '.ryx.mykit' (e.g. \"" +
           group + "\".ryx.mykit, or \"" + group + "\"_alt.ryx.mykit for a second kit in the same group), got ";
  };
  // Each path pairs with the basename the message shows. "/", "x/.." and "d/k.ryx.mykit/.." show
  // an empty name, and a trailing slash is dropped. The suffix check is case sensitive, and quotes
  // are escaped.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"alice.kit", "\"alice.kit\"."},     {".ryx.mykit", "\".ryx.mykit\"."},   {"", "\"\"."},
      {"/", "\"\"."},                       {"x/..", "\"\"."},                   {"a.RYX.MYKIT", "\"a.RYX.MYKIT\"."},
      {"d/.ryx.mykit/", "\".ryx.mykit\"."}, {"d/\"q\".kit", "\"\\\"q\\\".kit\"."}, {"d/k.ryx.mykit/..", "\"\"."},
  };
  for (const auto& [path, shown] : cases) {
    for (const char* group : {"default", "nope"}) {  // the name is checked before the group
      auto r = rt->admin_add_recipient(group, path, std::nullopt);
      ASSERT_FALSE(r) << path;
      EXPECT_EQ(r.error().kind(), Error::Kind::InvalidConfig);
      const std::string msg = r.error().message();
      // Only the head, up to the space after the shown name, is compared exactly; of the tail only
      // the mention of admin_add_agent_runtime is checked.
      const std::string head = prefix(group) + shown + " ";
      EXPECT_EQ(msg.substr(0, head.size()), head) << path;
      EXPECT_NE(msg.find("admin_add_agent_runtime"), std::string::npos);
    }
  }
  // Paths such as "d/..." are relative; the folder "d" would appear under the working directory if
  // anything were created before the name check.
  EXPECT_FALSE(std::filesystem::exists("d"));
  EXPECT_EQ(get(state_path(c)), state_before);
  EXPECT_EQ(read_or_empty(admin_log(c)), log_before);
  // The count is still 0, so no failed call recorded a revocation.
  EXPECT_EQ(rt->admin_revoked_count("default").value(), 0u);

  // A kit path into folders that do not exist yet, or spelled with "." and
  // trailing slashes, is fine.
  EXPECT_EQ(rt->admin_add_recipient("default", c.dir() + "/new/dir/alice.ryx.mykit", std::nullopt).value(), 1u);
  // Leaf 0 is the own kit, so the first add got leaf 1 and this one leaf 2. Missing folders are
  // created and "." segments are accepted.
  EXPECT_EQ(rt->admin_add_recipient("default", c.dir() + "/new/./bob.ryx.mykit", std::nullopt).value(), 2u);
  EXPECT_TRUE(std::filesystem::exists(c.dir() + "/new/dir/alice.ryx.mykit"));
}

TEST(AdminVerbs, GroupAndLeafErrors) {
  RuntimeEnv env;
  Ceremony c;
  make_ceremony(c);
  auto rt = init(c);
  const std::string kit = c.dir() + "/k.ryx.mykit";
  struct Case {
    std::string message;
    Error::Kind kind;
    Error error;
  };
  // A call that succeeds shows as an error no case expects.
  const auto err = [](auto r) { return r ? Error::internal("no error") : r.error(); };
  // Each error is computed while the vector is built, in the listed order, so every call has run
  // before the loop checks them. Failed calls must not consume leaves, as the later add still gets
  // leaf 1.
  const std::vector<Case> cases = {
      {"invalid configuration: admin_add_recipient: group \"other\" is not a ryx publisher group in this runtime",
       Error::Kind::InvalidConfig, err(rt->admin_add_recipient("other", kit, std::nullopt))},
      {"invalid configuration: admin_add_recipient: group \"a\\\"b\" is not a ryx publisher group in this runtime",
       Error::Kind::InvalidConfig, err(rt->admin_add_recipient("a\"b", kit, std::nullopt))},
      {"invalid configuration: admin_revoke_recipient: group \"other\" is not a ryx publisher group",
       Error::Kind::InvalidConfig, err(rt->admin_revoke_recipient("other", 1))},
      {"invalid configuration: admin_revoked_count: group \"nope\" is not a ryx publisher group",
       Error::Kind::InvalidConfig, err(rt->admin_revoked_count("nope"))},
      {"invalid configuration: admin_revoke_recipient: leaf 300 of group \"default\" is outside the tree (0..255)",
       Error::Kind::InvalidConfig, err(rt->admin_revoke_recipient("default", 300))},
      {"invalid configuration: admin_revoke_recipient: leaf 256 of group \"default\" is outside the tree (0..255)",
       Error::Kind::InvalidConfig, err(rt->admin_revoke_recipient("default", 256))},
      {"invalid configuration: admin_revoke_recipient: leaf 18446744073709551615 of group \"default\" is outside "
       "the tree (0..255)",
       Error::Kind::InvalidConfig, err(rt->admin_revoke_recipient("default", UINT64_MAX))},
      // Leaf 0 is the device's own kit.
      {"invalid configuration: admin_revoke_recipient: leaf 0 of group \"default\" is this device's own kit; "
       "revoking it would cut this device off",
       Error::Kind::InvalidConfig, err(rt->admin_revoke_recipient("default", 0))},
      // Only leaf 0 (the own kit) has been handed out.
      {"invalid configuration: admin_revoke_recipient: leaf 1 of group \"default\" has not been issued",
       Error::Kind::InvalidConfig, err(rt->admin_revoke_recipient("default", 1))},
      {"invalid configuration: admin_revoke_recipient: leaf 255 of group \"default\" has not been issued",
       Error::Kind::InvalidConfig, err(rt->admin_revoke_recipient("default", 255))},
  };
  for (const Case& k : cases) {
    EXPECT_EQ(k.error.kind(), k.kind);
    EXPECT_EQ(k.error.message(), k.message);
  }
  // The rejected add left no kit and no qz.recipient.* admin event.
  EXPECT_FALSE(std::filesystem::exists(kit));
  EXPECT_FALSE(std::filesystem::exists(admin_log(c)) &&
               get(admin_log(c)).find("qz.recipient.") != std::string::npos);
  const auto state = load_state(state_path(c));
  // next_leaf is still 1: only the own kit's leaf 0 has been used.
  EXPECT_EQ(state.next_leaf(), 1u);
  EXPECT_TRUE(state.revoked().empty());
  EXPECT_EQ(rt->admin_revoked_count("default").value(), 0u);

  // An issued leaf can be revoked, and revoking it again counts once.
  ASSERT_EQ(rt->admin_add_recipient("default", kit, std::nullopt).value(), 1u);
  ASSERT_TRUE(rt->admin_revoke_recipient("default", 1));
  // Revoking an already revoked leaf succeeds again and does not count twice.
  ASSERT_TRUE(rt->admin_revoke_recipient("default", 1));
  EXPECT_EQ(rt->admin_revoked_count("default").value(), 1u);
  EXPECT_EQ(leaves(load_state(state_path(c)).revoked()), (std::vector<std::uint64_t>{1}));
}

TEST(AdminVerbs, ExhaustedTreeWritesNothing) {
  RuntimeEnv env;
  Ceremony c;
  // The own kit plus 255 extra mints uses all 256 leaves of the height-8 tree, so the next add has
  // no leaf left.
  make_ceremony(c, /*extra_mints=*/255);
  auto rt = init(c);
  const std::string before = get(state_path(c));
  auto r = rt->admin_add_recipient("default", c.dir() + "/k.ryx.mykit", std::nullopt);
  ASSERT_FALSE(r);
  // The error kind is Ryx, not InvalidConfig, so the tree refused the mint after the runtime's own
  // checks passed.
  EXPECT_EQ(r.error().kind(), Error::Kind::Ryx);
  EXPECT_TRUE(r.error().message().starts_with(
      "ryx error: tree exhausted: all 256 leaves of a height-8 tree have been issued."));
  EXPECT_FALSE(std::filesystem::exists(c.dir() + "/k.ryx.mykit"));
  EXPECT_EQ(get(state_path(c)), before);
  EXPECT_EQ(read_or_empty(admin_log(c)).find("qz.recipient.added"), std::string::npos);
}

TEST(AdminVerbs, MemoryFileAndCipherMoveTogether) {
  RuntimeEnv env;
  Ceremony c;
  make_ceremony(c);
  auto rt = init(c);
  const std::string own = get(c.keys() + "/default.ryx.mykit");
  const std::string k1 = c.dir() + "/kits/one.ryx.mykit", k2 = c.dir() + "/kits/two.ryx.mykit";
  // The optional third argument gives a recipient identity. The kit is the same either way: both
  // are 0600 and 1881 bytes.
  EXPECT_EQ(rt->admin_add_recipient("default", k1, std::string("did:key:zAlice")).value(), 1u);
  EXPECT_EQ(rt->admin_add_recipient("default", k2, std::nullopt).value(), 2u);
  for (const auto& k : {k1, k2}) {
    EXPECT_EQ(mode_of(k), 0600u);
    EXPECT_EQ(get(k).size(), 1881u);
  }
  EXPECT_EQ(mode_of(state_path(c)), 0600u);
  const std::string before_revoke = emit_line(*rt);
  // Before the revocation, k1 can read new lines.
  EXPECT_TRUE(kit_opens(get(k1), before_revoke));

  ASSERT_TRUE(rt->admin_revoke_recipient("default", 1));
  const auto on_disk = load_state(state_path(c));
  // Leaves 0, 1 and 2 have been used, so next_leaf is 3. The issued set drops revoked leaf 1.
  EXPECT_EQ(on_disk.next_leaf(), 3u);
  EXPECT_EQ(leaves(on_disk.issued()), (std::vector<std::uint64_t>{0, 2}));
  EXPECT_EQ(leaves(on_disk.revoked()), (std::vector<std::uint64_t>{1}));
  // The runtime's in-memory state serialises to exactly the bytes of the state file.
  const auto memory = rt->ryx_publishers().at("default")->lock()->state().to_bytes();
  EXPECT_EQ(get(state_path(c)), std::string(memory.data(), memory.data() + memory.size()));
  EXPECT_EQ(rt->admin_revoked_count("default").value(), 1u);

  const std::string after_revoke = emit_line(*rt);
  // Lines emitted after the revocation shut out k1 and still open with k2 and the device's own
  // kit.
  EXPECT_FALSE(kit_opens(get(k1), after_revoke));
  EXPECT_TRUE(kit_opens(get(k2), after_revoke));
  EXPECT_TRUE(kit_opens(own, after_revoke));  // rebuilt with the own kit

  // The events, fields in the verbs' order; the group fields are private.
  std::vector<Json> events;
  for (const std::string& l : lines_of(get(admin_log(c)))) {
    Json v = *qz_core::parse_json(l);
    if (v["event_type"].get<std::string>().starts_with("qz.recipient.")) events.push_back(std::move(v));
  }
  // Three events: two adds and one revocation, in call order.
  ASSERT_EQ(events.size(), 3u);
  for (const Json& e : events) {
    EXPECT_EQ(e["level"], "info");
    // 86 characters is 64 bytes in unpadded base64url.
    EXPECT_EQ(e["signature"].get<std::string>().size(), 86u);
  }
  EXPECT_EQ(events[0]["event_type"], "qz.recipient.added");
  EXPECT_EQ(events[2]["event_type"], "qz.recipient.revoked");
}

TEST(AdminVerbs, FailuresAfterTheStateWriteAreReported) {
  RuntimeEnv env;
  Ceremony c;
  make_ceremony(c);
  // No admin event can be written: a folder where the log's lock file goes.
  std::filesystem::create_directories(admin_log(c) + ".emit.lock");
  // The runtime starts normally; the blocked lock file only stops admin events from being written.
  auto rt = init(c);
  // The kit cannot be written (its folder is a file): the leaf stays used.
  put(c.dir() + "/blocker", "x");
  // The kit's parent is a regular file, so writing the kit fails with Io.
  auto r = rt->admin_add_recipient("default", c.dir() + "/blocker/k.ryx.mykit", std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), Error::Kind::Io);
  // The state file was already written, so leaf 1 stays used even though no kit exists for it. The
  // next add gets leaf 2.
  EXPECT_EQ(load_state(state_path(c)).next_leaf(), 2u);

  // The admin event cannot be written: the change stands, the error is returned.
  r = rt->admin_add_recipient("default", c.dir() + "/k.ryx.mykit", std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), Error::Kind::Io);
  EXPECT_TRUE(std::filesystem::exists(c.dir() + "/k.ryx.mykit"));
  EXPECT_EQ(load_state(state_path(c)).next_leaf(), 3u);
  // Revoking leaf 2 reports Io because its event cannot be logged. The revocation itself stood, as
  // the count of 1 shows.
  auto v = rt->admin_revoke_recipient("default", 2);
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().kind(), Error::Kind::Io);
  EXPECT_EQ(rt->admin_revoked_count("default").value(), 1u);
  // The vault verbs also write admin events, so they fail the same way.
  EXPECT_EQ(rt->vault_link("did:key:zV", "p").error().kind(), Error::Kind::Io);
  EXPECT_EQ(rt->vault_unlink("did:key:zV", "p", std::nullopt).error().kind(), Error::Kind::Io);
}

TEST(AdminVerbs, AMintedKitIsStoredOnlyOverTheStateItWasMintedFrom) {
  RuntimeEnv env;
  Ceremony c;
  make_ceremony(c);
  auto rt = init(c);
  // Minting hands out leaf 1 but does not yet store anything, so the next add sees the same state
  // and also takes leaf 1.
  auto minted = rt->admin_mint_kit("default");
  ASSERT_TRUE(minted) << minted.error().message();
  EXPECT_EQ(minted->leaf, 1u);
  // An add in between hands out the same leaf: the state file is still
  // there, but holds another state than the kit was minted from.
  ASSERT_EQ(rt->admin_add_recipient("default", c.dir() + "/k.ryx.mykit", std::nullopt).value(), 1u);
  const std::string after_add = get(state_path(c));
  // The file now holds the state after the add, not the one the kit was minted from. Storing is
  // refused rather than overwriting that add.
  auto stored = rt->admin_store_minted(*minted);
  ASSERT_FALSE(stored);
  EXPECT_EQ(stored.error().kind(), Error::Kind::KeystoreDiverged);
  EXPECT_EQ(stored.error().message(),
            "keystore state for group \"default\" has diverged on disk; re-read and retry the admin verb");
  EXPECT_EQ(get(state_path(c)), after_add);
  // The refused store changed nothing: the next add continues from the add's state with leaf 2.
  EXPECT_EQ(rt->admin_add_recipient("default", c.dir() + "/k2.ryx.mykit", std::nullopt).value(), 2u);
}

TEST(AdminVerbs, TheStateFileIsTheReferenceBetweenRuntimes) {
  RuntimeEnv env;
  Ceremony c;
  make_ceremony(c);
  auto a = init(c);
  auto b = init(c);  // started before any change
  EXPECT_EQ(a->admin_add_recipient("default", c.dir() + "/a1.ryx.mykit", std::nullopt).value(), 1u);
  // b was started before a's add yet gets leaf 2, so each verb rereads the state file rather than
  // trusting memory.
  EXPECT_EQ(b->admin_add_recipient("default", c.dir() + "/b2.ryx.mykit", std::nullopt).value(), 2u);
  ASSERT_TRUE(b->admin_revoke_recipient("default", 1));
  ASSERT_TRUE(a->admin_revoke_recipient("default", 2));  // keeps b's revocation
  EXPECT_EQ(leaves(load_state(state_path(c)).revoked()), (std::vector<std::uint64_t>{1, 2}));
  // a was not told of b's revocation yet counts it, since the count also follows the file.
  EXPECT_EQ(a->admin_revoked_count("default").value(), 2u);

  // b's next line follows a's revocation without any verb of its own.
  ASSERT_TRUE(a->admin_add_recipient("default", c.dir() + "/a3.ryx.mykit", std::nullopt));
  // b emits without running any verb, yet its line shuts out b2 (revoked by a) and opens with a3
  // (added by a). Emit follows the file too.
  const std::string line = emit_line(*b);
  EXPECT_FALSE(kit_opens(get(c.dir() + "/b2.ryx.mykit"), line));
  EXPECT_TRUE(kit_opens(get(c.dir() + "/a3.ryx.mykit"), line));
  EXPECT_EQ(b->admin_revoked_count("default").value(), 2u);

  // A state file that does not parse stops the verbs; nothing changes. An
  // emit keeps the cipher it has.
  const std::string good = get(state_path(c));
  // Written beside the state file and renamed over it, so the broken content replaces the file in
  // one step.
  put_secret(state_path(c) + ".new", bv("garbage"));
  std::filesystem::rename(state_path(c) + ".new", state_path(c));
  // With the state unreadable, b keeps its last cipher: b2 is still shut out and a3 still opens.
  const std::string kept = emit_line(*b);
  EXPECT_FALSE(kit_opens(get(c.dir() + "/b2.ryx.mykit"), kept));
  EXPECT_TRUE(kit_opens(get(c.dir() + "/a3.ryx.mykit"), kept));
  const std::string kit = c.dir() + "/x.ryx.mykit";
  // Both verbs stop on the parse error before doing anything, so no kit is written and the broken
  // file is left as is.
  const Error errors[] = {a->admin_add_recipient("default", kit, std::nullopt).error(),
                          a->admin_revoke_recipient("default", 3).error()};
  for (const Error& e : errors) {
    EXPECT_EQ(e.kind(), Error::Kind::Ryx);
    EXPECT_TRUE(e.message().starts_with("ryx error: malformed publisher_state wire data: ")) << e.message();
  }
  EXPECT_EQ(get(state_path(c)), "garbage");
  EXPECT_FALSE(std::filesystem::exists(kit));
  // The count still reports 2 while the file does not parse.
  EXPECT_EQ(a->admin_revoked_count("default").value(), 2u);
  put_secret(state_path(c), bv(good));
}

// ---- many processes ----------------------------------------------------------

constexpr int kAddsPerChild = 6;

// Adds kAddsPerChild kits named after the process, then revokes its first.
int child_admin(const std::string& yaml, const std::string& dir) {
  auto rt = Runtime::init_with_options(yaml);
  // Exit codes 3, 4 and 5 tell which step failed in the child.
  if (!rt) return 3;
  // The verbs start only after the go signal, so the three processes' adds overlap.
  wait_for_go();
  std::optional<std::uint64_t> first;
  for (int i = 0; i < kAddsPerChild; ++i) {
    // The pid and loop index make every kit name unique across the processes.
    const std::string out = dir + "/p" + std::to_string(::getpid()) + "_" + std::to_string(i) + ".ryx.mykit";
    auto leaf = (*rt)->admin_add_recipient("default", out, std::nullopt);
    if (!leaf) return 4;
    // Remembers the first leaf this process was given; that is the one it revokes.
    if (!first) first = *leaf;
  }
  return (*rt)->admin_revoke_recipient("default", *first) ? 0 : 5;
}

// Runs during static initialisation in every process. In a child spawned with both variables set,
// it runs child_admin and leaves through _exit before gtest starts. In the parent it just yields
// false.
const bool child_mode_ran = [] {
  const char* yaml = std::getenv("QZ_ADMIN_TEST_YAML");
  const char* dir = std::getenv("QZ_ADMIN_TEST_DIR");
  if (yaml == nullptr || dir == nullptr) return false;
  ::_exit(child_admin(yaml, dir));
}();

TEST(AdminVerbs, ProcessesShareOneKeystore) {
  RuntimeEnv env;
  Ceremony c;
  make_ceremony(c);
  const std::string kits = c.dir() + "/kits";
  std::filesystem::create_directories(kits);
  int go[2];
  // O_CLOEXEC keeps the pipe from leaking into processes other than the ones spawn_self hands it
  // to.
  ASSERT_EQ(::pipe2(go, O_CLOEXEC), 0);
  std::vector<pid_t> pids;
  for (int i = 0; i < 3; ++i) {
    pids.push_back(spawn_self({"QZ_ADMIN_TEST_YAML=" + c.yaml(), "QZ_ADMIN_TEST_DIR=" + kits}, go[0]));
  }
  ::close(go[0]);
  ::close(go[1]);
  for (pid_t pid : pids) {
    int status = 0;
    // waitpid is retried while a signal interrupts it. Each child must exit normally with 0,
    // meaning all its adds and its revocation succeeded.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }

  // Every kit is the one the publisher mints for its leaf, each leaf once.
  auto model = qz_ryx::PublisherState::create(publisher_seed());
  std::vector<std::string> expected_kits;
  // Leaves 0 through 18: the own kit plus 3 × 6 added kits.
  for (int leaf = 0; leaf <= 3 * kAddsPerChild; ++leaf) {
    expected_kits.push_back(std::string(reinterpret_cast<const char*>((*model.mint()->to_bytes()).data()), 1881));
  }
  std::set<std::uint64_t> seen;
  // Each file in kits must parse, carry a leaf no other file has, and match the model's bytes for
  // that leaf.
  for (const auto& entry : std::filesystem::directory_iterator(kits)) {
    const std::string kit = get(entry.path().string());
    const auto parsed = qz_ryx::ReaderKit::from_bytes(bv(kit));
    ASSERT_TRUE(parsed);
    EXPECT_TRUE(seen.insert(parsed->leaf).second) << "leaf " << parsed->leaf << " minted twice";
    EXPECT_EQ(kit, expected_kits.at(parsed->leaf));
  }
  // 18 kits: the own kit lives in the keystore, not in this folder.
  EXPECT_EQ(seen.size(), 3u * kAddsPerChild);

  // The state keeps every change: all adds and the three revocations.
  const auto state = load_state(state_path(c));
  // 19 leaves used. 3 are revoked, so 19 − 3 = 16 remain issued.
  EXPECT_EQ(state.next_leaf(), 1u + 3 * kAddsPerChild);
  EXPECT_EQ(state.revoked_count(), 3u);
  EXPECT_EQ(state.issued_count(), 1u + 3 * kAddsPerChild - 3);
  std::size_t added = 0, revoked = 0;
  for (const std::string& l : lines_of(get(admin_log(c)))) {
    // Counts the lines that contain the quoted event type.
    added += l.find("\"qz.recipient.added\"") != std::string::npos;
    revoked += l.find("\"qz.recipient.revoked\"") != std::string::npos;
  }
  EXPECT_EQ(added, 3u * kAddsPerChild);
  EXPECT_EQ(revoked, 3u);
}

}  // namespace

namespace {

// ---- vault links ---------------------------------------------------------------

std::vector<Json> vault_events(const Ceremony& c) {
  std::vector<Json> out;
  // read_or_empty lets this run before any admin event exists.
  for (const std::string& l : lines_of(read_or_empty(admin_log(c)))) {
    Json v = *qz_core::parse_json(l);
    if (v["event_type"].get<std::string>().starts_with("qz.vault.")) out.push_back(std::move(v));
  }
  return out;
}

// Only the shape is checked: 32 characters, 'T' at 10, '.' at 19, six digits at 20..25, and a
// "+00:00" suffix. The other digits are not checked.
bool rfc3339_micros(const std::string& t) {
  // "2026-04-21T18:59:20.605157+00:00"
  if (t.size() != 32 || !t.ends_with("+00:00") || t[10] != 'T' || t[19] != '.') return false;
  return std::all_of(t.begin() + 20, t.begin() + 26, [](char ch) { return ch >= '0' && ch <= '9'; });
}

TEST(AdminVerbs, VaultLinksFollowTheReplayedState) {
  RuntimeEnv env;
  Ceremony c;
  make_ceremony(c);
  // The vault fields are made public so they appear as plain members of the events.
  c.write_config(std::string("public_fields: [run_id, vault_identity, project_id, linked_at, unlinked_at, reason]\n") +
                 "groups:\n  default:\n    cipher: ryx\n");
  auto rt = init(c);
  ASSERT_TRUE(rt->vault_link("did:key:zV", "B"));
  ASSERT_TRUE(rt->vault_link("did:key:zV", "B"));  // open already: nothing written
  ASSERT_EQ(vault_events(c).size(), 1u);
  const Json linked = vault_events(c)[0];
  std::vector<std::string> keys;
  for (const auto& [k, v] : linked.items()) keys.push_back(k);
  // The last keys of the link event are the vault fields in the verb's order, followed by run_id.
  EXPECT_EQ(std::vector<std::string>(keys.end() - 4, keys.end()),
            (std::vector<std::string>{"vault_identity", "project_id", "linked_at", "run_id"}));
  EXPECT_TRUE(rfc3339_micros(linked["linked_at"].get<std::string>())) << linked["linked_at"];
  EXPECT_EQ(linked["level"], "info");

  // One link per vault: unlinking under another project closes it.
  ASSERT_TRUE(rt->vault_unlink("did:key:zV", "A", std::nullopt));
  // The state replayed from the admin log holds one link, still naming B with the original
  // linked_at. Its unlinked_at comes from the unlink event.
  auto state = rt->admin_state();
  ASSERT_TRUE(state);
  ASSERT_EQ(state->vault_links.size(), 1u);
  EXPECT_EQ(state->vault_links[0].project_id, "B");
  EXPECT_EQ(state->vault_links[0].linked_at, linked["linked_at"].get<std::string>());
  const Json unlinked = vault_events(c)[1];
  EXPECT_EQ(state->vault_links[0].unlinked_at, unlinked["unlinked_at"].get<std::string>());
  keys.clear();
  for (const auto& [k, v] : unlinked.items()) keys.push_back(k);
  EXPECT_EQ(std::vector<std::string>(keys.end() - 5, keys.end()),
            (std::vector<std::string>{"vault_identity", "project_id", "unlinked_at", "reason", "run_id"}));
  // No reason given is written as JSON null.
  EXPECT_TRUE(unlinked["reason"].is_null());
  EXPECT_TRUE(rfc3339_micros(unlinked["unlinked_at"].get<std::string>()));

  // A later link opens it again; an empty reason stays a text.
  ASSERT_TRUE(rt->vault_link("did:key:zV", "B"));
  ASSERT_TRUE(rt->vault_unlink("did:key:zV", "B", std::string()));
  // Four events: link, unlink, link, unlink.
  ASSERT_EQ(vault_events(c).size(), 4u);
  EXPECT_EQ(vault_events(c)[3]["reason"], "");

  // An empty vault identity fails the event schema with Malformed, and no event is written.
  auto empty = rt->vault_link("", "B");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().kind(), Error::Kind::Malformed);
  EXPECT_TRUE(empty.error().message().ends_with(
      "failed schema: field \"vault_identity\": expected String, got \"\""))
      << empty.error().message();
  EXPECT_EQ(vault_events(c).size(), 4u);
}

}  // namespace
