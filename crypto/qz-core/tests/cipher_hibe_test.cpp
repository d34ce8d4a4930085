// The HIBE group cipher: construction checks, sealing to the own path, and
// the candidate keys of a decrypt (own, earlier, derived, master-generated)
// with their error rules.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "qz_core/cipher/hibe.hpp"

namespace qz_core::cipher {
namespace {

using qz_base::SecretBytes;
using qz_bbg::BbgError;
using qz_bbg::Identity;
using qz_bbg::Label;
using qz_bbg::PrivateKey;

// Copies the characters of a string into Bytes, so string literals can be used as plaintext and
// AAD.
Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }
Label label(std::string_view s) { return Label(s.begin(), s.end()); }

// Holds each setup output twice: as bytes, which `HibeCipher::create` takes, and parsed, which
// `keygen` and `seal` take. Tests can therefore seal and generate keys without going through the
// cipher under test.
struct Authority {
  Bytes params_bytes;
  qz_bbg::PublicParams params;
  SecretBytes msk_bytes;
  qz_bbg::MasterKey msk;

  static Authority make(std::uint64_t depth) {
    // Parameters made with a given depth accept paths of at most that many labels; the fixture
    // uses 3.
    auto out = qz_bbg::setup(depth).value();
    auto params = qz_bbg::PublicParams::from_bytes(out.params).value();
    // Parsing the serialised master key back makes `msk` match `msk_bytes` exactly, so keys
    // generated here agree with what a cipher given the bytes would generate.
    auto msk = qz_bbg::MasterKey::from_bytes(out.master_key.span()).value();
    return Authority{std::move(out.params), std::move(params), std::move(out.master_key), std::move(msk)};
  }
  PrivateKey key(std::string_view path) const {
    // Generates the key for a slash-separated path; any error from parsing or keygen fails the
    // test through `.value()`.
    return qz_bbg::keygen(params, msk, Identity::try_from_str_path(path).value()).value();
  }
  // Gives the serialised key in the form HibeCipher takes as its own or earlier key.
  SecretBytes sk(std::string_view path) const { return key(path).to_bytes(); }
  // Seals straight to a path under this authority's parameters, so tests get blobs for paths other
  // than a cipher's own.
  Bytes seal(std::string_view path, std::string_view body, std::string_view aad = "") const {
    return qz_bbg::seal::seal_with_aad(params, Identity::try_from_str_path(path).value(), bytes_of(body),
                                       bytes_of(aad))
        .value();
  }
};

// Stored key bytes with arbitrary labels: the byte form of `key` with its
// identity replaced.
SecretBytes with_labels(const PrivateKey& key, std::vector<Label> labels) {
  // Only the identity changes; the key components stay those of `key`. The bytes therefore carry a
  // path the key was not generated for, which lets label checks on stored keys be reached.
  PrivateKey k = key;
  k.identity = Identity::from_labels(std::move(labels));
  return k.to_bytes();
}

std::string cipher_reason(const Error& e) {
  // Returns the reason for a Cipher error. Any other error yields a marked text with its message,
  // so a failing comparison shows what came back instead of dereferencing null.
  const auto* c = e.get<Error::Cipher>();
  return c ? c->reason : "<not a cipher error: " + e.message() + ">";
}

void expect_not_entitled(const Result<Bytes>& r) {
  // ASSERT in a void helper returns only from the helper; the calling test carries on.
  ASSERT_FALSE(r.has_value());
  ASSERT_EQ(r.error().kind(), Error::Kind::NotEntitled) << r.error().message();
  EXPECT_EQ(r.error().get<Error::NotEntitled>()->group, "hibe");
}

class HibeCipherTest : public ::testing::Test {
 protected:
  // One authority of depth 3 is shared by every test in the suite. Keys and blobs from different
  // fixture calls therefore always belong to the same parameters.
  static void SetUpTestSuite() { auth_ = new Authority(Authority::make(3)); }
  static void TearDownTestSuite() {
    delete auth_;
    auth_ = nullptr;
  }
  static const Authority& auth() { return *auth_; }

  // Only `idpath` is required: no own key, no master key, no history and no earlier keys unless
  // given. The construction Result is unwrapped, so a test using it expects construction to
  // succeed.
  static HibeCipher make(std::string idpath, std::optional<SecretBytes> sk = std::nullopt,
                         std::optional<SecretBytes> msk = std::nullopt, std::vector<std::string> history = {},
                         std::vector<SecretBytes> previous = {}) {
    return HibeCipher::create(auth().params_bytes, std::move(idpath), std::move(sk), std::move(msk),
                              std::move(history), std::move(previous))
        .value();
  }

