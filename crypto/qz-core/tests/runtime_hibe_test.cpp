// HIBE groups in the runtime: the group's cipher built from its keystore
// files (required and optional files, read order, exact refusal texts, I/O
// faults), and a runtime that encrypts an event for a HIBE group and reads
// it back.
#include <gtest/gtest.h>

#include <functional>

#include "qz_base/codec.hpp"
#include "qz_bbg/bbg.hpp"
#include "qz_core/cipher/hibe.hpp"
#include "qz_core/fs_storage.hpp"
#include "qz_core/runtime.hpp"
#include "qz_core/runtime/group_state.hpp"
#include "qz_core/runtime/read.hpp"
#include "qz_core/sealed_object.hpp"
#include "runtime_test_util.hpp"

namespace {

using qz_base::SecretBytes;
using qz_bbg::Identity;
using qz_bbg::PrivateKey;
using qz_core::Bytes;
using qz_core::Error;
using qz_core::FileMode;
using qz_core::FsStorage;
using qz_core::Json;
using qz_core::Result;
using qz_core::cipher::HibeCipher;
using qz_core::cipher_build::build_cipher_with_admin_with_storage;
using qz_core::cipher_build::build_hibe_cipher_with_storage;
using namespace qz_test;

Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

// One HIBE authority for the whole suite; every key below comes from it
// through setup, keygen and delegate.
struct Authority {
  Bytes params_bytes;
  qz_bbg::PublicParams params;
  SecretBytes msk_bytes;
  qz_bbg::MasterKey msk;

  static Authority make() {
    auto out = qz_bbg::setup(3).value();
    auto params = qz_bbg::PublicParams::from_bytes(out.params).value();
    auto msk = qz_bbg::MasterKey::from_bytes(out.master_key.span()).value();
    return Authority{std::move(out.params), std::move(params), std::move(out.master_key), std::move(msk)};
  }
  PrivateKey key(std::string_view path) const {
    return qz_bbg::keygen(params, msk, Identity::try_from_str_path(path).value()).value();
  }
  // The key of `parent` + "/" + `label`, delegated from the parent's key.
  SecretBytes delegated(std::string_view parent, std::string_view label) const {
    return qz_bbg::delegate(params, key(parent), bytes_of(label)).value().to_bytes();
  }
  Bytes seal(std::string_view path, std::string_view body, std::string_view aad = "") const {
    return qz_bbg::seal::seal_with_aad(params, Identity::try_from_str_path(path).value(), bytes_of(body),
                                       bytes_of(aad))
        .value();
  }
};

const Authority& auth() {
  static const Authority* a = new Authority(Authority::make());
  return *a;
}

// The storage of the tests: the file system, with a record of every file
// read and optional faults on reads of one path and on listings.
class TestStorage final : public FsStorage {
 public:
  qz_core::IoResult<Bytes> read_bytes(const std::string& path) override {
    reads.push_back(path.substr(path.rfind('/') + 1));
    if (path == fail_read) return std::unexpected(qz_core::IoError::from_errno(EACCES));
    return FsStorage::read_bytes(path);
  }
  qz_core::IoResult<Bytes> read_bytes_no_follow(const std::string& path) override {
    reads.push_back(path.substr(path.rfind('/') + 1));
    if (path == fail_read) return std::unexpected(qz_core::IoError::from_errno(EACCES));
    return FsStorage::read_bytes_no_follow(path);
  }
  qz_core::IoResult<std::vector<std::string>> list(const std::string& dir) override {
    if (fail_list) return std::unexpected(qz_core::IoError::from_errno(EIO));
    return FsStorage::list(dir);
  }

