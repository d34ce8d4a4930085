// Group states from the keystore: which files make which cipher, the order
// of the reader kits, rebuilds, reloads and the publisher state keystore.
#include <gtest/gtest.h>

#include <filesystem>

#include "qz_core/fs_storage.hpp"
#include "qz_core/runtime.hpp"
#include "qz_core/runtime/group_state.hpp"
#include "runtime_test_util.hpp"

namespace {

using qz_core::Bytes;
using qz_core::Error;
using qz_core::FsStorage;
using namespace qz_core::cipher_build;
using namespace qz_test;

// The leaves of the kits a cipher reads with, in order.
std::vector<std::uint64_t> kit_leaves(const qz_core::cipher::GroupCipher& c) {
  // Tries the cipher as a reader first, then as a publisher's attached reader, and yields an empty
  // list when it is neither or the publisher holds no reader.
  const qz_core::cipher::RyxReaderCipher* reader = dynamic_cast<const qz_core::cipher::RyxReaderCipher*>(&c);
  if (reader == nullptr) {
    const auto* pub = dynamic_cast<const qz_core::cipher::RyxPublisherCipher*>(&c);
    if (pub == nullptr || pub->reader() == nullptr) return {};
    reader = pub->reader();
  }
  std::vector<std::uint64_t> out;
  for (const auto& k : reader->kits()) out.push_back(k.leaf);
  return out;
}

// Parses the stored kit bytes as a reader kit and returns the leaf recorded in it.
std::uint64_t leaf_of(const qz_base::SecretBytes& kit) { return qz_ryx::ReaderKit::from_bytes(kit.span())->leaf; }

TEST(RuntimeGroupState, KitDiscoveryOrder) {
  Ceremony c;
  FsStorage fs;
  // Kits of leaves 0..5: 0 current, 1/2/3 retired as "2", "10", "x", 4/5 revoked as "x" and "5".
  const auto kits = c.make_ryx_group("g", 6, /*store_state=*/true, /*store_kit=*/true);
  // Traced against the expected order below: the current kit comes first, then retired ".+10"
  // (leaf 2) before ".2" (leaf 1), with ".retired.x" (leaf 3) left out, then revoked ".5" (leaf 5)
  // before ".x" (leaf 4).
  put_secret(c.keys() + "/g.ryx.mykit.retired.2", kits[1]);
  put_secret(c.keys() + "/g.ryx.mykit.retired.+10", kits[2]);
  put_secret(c.keys() + "/g.ryx.mykit.retired.x", kits[3]);
  put_secret(c.keys() + "/g.ryx.mykit.revoked.x", kits[4]);
  put_secret(c.keys() + "/g.ryx.mykit.revoked.5", kits[5]);
  // A file of another group with the same suffix shape must not leak into group g.
  put_secret(c.keys() + "/other.ryx.mykit.retired.99", kits[5]);

  // The same storage object is passed to both builds, so the second build sees the keystore after
  // the file removal.
  auto built = build_cipher_with_admin_with_storage("ryx", c.keys(), "g", fs);
  ASSERT_TRUE(built) << built.error().message();
  EXPECT_EQ(kit_leaves(*built->cipher), (std::vector<std::uint64_t>{0, 2, 1, 5, 4}));
  ASSERT_TRUE(built->own_kit);
  EXPECT_EQ(leaf_of(*built->own_kit), 0u);
  ASSERT_TRUE(built->publisher);
  // The publisher is built without a reader attached, so the read order above comes from the
  // cipher itself.
  EXPECT_EQ(built->publisher->reader(), nullptr);

  // Without the current kit, the own kit is the highest retired one.
  std::filesystem::remove(c.keys() + "/g.ryx.mykit");
  built = build_cipher_with_admin_with_storage("ryx", c.keys(), "g", fs);
  ASSERT_TRUE(built);
  // Leaf 2 is the kit stored under ".retired.+10", which is the own kit once the current kit is
  // gone.
  EXPECT_EQ(leaf_of(*built->own_kit), 2u);
}

TEST(RuntimeGroupState, FilesDecideTheCipher) {
  Ceremony c;
  FsStorage fs;
  // The flags are store_state and store_kit: "pubonly" gets only a state file and "readonly" only
  // a kit.
  c.make_ryx_group("pubonly", 1, true, false);
  c.make_ryx_group("readonly", 1, false, true);

  auto pub = build_cipher_with_admin_with_storage("ryx", c.keys(), "pubonly", fs);
  ASSERT_TRUE(pub);
  EXPECT_TRUE(pub->publisher);
  EXPECT_FALSE(pub->own_kit);
  // A state file alone is enough to encrypt, even with no own kit to read with.
  EXPECT_TRUE(pub->cipher->encrypt(qz_test::bv("x")));

  auto rd = build_cipher_with_admin_with_storage("ryx", c.keys(), "readonly", fs);
  ASSERT_TRUE(rd);
  EXPECT_FALSE(rd->publisher);
  EXPECT_TRUE(rd->own_kit);
  auto enc = rd->cipher->encrypt(qz_test::bv("x"));
  ASSERT_FALSE(enc);
  EXPECT_EQ(enc.error().kind(), Error::Kind::NotAPublisher);

  struct Case {
    const char* kind;
    const char* group;
    Error::Kind error;
    std::string message;
  };
  // Cipher names are matched exactly, so case and leading spaces fail, and each failure message is
  // compared in full.
  const Case cases[] = {
      {"ryx", "none", Error::Kind::InvalidConfig,
       "invalid configuration: ryx group none: no none.ryx.state and no none.ryx.mykit in keystore"},
      {"RYX", "pubonly", Error::Kind::InvalidConfig, "invalid configuration: unknown cipher \"RYX\""},
      {" ryx", "pubonly", Error::Kind::InvalidConfig, "invalid configuration: unknown cipher \" ryx\""},
      {"hibe", "pubonly", Error::Kind::InvalidConfig,
       "invalid configuration: hibe group pubonly: no pubonly.hibe.mpk in keystore"},
      {"jwe", "pubonly", Error::Kind::NotImplemented, std::string("feature not implemented: ") + kHostRuntimeOnly},
      {"bearer", "pubonly", Error::Kind::NotImplemented, std::string("feature not implemented: ") + kHostRuntimeOnly},
  };
  for (const Case& k : cases) {
    auto r = build_cipher_with_admin_with_storage(k.kind, c.keys(), k.group, fs);
    ASSERT_FALSE(r) << k.kind;
    EXPECT_EQ(r.error().kind(), k.error);
    EXPECT_EQ(r.error().message(), k.message);
  }

  // A malformed state file is the scheme's error.
  put_secret(c.keys() + "/bad.ryx.state", qz_test::bv("not a state"));
  // The state file exists, so the build goes past the missing-file check and the parse error keeps
  // the scheme's kind, Ryx, instead of InvalidConfig.
  auto bad = build_cipher_with_admin_with_storage("ryx", c.keys(), "bad", fs);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), Error::Kind::Ryx);
}