 private:
  static Authority* auth_;
};
// The static member has to be defined outside the class; it stays null until the suite is set up.
Authority* HibeCipherTest::auth_ = nullptr;

TEST_F(HibeCipherTest, ConstructionChecksInOrder) {
  Bytes bad_params = auth().params_bytes;
  // Dropping the last byte is enough to make the parameter encoding malformed.
  bad_params.pop_back();
  struct Case {
    Bytes params;
    std::string idpath;
    std::vector<std::string> history;
    std::string reason;
  };
  // Most cases break more than one input, so the reported reason shows the order of checks.
  // Parameters are checked before the own path, the own path (`a//b`) before the history entry
  // `/`, and the history is read entry by entry.
  const Case cases[] = {
      {bad_params, "a//b", {"/"}, "hibe: malformed PublicParams encoding"},
      {auth().params_bytes, "a//b", {"/"}, "hibe: invalid identity path: empty path segment"},
      {auth().params_bytes, "", {}, "hibe: invalid identity path: empty path"},
      {auth().params_bytes, "a/b", {"a", "a/.."}, "hibe: invalid identity label: traversal label"},
  };
  for (const auto& c : cases) {
    const auto r = HibeCipher::create(c.params, c.idpath, std::nullopt, std::nullopt, c.history, {});
    ASSERT_FALSE(r.has_value()) << c.reason;
    EXPECT_EQ(r.error().kind(), Error::Kind::Cipher);
    // Every construction failure is a Cipher error whose reason carries the `hibe:` prefix.
    EXPECT_EQ(cipher_reason(r.error()), c.reason);
  }
  // Keys are not examined at construction.
  EXPECT_TRUE(HibeCipher::create(auth().params_bytes, "a", SecretBytes(bytes_of("junk")), SecretBytes(bytes_of("x")),
                                 {}, {SecretBytes(bytes_of("y"))})
                  .has_value());
}

TEST_F(HibeCipherTest, SealsToOwnPath) {
  // Built without any key: sealing needs only the parameters and the own path.
  const HibeCipher c = make("org/alice");
  EXPECT_EQ(c.kind(), "hibe");
  const PrivateKey key = auth().key("org/alice");
  const Bytes a = c.encrypt_with_aad(bytes_of("payload"), bytes_of("aad")).value();
  const Bytes b = c.encrypt_with_aad(bytes_of("payload"), bytes_of("aad")).value();
  // The ciphertext is 234 bytes longer than the 7-byte "payload".
  EXPECT_EQ(a.size(), 234u + 7);
  // Two seals of the same input differ, yet both open, so each seal is randomised.
  EXPECT_NE(a, b);
  EXPECT_EQ(qz_bbg::seal::open_with_aad(key, a, bytes_of("aad")).value(), bytes_of("payload"));
  EXPECT_EQ(qz_bbg::seal::open_with_aad(key, b, bytes_of("aad")).value(), bytes_of("payload"));
  // encrypt is encrypt_with_aad with the empty AAD.
  EXPECT_EQ(qz_bbg::seal::open_with_aad(key, c.encrypt(bytes_of("p")).value(), {}).value(), bytes_of("p"));

  // Too deep for the parameters: constructs, but every encrypt fails.
  const HibeCipher deep = make("a/b/c/d");
  // The same failure comes back on each call.
  for (int i = 0; i < 2; ++i) {
    const auto r = deep.encrypt(bytes_of("x"));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(cipher_reason(r.error()), "hibe: identity is deeper than the system max_depth");
  }
}

TEST_F(HibeCipherTest, WithoutKeysNothingOpens) {
  const HibeCipher none = make("a/b");
  const Bytes garbage(10, 0x42);
  // Without any key, decrypt reports NotEntitled even for 10 bytes of garbage, so no blob parsing
  // happens when there is nothing to try.
  expect_not_entitled(none.decrypt(garbage));
  // Even a blob the cipher sealed itself cannot be read back without a key.
  expect_not_entitled(none.decrypt(none.encrypt(bytes_of("x")).value()));

  // With a key, a malformed blob is reported as such.
  const HibeCipher own = make("a/b", auth().sk("a/b"));
  for (const auto& [blob, reason] : std::vector<std::pair<Bytes, std::string>>{
           {garbage, "hibe: malformed sealed blob encoding"},
           {[] {
              // Changing byte 1 of a valid blob gives the wrapped-CEK error rather than the
              // blob-encoding one, so the outer encoding still parses.
              Bytes b = auth().seal("a/b", "x");
              b[1] = 0x07;
              return b;
            }(),
            "hibe: malformed wrapped CEK encoding"},
       }) {
    const auto r = own.decrypt(blob);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(cipher_reason(r.error()), reason);
  }
}

TEST_F(HibeCipherTest, OwnKeyAndDelegationToHistory) {
  const Bytes to_ab = auth().seal("a/b", "ab");
  const Bytes to_abc = auth().seal("a/b/c", "abc");
  const Bytes to_abd = auth().seal("a/b/d", "abd");

  // `a/b/c` lies below the own path `a/b`, so the own key is delegated to it. `a/b/d` also lies
  // below but is not in the history, so it gets no key: delegation covers only listed paths.
  const HibeCipher with_history = make("a/b", auth().sk("a/b"), std::nullopt, {"a/b/c"});
  EXPECT_EQ(with_history.decrypt(to_ab).value(), bytes_of("ab"));
  EXPECT_EQ(with_history.decrypt(to_abc).value(), bytes_of("abc"));
  expect_not_entitled(with_history.decrypt(to_abd));

  const HibeCipher without = make("a/b", auth().sk("a/b"));
  expect_not_entitled(without.decrypt(to_abc));

  // An earlier key opens what was sealed to its path, and is delegated to
  // the own path and to the history paths below it.
  const HibeCipher moved = make("org/new", auth().sk("org/new"), std::nullopt, {"org/old", "x/y"}, {auth().sk("org")});
  EXPECT_EQ(moved.decrypt(auth().seal("org", "1")).value(), bytes_of("1"));
  EXPECT_EQ(moved.decrypt(auth().seal("org/old", "2")).value(), bytes_of("2"));
  EXPECT_EQ(moved.decrypt(auth().seal("org/new", "3")).value(), bytes_of("3"));
  expect_not_entitled(moved.decrypt(auth().seal("x/y", "4")));

  // A stored root key (no label) reaches every target.
  const HibeCipher root = make("p/q", std::nullopt, std::nullopt, {"r"},
                               {qz_bbg::keygen(auth().params, auth().msk, Identity{}).value().to_bytes()});
  EXPECT_EQ(root.decrypt(auth().seal("p/q", "5")).value(), bytes_of("5"));
  EXPECT_EQ(root.decrypt(auth().seal("r", "6")).value(), bytes_of("6"));
}

TEST_F(HibeCipherTest, MasterKeyGeneratesForTargets) {
  // Only the master key is held, so candidates are generated for the own path and for each history
  // path.
  const HibeCipher c = make("a/b", std::nullopt, SecretBytes(auth().msk_bytes), {"old/path", "z"});
  EXPECT_EQ(c.decrypt(auth().seal("a/b", "1")).value(), bytes_of("1"));
  EXPECT_EQ(c.decrypt(auth().seal("old/path", "2")).value(), bytes_of("2"));
  EXPECT_EQ(c.decrypt(auth().seal("z", "3")).value(), bytes_of("3"));
  // `a/c` is not the own path or in the history, so no key is generated for it even though the
  // master key could.
  expect_not_entitled(c.decrypt(auth().seal("a/c", "4")));
  // A round trip through the cipher itself, with an AAD.
  const Bytes blob = c.encrypt_with_aad(bytes_of("m"), bytes_of("aad-1")).value();
  EXPECT_EQ(c.decrypt_with_aad(blob, bytes_of("aad-1")).value(), bytes_of("m"));
  // Another AAD: every candidate fails at a tag.
  expect_not_entitled(c.decrypt_with_aad(blob, bytes_of("aad-2")));
  // Plain decrypt uses the empty AAD, which also differs from "aad-1".
  expect_not_entitled(c.decrypt(blob));
}

TEST_F(HibeCipherTest, FirstKeyForAPathWins) {
  // The own key for a/b is of another authority; the earlier key for the
  // same path is right, but a later key for a collected path is dropped.
  const Authority other = Authority::make(3);
  const Bytes blob = auth().seal("a/b", "x");
  // The own key, from another authority, claims `a/b` first, so the right earlier key for the same
  // path is dropped.
  expect_not_entitled(make("a/b", other.sk("a/b"), std::nullopt, {}, {auth().sk("a/b")}).decrypt(blob));
  // Swapping the two keys makes the right key come first, and the blob opens.
  EXPECT_EQ(make("a/b", auth().sk("a/b"), std::nullopt, {}, {other.sk("a/b")}).decrypt(blob).value(), bytes_of("x"));
  // The master key only fills paths no held key covers.
  expect_not_entitled(make("a/b", other.sk("a/b"), SecretBytes(auth().msk_bytes)).decrypt(blob));

  // The building blocks: a key brought to its own path is a copy, and the
  // copy is dropped.
  const PrivateKey ab = auth().key("a/b");
  // Delegating a key to its own path returns a key with equal `a0`, a copy of the held one.
  auto same = hibe::derive_from_held(auth().params, ab, "a/b").value();
  ASSERT_TRUE(same.has_value());
  EXPECT_TRUE(same->a0 == ab.a0);
  hibe::Candidates cands;
  // A second candidate for an already collected path succeeds but adds nothing: one key, one path
  // entry.
  ASSERT_TRUE(hibe::add_candidate(cands, ab).has_value());
  ASSERT_TRUE(hibe::add_candidate(cands, std::move(*same)).has_value());
  EXPECT_EQ(cands.keys.size(), 1u);
  EXPECT_EQ(cands.paths.count("a/b"), 1u);
}

TEST_F(HibeCipherTest, DeriveFromHeld) {
  // The result is a Result of an optional key. An error means the target is invalid or too deep,
  // empty means the held path is not a label-wise prefix, and a key means delegation happened.
  const PrivateKey ab = auth().key("a/b");
  struct Case {
    std::string target;
    bool key;
  };
  // `a` is above `a/b`, while `a/c` and `b/b` are beside it. `a/bb/c` starts with the text "a/b"
  // but not with the labels a, b, so prefixes are compared label by label.
  for (const Case& c : {Case{"a/b", true}, Case{"a/b/c", true}, Case{"a", false}, Case{"a/c", false},
                        Case{"b/b", false}, Case{"a/bb/c", false}}) {
    const auto r = hibe::derive_from_held(auth().params, ab, c.target);
    ASSERT_TRUE(r.has_value()) << c.target;
    EXPECT_EQ(r->has_value(), c.key) << c.target;
  }
  const std::pair<std::string, std::string> errors[] = {
      {"a//c", "hibe: invalid identity path: empty path segment"},
      {"a/b/c/d", "hibe: identity is deeper than the system max_depth"},
  };
  for (const auto& [target, reason] : errors) {
    const auto r = hibe::derive_from_held(auth().params, ab, target);
    ASSERT_FALSE(r.has_value()) << target;
    EXPECT_EQ(cipher_reason(r.error()), reason);
  }
  // A path that is not a prefix is not delegated even when too deep.
  EXPECT_FALSE(hibe::derive_from_held(auth().params, ab, "x/y/z/w").value().has_value());
}

TEST_F(HibeCipherTest, IdentityToPath) {
  // Labels are joined with `/`; the multi-byte UTF-8 label passes through unchanged.
  EXPECT_EQ(hibe::identity_to_path(std::vector<Label>{label("org"), label("caf\xc3\xa9")}).value(), "org/caf\xc3\xa9");
  // An empty identity gives the empty path, which is how the root key's path appears.
  EXPECT_EQ(hibe::identity_to_path({}).value(), "");
  // The `..` case reports the traversal rule for the second label although the first label is not
  // UTF-8. The label rules are therefore checked on every label before any UTF-8 check.
  const std::pair<std::vector<Label>, std::string> errors[] = {
      {{label("a"), Label{}}, "hibe: invalid identity label: empty label"},
      {{label("a/b")}, "hibe: invalid identity label: label contains path or line delimiter"},
      {{label("ok"), label("\xff")}, "hibe: identity label is not valid UTF-8"},
      {{label("\xff"), label("..")}, "hibe: invalid identity label: traversal label"},  // rules before UTF-8
      {std::vector<Label>(256, label("x")), "hibe: identity is deeper than the system max_depth"},
  };
  for (const auto& [labels, reason] : errors) {
    const auto r = hibe::identity_to_path(labels);
    ASSERT_FALSE(r.has_value()) << reason;
    EXPECT_EQ(cipher_reason(r.error()), reason);
  }
  // Path validation also rejects a label with a leading space, here " b".
  EXPECT_EQ(cipher_reason(hibe::validate_identity_path("a/ b").error()),
            "hibe: invalid identity label: leading or trailing whitespace");
}

TEST(HibeErrorMapping, SchemeErrorsBecomeEngineErrors) {
  // An unwrap failure becomes a Cipher error, and the message gets both the engine's "cipher
  // error:" and the "hibe:" prefix.
  const Error e = hibe::to_error(BbgError::kem_unwrap_failed());
  EXPECT_EQ(e.kind(), Error::Kind::Cipher);
  EXPECT_EQ(e.message(), "cipher error: hibe: KEM unwrap failed (wrong-path key or tampered ciphertext)");
  // A sealing-side AEAD refusal is an internal fault, not a failed unwrap.
  const Error internal = hibe::to_error(BbgError::internal("AES-256-GCM refused to encrypt"));
  EXPECT_EQ(internal.kind(), Error::Kind::Internal);
  EXPECT_EQ(internal.message(), "internal invariant violated: hibe: AES-256-GCM refused to encrypt");
}

// Every fault found while collecting candidates fails the call, even when
// another key would open the blob.
TEST_F(HibeCipherTest, CollectionFaultsFailTheCall) {
  // Every case holds a key that could open this blob, yet each must fail with a Cipher error. All
  // candidates are collected and checked before any unwrap is tried.
  const Bytes blob = auth().seal("a/b", "x");
  const PrivateKey a = auth().key("a");
  PrivateKey short_a = a;
  short_a.b.pop_back();  // components for level 2 only, not for 3
  struct Case {
    const char* name;
    HibeCipher cipher;
    std::string reason;
  };
  // The master key is read only when some path still needs a key. In "history too deep, master
  // key" it is asked for `q/r/s/t` and fails on depth. In the short-key case the stored key for
  // `a` must be delegated to the own path and to `a/b/c`, and is reported as malformed.
  const Case cases[] = {
      {"malformed earlier key", make("a/b", auth().sk("a/b"), std::nullopt, {}, {SecretBytes(bytes_of("junk"))}),
       "hibe: malformed PrivateKey encoding"},
      {"malformed own key", make("a/b", SecretBytes(Bytes(147, 1)), SecretBytes(auth().msk_bytes)),
       "hibe: malformed PrivateKey encoding"},
      {"malformed master key", make("a/b", std::nullopt, SecretBytes(Bytes(97, 1))),
       "hibe: malformed MasterKey encoding"},
      {"stored label not UTF-8", make("a/b", auth().sk("a/b"), std::nullopt, {}, {with_labels(a, {label("\xfe")})}),
       "hibe: identity label is not valid UTF-8"},
      {"stored label breaks the rules",
       make("a/b", auth().sk("a/b"), std::nullopt, {}, {with_labels(a, {label("..")})}),
       "hibe: invalid identity label: traversal label"},
      {"history too deep, master key", make("a/b", std::nullopt, SecretBytes(auth().msk_bytes), {"q/r/s/t"}),
       "hibe: identity is deeper than the system max_depth"},
      {"history too deep below a held key", make("a/b", auth().sk("a/b"), std::nullopt, {"a/b/c/d"}),
       "hibe: identity is deeper than the system max_depth"},
      {"stored key short of components", make("a/b", auth().sk("a/b"), std::nullopt, {"a/b/c"}, {short_a.to_bytes()}),
       "hibe: malformed PrivateKey encoding"},
  };
  for (const auto& c : cases) {
    const auto r = c.cipher.decrypt(blob);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().kind(), Error::Kind::Cipher) << c.name;
    EXPECT_EQ(cipher_reason(r.error()), c.reason) << c.name;
  }
  // Without any candidate nothing is collected and nothing can fail.
  expect_not_entitled(make("a/b", std::nullopt, std::nullopt, {"q/r/s/t"}).decrypt(blob));
  // A too-deep history path under no held key and without the master key
  // is harmless.
  EXPECT_EQ(make("a/b", auth().sk("a/b"), std::nullopt, {"q/r/s/t"}).decrypt(blob).value(), bytes_of("x"));
}

TEST_F(HibeCipherTest, SharedAcrossThreads) {
  // One const cipher is used from four threads at once.
  const HibeCipher c = make("a/b", auth().sk("a/b"), std::nullopt, {"a/b/c"});
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 3; ++i) {
        // The two-byte message doubles as its own AAD, so the three messages of a thread are
        // distinct.
        const Bytes m = {'m', static_cast<std::uint8_t>('0' + i)};
        auto blob = c.encrypt_with_aad(m, m);
        // The decrypt Result is compared directly with the bytes, so this counts only full round
        // trips; 4 threads × 3 messages gives the expected 12.
        if (blob && c.decrypt_with_aad(*blob, m) == m) ++ok;
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 12);
}

}  // namespace
}  // namespace qz_core::cipher