  std::vector<std::string> reads;
  std::string fail_read;
  bool fail_list = false;
};

// A keystore directory written through the storage; key files are secret.
class Keystore {
 public:
  void put_file(std::string_view name, qz_core::ByteView bytes, bool secret = false) {
    auto r = fs.write_bytes(path(name), bytes, secret ? FileMode::Secret : FileMode::Normal);
    if (!r) throw std::runtime_error("cannot write " + std::string(name));
  }
  void put_text(std::string_view name, std::string_view text) { put_file(name, bytes_of(text)); }
  void put_key(std::string_view name, const SecretBytes& key) { put_file(name, key.span(), true); }
  // The two required files: public parameters and own identity path.
  void put_public(std::string_view group, std::string_view idpath) {
    put_file(std::string(group) + ".hibe.mpk", auth().params_bytes);
    put_text(std::string(group) + ".hibe.idpath", idpath);
  }
  std::string path(std::string_view name) const { return tmp / name; }
  const std::string& dir() const { return tmp.path(); }

  Result<std::shared_ptr<const qz_core::cipher::GroupCipher>> build(std::string_view group = "g") {
    return build_hibe_cipher_with_storage(dir(), group, fs);
  }
  const HibeCipher& as_hibe(const std::shared_ptr<const qz_core::cipher::GroupCipher>& c) {
    return dynamic_cast<const HibeCipher&>(*c);
  }