TEST(RuntimeGroupState, IndexKeysPerGroupAndEpoch) {
  // A fixed master key keeps the tokens reproducible within the test.
  std::array<std::uint8_t, 32> master{};
  master.fill(0x42);
  const auto token = [&](const char* group, std::uint64_t epoch) {
    return qz_core::IndexKey::derive(master, "c1", group, epoch).token("n", qz_test::bv("\"abc\""));
  };
  // The info string joins the prefix, client, group and epoch with colons: "c1", "pii", 0 gives
  // "qz-index:v1:c1:pii:0".
  EXPECT_EQ(qz_core::index_key_info("c1", "pii", 0), "qz-index:v1:c1:pii:0");
  // Changing either the group or the epoch changes the token, while the same inputs give the same
  // token.
  EXPECT_NE(token("pii", 0), token("ops", 0));
  EXPECT_NE(token("pii", 0), token("pii", 1));
  EXPECT_EQ(token("pii", 0), token("pii", 0));
  EXPECT_EQ(token("pii", 0).size(), qz_core::kIndexTokenLen);
}

TEST(RuntimeGroupState, RuntimeMapsRebuildAndReload) {
  RuntimeEnv env;
  Ceremony c;
  const auto kits = c.make_ryx_group("g", 2);
  // Storing kits[1] as a retired kit of g makes g read with leaves 0 and 1.
  put_secret(c.keys() + "/g.ryx.mykit.retired.1", kits[1]);
  c.make_ryx_group("r", 1, false, true);
  c.write_config("public_fields: [run_id]\ngroups:\n  g:\n    cipher: ryx\n  r:\n    cipher: ryx\n");
  auto rt = qz_core::Runtime::init_with_options(c.yaml());
  ASSERT_TRUE(rt) << rt.error().message();
  auto& runtime = **rt;
  EXPECT_EQ(runtime.groups().size(), 2u);
  // Only groups with a state file get a publisher, so this is one even though both groups have an
  // own kit.
  EXPECT_EQ(runtime.ryx_publishers().size(), 1u);  // "r" has no state file
  EXPECT_TRUE(runtime.own_kit_bytes().at("g").has_value());
  EXPECT_TRUE(runtime.own_kit_bytes().at("r").has_value());
  EXPECT_EQ(kit_leaves(*runtime.groups().at("g")->read()->cipher), (std::vector<std::uint64_t>{0, 1}));

  // A rebuild after a recipient verb reads with the own kit only.
  auto rebuilt = [&] {
    // The publisher lock lives only inside the lambda, so it is released before the swap below.
    auto pub = runtime.ryx_publishers().at("g")->lock();
    const auto& own = *runtime.own_kit_bytes().at("g");
    return rebuild_ryx_cipher(pub->state(), own.span());
  }();
  ASSERT_TRUE(rebuilt);
  // The swap replaces the group's cipher with the rebuilt one, which drops the retired kit from
  // the read path.
  ASSERT_TRUE(runtime.swap_group_cipher("g", *rebuilt));
  EXPECT_EQ(kit_leaves(*runtime.groups().at("g")->read()->cipher), (std::vector<std::uint64_t>{0}));

  // A reload builds from the keystore again; an unconfigured group is left alone.
  ASSERT_TRUE(runtime.reload_group_cipher("g"));
  EXPECT_EQ(kit_leaves(*runtime.groups().at("g")->read()->cipher), (std::vector<std::uint64_t>{0, 1}));
  // A group missing from the configuration counts as success and nothing is built.
  EXPECT_TRUE(runtime.reload_group_cipher("nope"));
  // A failing reload changes nothing.
  std::filesystem::remove(c.keys() + "/r.ryx.mykit");
  // With its only kit gone, "r" has neither a state file nor a kit, so the build fails and the old
  // cipher stays readable.
  auto failed = runtime.reload_group_cipher("r");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), Error::Kind::InvalidConfig);
  EXPECT_EQ(kit_leaves(*runtime.groups().at("r")->read()->cipher), (std::vector<std::uint64_t>{0}));
}