  TempDir tmp;
  TestStorage fs;
};

// The plaintext as text, or the error's message (engine or scheme error).
template <class E>
std::string decrypted(const std::expected<Bytes, E>& r) {
  if (!r) return "<error: " + r.error().message() + ">";
  return std::string(r->begin(), r->end());
}

void expect_not_entitled(const Result<Bytes>& r) {
  ASSERT_FALSE(r.has_value());
  ASSERT_EQ(r.error().kind(), Error::Kind::NotEntitled) << r.error().message();
  EXPECT_EQ(r.error().get<Error::NotEntitled>()->group, "hibe");
}

TEST(RuntimeHibeBuild, EveryFileFeedsTheCipher) {
  Keystore ks;
  ks.put_public("g", "org/a");
  ks.put_key("g.hibe.sk", auth().delegated("org", "a"));
  ks.put_text("g.hibe.idpath.history", "org/old\norg/b\n");
  ks.put_key("g.hibe.sk.previous.2", auth().key("org/old").to_bytes());
  ks.put_key("g.hibe.sk.previous.10", auth().key("x").to_bytes());
  // Not earlier keys of g: no dot after "previous", and another group's.
  ks.put_key("g.hibe.sk.previousX", auth().key("y").to_bytes());
  ks.put_key("h.hibe.sk.previous.1", auth().key("y").to_bytes());

  auto built = build_cipher_with_admin_with_storage("hibe", ks.dir(), "g", ks.fs);
  ASSERT_TRUE(built) << built.error().message();
  EXPECT_FALSE(built->publisher);
  EXPECT_FALSE(built->own_kit);
  EXPECT_EQ(built->cipher->kind(), "hibe");
  const HibeCipher& c = ks.as_hibe(built->cipher);
  EXPECT_EQ(c.idpath(), "org/a");
  EXPECT_EQ(c.history(), (std::vector<std::string>{"org/old", "org/b"}));
  // Required files first, then key, master key, history; earlier keys
  // greatest name first, so ".2" comes before ".10".
  EXPECT_EQ(ks.fs.reads, (std::vector<std::string>{"g.hibe.mpk", "g.hibe.idpath", "g.hibe.sk",
                                                     "g.hibe.idpath.history", "g.hibe.sk.previous.2",
                                                     "g.hibe.sk.previous.10"}));

  // Seals to its own path; opens with the delegated own key, with an earlier
  // key, and with nothing for a path it holds no key for.
  auto own = c.encrypt_with_aad(bytes_of("own"), bytes_of("aad"));
  ASSERT_TRUE(own);
  EXPECT_EQ(decrypted(c.decrypt_with_aad(*own, bytes_of("aad"))), "own");
  EXPECT_EQ(decrypted(qz_bbg::seal::open_with_aad(auth().key("org/a"), *own, bytes_of("aad"))), "own");
  EXPECT_EQ(decrypted(c.decrypt(auth().seal("org/old", "old"))), "old");
  EXPECT_EQ(decrypted(c.decrypt(auth().seal("x", "x"))), "x");
  expect_not_entitled(c.decrypt(auth().seal("org/b", "b")));
  expect_not_entitled(c.decrypt(auth().seal("y", "y")));

  // With the master key every history path opens too.
  ks.put_key("g.hibe.msk", auth().msk_bytes);
  auto with_msk = ks.build();
  ASSERT_TRUE(with_msk) << with_msk.error().message();
  EXPECT_EQ(decrypted((*with_msk)->decrypt(auth().seal("org/b", "b"))), "b");
}

TEST(RuntimeHibeBuild, OnlyTheRequiredFiles) {
  Keystore ks;
  ks.put_public("g", "org/a");
  auto c = ks.build();
  ASSERT_TRUE(c) << c.error().message();
  auto ct = (*c)->encrypt(bytes_of("body"));
  ASSERT_TRUE(ct);
  // The blob is sealed to the own path ...
  EXPECT_EQ(decrypted(qz_bbg::seal::open_with_aad(auth().key("org/a"), *ct, {})), "body");
  // ... but this installation holds no key to open anything.
  expect_not_entitled((*c)->decrypt(*ct));
  EXPECT_TRUE(ks.as_hibe(*c).history().empty());
}

TEST(RuntimeHibeBuild, HistoryLines) {
  struct Case {
    const char* text;
    std::vector<std::string> history;
  };
  const Case cases[] = {
      {"", {}},
      {"org/a\norg/b\n", {"org/a", "org/b"}},
      {"org/a\norg/b", {"org/a", "org/b"}},  // no final line feed
      {"org/a\n", {"org/a"}},
  };
  for (const Case& k : cases) {
    Keystore ks;
    ks.put_public("g", "org");
    ks.put_text("g.hibe.idpath.history", k.text);
    auto c = ks.build();
    ASSERT_TRUE(c) << k.text << ": " << c.error().message();
    EXPECT_EQ(ks.as_hibe(*c).history(), k.history) << k.text;
  }
}

TEST(RuntimeHibeBuild, RefusalsInTheirOrder) {
  const std::string empty_path = qz_core::cipher::hibe::validate_identity_path("").error().message();
  const std::string lf_path = qz_core::cipher::hibe::validate_identity_path("org/a\n").error().message();
  const std::string bad_mpk = qz_core::cipher::hibe::to_error(qz_bbg::PublicParams::from_bytes(bytes_of("x")).error())
                                  .message();
  ASSERT_NE(empty_path, lf_path);

  struct Case {
    const char* name;
    std::function<void(Keystore&)> setup;
    Error::Kind kind;
    std::string message;
  };
  const auto files = [](const char* mpk, const char* idpath, const char* history) {
    return [=](Keystore& ks) {
      if (mpk) ks.put_file("grp.hibe.mpk", std::string_view(mpk) == "ok" ? auth().params_bytes : bytes_of(mpk));
      if (idpath) ks.put_text("grp.hibe.idpath", idpath);
      if (history) ks.put_text("grp.hibe.idpath.history", history);
    };
  };
  const Case cases[] = {
      {"no files at all", files(nullptr, nullptr, nullptr), Error::Kind::InvalidConfig,
       "invalid configuration: hibe group grp: no grp.hibe.mpk in keystore"},
      {"no idpath", files("ok", nullptr, "org\r\n"), Error::Kind::InvalidConfig,
       "invalid configuration: hibe group grp: no grp.hibe.idpath in keystore"},
      {"idpath not utf-8", files("x", "org/\xff", nullptr), Error::Kind::InvalidConfig,
       "invalid configuration: hibe group grp: idpath is not utf-8"},
      {"history not utf-8", files("x", "org", "org/a\n\xc3\n"), Error::Kind::InvalidConfig,
       "invalid configuration: hibe group grp: idpath history is not utf-8"},
      {"CR on line 1", files("x", "org", "org/a\r\norg/b\n"), Error::Kind::InvalidConfig,
       "invalid configuration: hibe group grp: idpath history line 1 contains CR"},
      {"CR on line 2", files("ok", "org", "org/a\norg/b\r\n"), Error::Kind::InvalidConfig,
       "invalid configuration: hibe group grp: idpath history line 2 contains CR"},
      {"empty history line", files("x", "org", "org/a\n\norg/b\n"), Error::Kind::Cipher, empty_path},
      {"malformed parameters", files("x", "org/a\n", nullptr), Error::Kind::Cipher, bad_mpk},
      // The identity path is used as stored, line feed included.
      {"idpath with line feed", files("ok", "org/a\n", nullptr), Error::Kind::Cipher, lf_path},
  };
  for (const Case& k : cases) {
    Keystore ks;
    k.setup(ks);
    auto r = ks.build("grp");
    ASSERT_FALSE(r) << k.name;
    EXPECT_EQ(r.error().kind(), k.kind) << k.name;
    EXPECT_EQ(r.error().message(), k.message) << k.name;
  }
}

TEST(RuntimeHibeBuild, IoFaultsEndTheConstruction) {
  const char* const files[] = {"g.hibe.mpk", "g.hibe.idpath", "g.hibe.sk", "g.hibe.msk", "g.hibe.idpath.history",
                               "g.hibe.sk.previous.a"};
  for (const char* f : files) {
    Keystore ks;
    ks.put_public("g", "org");
    ks.put_key("g.hibe.sk", auth().key("org").to_bytes());
    ks.put_key("g.hibe.msk", auth().msk_bytes);
    ks.put_text("g.hibe.idpath.history", "org\n");
    ks.put_key("g.hibe.sk.previous.a", auth().key("org").to_bytes());
    ks.fs.fail_read = ks.path(f);
    auto r = ks.build();
    ASSERT_FALSE(r) << f;
    EXPECT_EQ(r.error().kind(), Error::Kind::Io) << f;
  }
  Keystore ks;
  ks.put_public("g", "org");
  ks.fs.fail_list = true;
  auto r = ks.build();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), Error::Kind::Io);
}

TEST(RuntimeHibeBuild, MalformedKeysFailDecryptionNotConstruction) {
  Keystore ks;
  ks.put_public("g", "org");
  ks.put_key("g.hibe.sk.previous.1", SecretBytes(qz_core::ByteView(bytes_of("not a key"))));
  auto c = ks.build();
  ASSERT_TRUE(c) << c.error().message();
  auto r = (*c)->decrypt(auth().seal("org", "body"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), Error::Kind::Cipher);
}

// ---- a runtime with a HIBE group ----

// A ceremony whose group "h" is a HIBE group with path "org/dev1", its own
// key (delegated from "org") and the configured AAD {"tenant": "acme"}.
void make_hibe_ceremony(const Ceremony& c) {
  FsStorage fs;
  const auto put = [&](const std::string& name, qz_core::ByteView bytes, FileMode mode) {
    ASSERT_TRUE(fs.write_bytes(c.keys() + "/" + name, bytes, mode));
  };
  put("h.hibe.mpk", auth().params_bytes, FileMode::Normal);
  put("h.hibe.idpath", bytes_of("org/dev1"), FileMode::Normal);
  put("h.hibe.sk", auth().delegated("org", "dev1").span(), FileMode::Secret);
  c.write_config(
      "public_fields: [a, run_id]\n"
      "groups:\n  h:\n    cipher: hibe\n    fields: [name, n]\n    aad:\n      tenant: acme\n");
}