TEST(RuntimeGroupState, LocalKeystoreCompareAndSwap) {
  Ceremony c;
  auto storage = std::make_shared<FsStorage>();
  // The keystore writes through the shared storage into the ceremony's key directory.
  qz_core::LocalKeystore ks(c.keys(), storage);
  auto none = ks.read_state("g");
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());

  // Passing no expectation means the state must not exist yet; the write creates the file with
  // mode 0600.
  ASSERT_TRUE(ks.write_state("g", std::nullopt, qz_test::bv("v1")));
  EXPECT_EQ(qz_test::mode_of(c.keys() + "/g.ryx.state"), 0600u);
  auto read = ks.read_state("g");
  ASSERT_TRUE(read && read->has_value());
  EXPECT_EQ(std::string((*read)->data(), (*read)->data() + (*read)->size()), "v1");

  // "Must not exist yet" and a stale expectation both diverge.
  for (const std::optional<qz_core::ByteView> expected : {std::optional<qz_core::ByteView>{},
                                                          std::optional<qz_core::ByteView>(qz_test::bv("v0"))}) {
    auto diverged = ks.write_state("g", expected, qz_test::bv("v2"));
    ASSERT_FALSE(diverged);
    // The write error is converted to a general Error so its KeystoreDiverged payload can be read.
    const Error e = diverged.error().to_error();
    EXPECT_EQ(e.kind(), Error::Kind::KeystoreDiverged);
    EXPECT_EQ(e.get<Error::KeystoreDiverged>()->group, "g");
  }
  // Only an expectation that matches the stored bytes lets the write replace them.
  ASSERT_TRUE(ks.write_state("g", qz_test::bv("v1"), qz_test::bv("v2")));
  EXPECT_EQ(get(c.keys() + "/g.ryx.state"), "v2");
}

}  // namespace