TEST(RuntimeHibe, EmittedEventRoundTrips) {
  RuntimeEnv env;
  Ceremony c;
  make_hibe_ceremony(c);
  auto rt = qz_core::Runtime::init_with_options(c.yaml());
  ASSERT_TRUE(rt) << rt.error().message();

  auto line = (*rt)->emit_inner("info", "order.created", obj({{"a", 1}, {"name", "Ann"}, {"n", 2}}), std::nullopt,
                                std::nullopt, std::nullopt, Json::object());
  ASSERT_TRUE(line && line->has_value()) << (line ? "" : line.error().message());
  auto v = qz_core::parse_json(**line);
  ASSERT_TRUE(v);
  const Json& group = (*v)["h"];
  ASSERT_TRUE(group.is_object());
  auto ct = qz_base::base64_decode(group["ciphertext"].get<std::string>());
  ASSERT_TRUE(ct);
  EXPECT_EQ(ct->size(), qz_bbg::kSealOverhead + std::string_view("{\"n\":2,\"name\":\"Ann\"}").size());

  // The group's own cipher opens it with the AAD the line carries; the
  // authority's own key for the path opens it too, and a wrong AAD fails.
  const auto aad = qz_core::sealed_object::aad_bytes_for(*v, "h");
  ASSERT_TRUE(aad);
  EXPECT_EQ(std::string(aad->begin(), aad->end()), "{\"tenant\":\"acme\"}");
  {
    const auto state = (*rt)->groups().at("h")->read();
    EXPECT_EQ(decrypted(state->cipher->decrypt_with_aad(*ct, *aad)), "{\"n\":2,\"name\":\"Ann\"}");
    EXPECT_FALSE(state->cipher->decrypt_with_aad(*ct, bytes_of("{\"tenant\":\"evil\"}")));
  }
  EXPECT_EQ(decrypted(qz_bbg::seal::open_with_aad(auth().key("org/dev1"), *ct, *aad)), "{\"n\":2,\"name\":\"Ann\"}");

  // The readers open the group and the verified read finds the line intact.
  auto plain = qz_core::read::read_raw(qz_core::read::context_of(**rt));
  ASSERT_TRUE(plain) << plain.error().message();
  ASSERT_EQ(plain->size(), 1u);
  EXPECT_EQ(plain->front().plaintext.at("h"), obj({{"n", 2}, {"name", "Ann"}}));
  auto verified = qz_core::read::read_raw_with_validity(qz_core::read::context_of(**rt));
  ASSERT_TRUE(verified) << verified.error().message();
  ASSERT_EQ(verified->size(), 1u);
  EXPECT_TRUE(verified->front().second.all());
  EXPECT_EQ(verified->front().first.plaintext.at("h"), obj({{"n", 2}, {"name", "Ann"}}));
}

TEST(RuntimeHibe, ConstructionAndReloadUseTheKeystore) {
  RuntimeEnv env;
  Ceremony c;
  make_hibe_ceremony(c);
  const std::string mpk = c.keys() + "/h.hibe.mpk";
  const std::string params = get(mpk);

  // A missing required file ends the runtime's construction.
  std::filesystem::remove(mpk);
  auto failed = qz_core::Runtime::init_with_options(c.yaml());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "invalid configuration: hibe group h: no h.hibe.mpk in keystore");

  put(mpk, params);
  auto rt = qz_core::Runtime::init_with_options(c.yaml());
  ASSERT_TRUE(rt) << rt.error().message();
  const auto cipher_of = [&] { return (*rt)->groups().at("h")->read()->cipher; };
  const auto before = cipher_of();

  // A failed reload leaves the cipher in place.
  std::filesystem::remove(mpk);
  auto bad = (*rt)->reload_group_cipher("h");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), Error::Kind::InvalidConfig);
  EXPECT_EQ(cipher_of(), before);

  // A reload after the installation moved to a new path seals to it and
  // still opens the old one through the history and the earlier key.
  put(mpk, params);
  put(c.keys() + "/h.hibe.idpath", "org/dev2");
  std::filesystem::rename(c.keys() + "/h.hibe.sk", c.keys() + "/h.hibe.sk.previous.1");
  put_secret(c.keys() + "/h.hibe.sk", auth().key("org/dev2").to_bytes().span());
  put(c.keys() + "/h.hibe.idpath.history", "org/dev1\n");
  ASSERT_TRUE((*rt)->reload_group_cipher("h"));
  const auto after = cipher_of();
  ASSERT_NE(after, before);
  const auto& hibe = dynamic_cast<const HibeCipher&>(*after);
  EXPECT_EQ(hibe.idpath(), "org/dev2");
  EXPECT_EQ(decrypted(after->decrypt(auth().seal("org/dev1", "old"))), "old");
  auto fresh = after->encrypt(bytes_of("new"));
  ASSERT_TRUE(fresh);
  EXPECT_EQ(decrypted(qz_bbg::seal::open_with_aad(auth().key("org/dev2"), *fresh, {})), "new");
}

}  // namespace
