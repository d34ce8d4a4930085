// The algorithms: known vectors under fixed randomness, the order of the
// random draws, sizes, delegation, and every way an unwrap or open fails.
#include <gtest/gtest.h>

#include "gt_fixed_base.hpp"
#include "qz_base/crypto.hpp"
#include "test_util.hpp"

namespace qz_bbg::test {
namespace {

// alpha = 2, g1 = 2*G1, g2 = 3*G2, g3 = 5*G2, h1 = 7*G2 (depth 1).
PublicParams vector_params() {
  return PublicParams(G1::generator(), G1::generator().mul(scalar(2)), G2::generator().mul(scalar(3)),
                      G2::generator().mul(scalar(5)), {G2::generator().mul(scalar(7))});
}
MasterKey vector_msk() { return MasterKey(G2::generator().mul(scalar(6))); }

constexpr std::string_view kAliceKey =
    "01010005616c69636587899a9d92286940421e4635300e9dfac68b3fc2f36cb358c08de4e51dd8e00121a5811d40150c266569592af4745b"
    "ce0b9abb0ed8ae8c7f07a2a0ea47e89d76605cfd6544adcf444df1d39e71f2b4ec33a33f8adc63421c636abebb2a3cfc18851f8a0b82a6d8"
    "6202a61cbc3b0f3db7d19650b914587bde4715ccd372e1e40cab95517779d840416e1679c84a6db24e00";
constexpr std::string_view kKek = "2e26de6751053332808dce4cfd88883eb575baffe3d2a2a09809def9eb434a9f";

TEST(BbgVectors, PrivateKeyForAlice) {
  const PublicParams params = vector_params();
  const Identity alice = Identity::try_from_str_path("alice").value();
  ScriptedRandom rng;
  rng.then_scalar(13);
  const PrivateKey key = detail::keygen(params, vector_msk(), alice, nullptr, rng).value();
  EXPECT_EQ(rng.left(), 0u);
  EXPECT_EQ(hex(key.to_bytes().span()), kAliceKey);
  // The byte form reads back to the same key.
  const PrivateKey back = PrivateKey::from_bytes(unhex(kAliceKey)).value();
  EXPECT_EQ(back.identity.labels(), alice.labels());
  EXPECT_TRUE(back.a0 == key.a0);
  EXPECT_TRUE(back.a1 == G1::generator().mul(scalar(13)));
  EXPECT_TRUE(back.b.empty());
}

TEST(BbgVectors, KemWrapKek) {
  const PublicParams params = vector_params();
  const Identity alice = Identity::try_from_str_path("alice").value();
  const Bytes cek(32, 0x44);
  const Bytes nonce(12, 0x33);

  // The KEK of s = 17 is the key derivation of e(g1, g2)^17.
  const auto k = qz_bls12_381::pairing(params.g1(), params.g2()).pow(scalar(17));
  EXPECT_EQ(hex(kem::derive_key(codec::gt_bytes(k).span()).span()), kKek);

  // The first wrap takes the plain power, later ones the fixed-base table:
  // the bytes must not depend on which.
  Bytes wrapped[3];
  for (auto& w : wrapped) {
    ScriptedRandom rng;
    rng.then_scalar(17).then(nonce);
    w = detail::kem_wrap(params, alice, nullptr, std::span<const std::uint8_t, 32>(cek.data(), 32), rng).value();
    EXPECT_EQ(rng.left(), 0u);
  }
  EXPECT_EQ(wrapped[0], wrapped[1]);
  EXPECT_EQ(wrapped[0], wrapped[2]);
  const Bytes& w = wrapped[0];
  ASSERT_EQ(w.size(), kWrappedCekLen);
  EXPECT_EQ(w[0], 0x01);
  const auto b = G1::generator().mul(scalar(17)).to_compressed();
  EXPECT_TRUE(std::equal(b.begin(), b.end(), w.begin() + 1));
  const auto c = params.identity_base(alice.scalars()).mul(scalar(17)).to_compressed();
  EXPECT_TRUE(std::equal(c.begin(), c.end(), w.begin() + 49));
  EXPECT_TRUE(std::equal(nonce.begin(), nonce.end(), w.begin() + 145));

  // The CEK is sealed under exactly that KEK, with the header as AAD.
  const Bytes kek = unhex(kKek);
  const auto opened = qz_base::aes256_gcm_open(std::span<const std::uint8_t, 32>(kek.data(), 32),
                                               std::span(w).subspan<145, 12>(), std::span(w).first(145),
                                               std::span(w).subspan(157));
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(*opened, cek);

  // And the vector key for alice recovers it.
  const PrivateKey key = PrivateKey::from_bytes(unhex(kAliceKey)).value();
  const auto got = kem::kem_unwrap(key, w).value();
  EXPECT_TRUE(std::equal(got.span().begin(), got.span().end(), cek.begin()));
}

TEST(BbgVectors, SealDrawsInOrder) {
  const PublicParams params = vector_params();
  const Identity alice = Identity::try_from_str_path("alice").value();
  ScriptedRandom rng;
  rng.then_fill(32, 0x44).then_scalar(17).then_fill(12, 0x33).then_fill(12, 0x55);
  const Bytes body = bytes_of("hello");
  const Bytes blob = detail::seal_with_aad(params, alice, nullptr, body, bytes_of("aad"), rng).value();
  EXPECT_EQ(rng.left(), 0u);
  ASSERT_EQ(blob.size(), kSealOverhead + body.size());
  EXPECT_EQ(blob[0], 0x01);
  EXPECT_EQ(Bytes(blob.begin() + 206, blob.begin() + 218), Bytes(12, 0x55));
  // The embedded wrapped CEK is the wrap of the first draw.
  ScriptedRandom wrap_rng;
  wrap_rng.then_scalar(17).then_fill(12, 0x33);
  const Bytes cek(32, 0x44);
  const Bytes wrapped =
      detail::kem_wrap(params, alice, nullptr, std::span<const std::uint8_t, 32>(cek.data(), 32), wrap_rng).value();
  EXPECT_EQ(Bytes(blob.begin() + 1, blob.begin() + 206), wrapped);

  const PrivateKey key = PrivateKey::from_bytes(unhex(kAliceKey)).value();
  EXPECT_EQ(seal::open_with_aad(key, blob, bytes_of("aad")).value(), body);

  // Too deep: the CEK is drawn, then the depth check fails before s.
  const Identity deep = Identity::try_from_str_path("alice/bob").value();
  ScriptedRandom short_rng;
  short_rng.then_fill(32, 0x44);
  EXPECT_EQ(detail::seal_with_aad(params, deep, nullptr, body, {}, short_rng).error(), BbgError::depth_exceeded());
  EXPECT_EQ(short_rng.left(), 0u);
}

TEST(BbgVectors, SetupDrawsAndDegenerateAlpha) {
  ScriptedRandom rng;
  rng.then_scalar(2).then_scalar(3).then_scalar(5).then_scalar(7);
  const SetupOutput out = detail::setup(1, rng).value();
  EXPECT_EQ(rng.left(), 0u);
  const PublicParams expected = vector_params();
  EXPECT_EQ(out.params, expected.to_bytes());
  EXPECT_EQ(hex(out.master_key.span()), hex(vector_msk().to_bytes().span()));

  // alpha = 0, and alpha = r (reduces to 0): nothing else is drawn.
  const Bytes r_le = unhex(
      "01000000fffffffffe5bfeff02a4bd5305d8a10908d83933487d9d2953a7ed7300000000000000000000000000000000000000000000000000000000"
      "00000000");
  for (const Bytes& draw : {wide_le(0), r_le}) {
    ScriptedRandom zero;
    zero.then(draw);
    EXPECT_EQ(detail::setup(3, zero).error(), BbgError::degenerate_setup("alpha"));
    EXPECT_EQ(zero.left(), 0u);
  }
  // A zero draw for a random G2 point is drawn again.
  ScriptedRandom redraw;
  redraw.then_scalar(2).then_scalar(0).then_scalar(3).then_scalar(5).then_scalar(7);
  EXPECT_EQ(detail::setup(1, redraw).value().params, expected.to_bytes());
}

TEST(BbgFixedBase, AgreesWithPlainPower) {
  const GT base = qz_bls12_381::pairing(G1::generator().mul(scalar(11)), G2::generator());
  const detail::GtFixedBase table(base);
  const Bytes r_minus_1 = unhex(
      "00000000fffffffffe5bfeff02a4bd5305d8a10908d83933487d9d2953a7ed7300000000000000000000000000000000000000000000000000000000"
      "00000000");
  std::vector<Scalar> ks = {scalar(0), scalar(1), scalar(15), scalar(16), scalar(0xd201000000010000ULL),
                            Scalar::from_wide_le(std::span<const std::uint8_t, 64>(r_minus_1.data(), 64))};
  for (int i = 0; i < 8; ++i) ks.push_back(Scalar::random());
  for (const Scalar& k : ks) EXPECT_TRUE(table.pow(k) == base.pow(k));
}

// ---- setup, sizes, byte forms ----

TEST(BbgSetup, DepthRangeAndSizes) {
  for (std::uint64_t bad : {0ull, 256ull, 1ull << 40}) {
    const auto r = setup(bad);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), BbgError::invalid_max_depth(bad));
    EXPECT_EQ(r.error().message(), "max_depth must be in 1..=255, got " + std::to_string(bad));
  }
  for (std::uint64_t depth : {1ull, 3ull}) {
    const SetupOutput out = setup(depth).value();
    EXPECT_EQ(out.params.size(), 290 + 96 * depth);
    EXPECT_EQ(out.master_key.size(), 97u);
    const PublicParams params = PublicParams::from_bytes(out.params).value();
    EXPECT_EQ(params.max_depth(), depth);
    EXPECT_EQ(params.to_bytes(), out.params);
    EXPECT_TRUE(params.g() == G1::generator());
    const MasterKey msk = MasterKey::from_bytes(out.master_key.span()).value();
    EXPECT_EQ(hex(msk.to_bytes().span()), hex(out.master_key.span()));
    // The authority is consistent: e(g1, g2) = e(g, msk).
    EXPECT_TRUE(qz_bls12_381::pairing(params.g1(), params.g2()) == qz_bls12_381::pairing(params.g(), msk.point));
  }
}

struct Authority {
  PublicParams params;
  MasterKey msk;
  static Authority make(std::uint64_t depth) {
    const SetupOutput out = setup(depth).value();
    return Authority{PublicParams::from_bytes(out.params).value(), MasterKey::from_bytes(out.master_key.span()).value()};
  }
  PrivateKey key(std::string_view path) const {
    return keygen(params, msk, Identity::try_from_str_path(path).value()).value();
  }
  Bytes seal(std::string_view path, std::string_view body, std::string_view aad = "") const {
    return seal::seal_with_aad(params, Identity::try_from_str_path(path).value(), bytes_of(body), bytes_of(aad))
        .value();
  }
};

class BbgScheme : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { auth_ = new Authority(Authority::make(3)); }
  static void TearDownTestSuite() {
    delete auth_;
    auth_ = nullptr;
  }
  static const Authority& auth() { return *auth_; }

 private:
  static Authority* auth_;
};
Authority* BbgScheme::auth_ = nullptr;

TEST_F(BbgScheme, KeySizesAndRoundTrip) {
  // 147 + sum(2 + label length) + 96 per component, max_depth 3.
  const std::pair<std::string_view, std::size_t> cases[] = {
      {"a", 147 + 3 + 96 * 2}, {"a/b", 249}, {"org/team/alice", 147 + 5 + 6 + 7}};
  for (const auto& [path, size] : cases) {
    const PrivateKey key = auth().key(path);
    const auto bytes = key.to_bytes();
    EXPECT_EQ(bytes.size(), size) << path;
    const PrivateKey back = PrivateKey::from_bytes(bytes.span()).value();
    EXPECT_EQ(hex(back.to_bytes().span()), hex(bytes.span()));
  }
  const PrivateKey root = keygen(auth().params, auth().msk, Identity{}).value();
  EXPECT_EQ(root.to_bytes().size(), 147u + 96 * 3);
  EXPECT_EQ(keygen(auth().params, auth().msk, Identity::try_from_str_path("a/b/c/d").value()).error(),
            BbgError::depth_exceeded());
}

TEST_F(BbgScheme, SealOpenRoundTrip) {
  const PrivateKey key = auth().key("org/alice");
  for (std::size_t n : {0u, 1u, 200u}) {
    const Bytes body(n, 0x5a);
    const Bytes blob =
        seal::seal_with_aad(auth().params, Identity::try_from_str_path("org/alice").value(), body, {}).value();
    EXPECT_EQ(blob.size(), 234 + n);
    EXPECT_EQ(seal::open_with_aad(key, blob, {}).value(), body);
  }
  // Randomised: the same body twice gives two blobs.
  EXPECT_NE(auth().seal("org/alice", "same"), auth().seal("org/alice", "same"));
  // A prepared identity seals the same way.
  const PreparedIdentity prepared = auth().params.prepare(Identity::try_from_str_path("org/alice").value());
  const Bytes blob = seal::seal_with_aad(auth().params, prepared, bytes_of("p"), bytes_of("x")).value();
  EXPECT_EQ(seal::open_with_aad(key, blob, bytes_of("x")).value(), bytes_of("p"));
  // The AAD is bound: another AAD, or none, fails at the tag.
  EXPECT_EQ(seal::open_with_aad(key, blob, bytes_of("y")).error(), BbgError::kem_unwrap_failed());
  EXPECT_EQ(seal::open_with_aad(key, blob, {}).error(), BbgError::kem_unwrap_failed());
  // A key generated from a prepared identity opens too.
  const PrivateKey key2 = keygen(auth().params, auth().msk, prepared).value();
  EXPECT_EQ(seal::open_with_aad(key2, blob, bytes_of("x")).value(), bytes_of("p"));
}

TEST_F(BbgScheme, WrongPathKeysFailAtTheTag) {
  const Bytes blob = auth().seal("a/b", "secret");
  for (std::string_view other : {"a", "a/c", "a/b/c", "b/b"}) {
    EXPECT_EQ(seal::open_with_aad(auth().key(other), blob, {}).error(), BbgError::kem_unwrap_failed()) << other;
  }
  // A key of another authority for the same path.
  const Authority other = Authority::make(3);
  EXPECT_EQ(seal::open_with_aad(other.key("a/b"), blob, {}).error(), BbgError::kem_unwrap_failed());
}

TEST_F(BbgScheme, DelegationChain) {
  const Bytes blob = auth().seal("a/b/c", "deep");
  const PrivateKey ab = auth().key("a/b");
  const PrivateKey abc = delegate(auth().params, ab, bytes_of("c")).value();
  EXPECT_EQ(abc.identity.labels(), Identity::try_from_str_path("a/b/c").value().labels());
  EXPECT_EQ(abc.b.size(), 0u);
  EXPECT_EQ(seal::open_with_aad(abc, blob, {}).value(), bytes_of("deep"));
  EXPECT_EQ(seal::open_with_aad(auth().key("a/b/c"), blob, {}).value(), bytes_of("deep"));
  EXPECT_EQ(seal::open_with_aad(ab, blob, {}).error(), BbgError::kem_unwrap_failed());
  const PrivateKey abd = delegate(auth().params, ab, bytes_of("d")).value();
  EXPECT_EQ(seal::open_with_aad(abd, blob, {}).error(), BbgError::kem_unwrap_failed());

  // From the root key (depth 0) down three levels, each step with fresh
  // randomness, through the byte form in between.
  PrivateKey k = keygen(auth().params, auth().msk, Identity{}).value();
  for (std::string_view l : {"a", "b", "c"}) {
    k = PrivateKey::from_bytes(delegate(auth().params, k, bytes_of(l)).value().to_bytes().span()).value();
    EXPECT_EQ(k.to_bytes().size(), 147 + 3 * k.identity.depth() + 96 * (3 - k.identity.depth()));
  }
  EXPECT_EQ(seal::open_with_aad(k, blob, {}).value(), bytes_of("deep"));

  // Delegating twice from one parent gives two different keys, both good.
  const PrivateKey abc2 = delegate(auth().params, ab, bytes_of("c")).value();
  EXPECT_FALSE(abc2.a0 == abc.a0);
  EXPECT_EQ(seal::open_with_aad(abc2, blob, {}).value(), bytes_of("deep"));
}

TEST_F(BbgScheme, DelegationRefusals) {
  const PrivateKey abc = auth().key("a/b/c");
  EXPECT_TRUE(abc.b.empty());
  EXPECT_EQ(delegate(auth().params, abc, bytes_of("d")).error(), BbgError::depth_exceeded());
  const PrivateKey ab = auth().key("a/b");
  EXPECT_EQ(delegate(auth().params, ab, bytes_of("..")).error(), BbgError::invalid_label("traversal label"));
  EXPECT_EQ(delegate(auth().params, ab, bytes_of("x/y")).error(),
            BbgError::invalid_label("label contains path or line delimiter"));

  // A stored key with components for too few levels cannot delegate
  // correctly: refused as malformed. One with none: depth exceeded.
  PrivateKey short_key = auth().key("a");
  ASSERT_EQ(short_key.b.size(), 2u);
  short_key.b.pop_back();
  EXPECT_EQ(delegate(auth().params, short_key, bytes_of("b")).error(), BbgError::malformed("PrivateKey"));
  short_key.b.clear();
  EXPECT_EQ(delegate(auth().params, short_key, bytes_of("b")).error(), BbgError::depth_exceeded());
  // Extra components beyond the need are ignored.
  PrivateKey long_key = auth().key("a/b");
  long_key.b.push_back(G2::generator());
  const PrivateKey child = delegate(auth().params, long_key, bytes_of("c")).value();
  EXPECT_EQ(seal::open_with_aad(child, auth().seal("a/b/c", "x"), {}).value(), bytes_of("x"));
}

// ---- malformed encodings ----

TEST_F(BbgScheme, MalformedPublicParams) {
  const Bytes good = auth().params.to_bytes();
  const auto with = [&](auto edit) {
    Bytes b = good;
    edit(b);
    return b;
  };
  const Bytes cases[] = {
      {},
      {0x01},
      Bytes(good.begin(), good.end() - 1),
      with([](Bytes& b) { b.push_back(0); }),
      with([](Bytes& b) { b[0] = 0x02; }),
      with([](Bytes& b) { b[1] = 0; }),
      with([](Bytes& b) { b[1] = 4; }),            // claims one level more than it holds
      with([](Bytes& b) { b[1] = 2; }),            // one level fewer: a byte run left over
      with([](Bytes& b) { b[2] &= 0x7f; }),        // g not compressed
      with([](Bytes& b) { b[60] ^= 0x01; }),       // g1 off the curve or not canonical
      with([](Bytes& b) { b[98] = 0xff; }),        // g2: x not canonical
      with([](Bytes& b) { b[290 + 50] ^= 0x01; }), // h1
      Bytes(good.begin(), good.begin() + 290),
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto r = PublicParams::from_bytes(cases[i]);
    ASSERT_FALSE(r.has_value()) << "case " << i;
    EXPECT_EQ(r.error(), BbgError::malformed("PublicParams")) << "case " << i;
    EXPECT_EQ(r.error().message(), "malformed PublicParams encoding");
  }
}

TEST_F(BbgScheme, MalformedKeys) {
  // The smallest private key: no label, no component, 147 bytes.
  const PrivateKey root = keygen(auth().params, auth().msk, Identity{}).value();
  Bytes minimal(1, 0x01);
  minimal.push_back(0);
  const auto a0 = root.a0.to_compressed();
  const auto a1 = root.a1.to_compressed();
  minimal.insert(minimal.end(), a0.begin(), a0.end());
  minimal.insert(minimal.end(), a1.begin(), a1.end());
  minimal.push_back(0);
  ASSERT_EQ(minimal.size(), 147u);
  EXPECT_EQ(PrivateKey::from_bytes(minimal).value().identity.depth(), 0u);

  const Bytes ab = [&] {
    const auto s = auth().key("a/b").to_bytes();
    return Bytes(s.span().begin(), s.span().end());
  }();
  const auto edit = [](Bytes b, auto f) {
    f(b);
    return b;
  };
  const Bytes key_cases[] = {
      {},
      {0x01},
      edit(minimal, [](Bytes& b) { b.push_back(0); }),  // a trailing byte
      Bytes(minimal.begin(), minimal.end() - 1),       // ends right after a1
      edit(minimal, [](Bytes& b) { b[0] = 0x00; }),
      edit(minimal, [](Bytes& b) { b[1] = 1; }),        // a label that is not there
      edit(ab, [](Bytes& b) { b[3] = 0xff; }),          // a label length past the end
      Bytes(ab.begin(), ab.end() - 1),                   // a component cut short
      edit(ab, [](Bytes& b) { b[b.size() - 97] = 2; }),  // claims two components, holds one
      edit(ab, [](Bytes& b) { b[8] ^= 0x01; }),         // a0 broken
      edit(ab, [](Bytes& b) { b[8 + 96 + 5] ^= 0x01; }),  // a1 broken
      edit(ab, [](Bytes& b) { b[b.size() - 50] ^= 0x01; }),  // the component broken
  };
  for (std::size_t i = 0; i < std::size(key_cases); ++i) {
    const auto r = PrivateKey::from_bytes(key_cases[i]);
    ASSERT_FALSE(r.has_value()) << "case " << i;
    EXPECT_EQ(r.error(), BbgError::malformed("PrivateKey")) << "case " << i;
  }
  // A stored key's labels are not checked when read.
  Bytes odd = {0x01, 0x02, 0x00, 0x00, 0x00, 0x02, '.', '.'};
  odd.insert(odd.end(), minimal.begin() + 2, minimal.end());
  EXPECT_EQ(PrivateKey::from_bytes(odd).value().identity.labels(), (std::vector<Label>{Label{}, label("..")}));

  const auto msk = auth().msk.to_bytes();
  const Bytes m(msk.span().begin(), msk.span().end());
  const Bytes msk_cases[] = {
      {},
      Bytes(m.begin(), m.end() - 1),
      edit(m, [](Bytes& b) { b.push_back(0); }),  // 98 bytes, the first 97 valid
      edit(m, [](Bytes& b) { b[0] = 0x02; }),
      edit(m, [](Bytes& b) { b[40] ^= 0x01; }),
  };
  for (std::size_t i = 0; i < std::size(msk_cases); ++i) {
    const auto r = MasterKey::from_bytes(msk_cases[i]);
    ASSERT_FALSE(r.has_value()) << "case " << i;
    EXPECT_EQ(r.error(), BbgError::malformed("MasterKey")) << "case " << i;
  }
}

TEST_F(BbgScheme, MalformedWrappedCekAndBlob) {
  const PrivateKey key = auth().key("a");
  const Bytes blob = auth().seal("a", "");
  ASSERT_EQ(blob.size(), 234u);
  EXPECT_EQ(seal::open_with_aad(key, blob, {}).value(), Bytes{});  // 234 bytes: the empty body
  const Bytes wrapped(blob.begin() + 1, blob.begin() + 206);
  ASSERT_TRUE(kem::kem_unwrap(key, wrapped).has_value());

  const auto edit = [](Bytes b, auto f) {
    f(b);
    return b;
  };
  const Bytes wrapped_cases[] = {
      Bytes(wrapped.begin(), wrapped.end() - 1),
      edit(wrapped, [](Bytes& b) { b.push_back(0); }),
      edit(wrapped, [](Bytes& b) { b[0] = 0x02; }),
      edit(wrapped, [](Bytes& b) { b[1] = 0x00; }),   // B not compressed
      edit(wrapped, [](Bytes& b) { b[49] = 0xff; }),  // C: x not canonical
      {},
  };
  for (std::size_t i = 0; i < std::size(wrapped_cases); ++i) {
    const auto r = kem::kem_unwrap(key, wrapped_cases[i]);
    ASSERT_FALSE(r.has_value()) << "case " << i;
    EXPECT_EQ(r.error(), BbgError::malformed("wrapped CEK")) << "case " << i;
  }
  const std::pair<Bytes, BbgError> blob_cases[] = {
      {Bytes(blob.begin(), blob.end() - 1), BbgError::malformed("sealed blob")},
      {{}, BbgError::malformed("sealed blob")},
      {edit(blob, [](Bytes& b) { b[0] = 0x00; }), BbgError::malformed("sealed blob")},
      {edit(blob, [](Bytes& b) { b[1] = 0x00; }), BbgError::malformed("wrapped CEK")},
  };
  for (std::size_t i = 0; i < std::size(blob_cases); ++i) {
    const auto r = seal::open_with_aad(key, blob_cases[i].first, {});
    ASSERT_FALSE(r.has_value()) << "case " << i;
    EXPECT_EQ(r.error(), blob_cases[i].second) << "case " << i;
  }
}

// Every single-byte change of a blob fails: in B or C at the tag or as an
// undecodable point, anywhere else at a tag.
TEST_F(BbgScheme, TamperEveryByte) {
  const PrivateKey key = auth().key("a/b");
  const Bytes body = bytes_of("0123456789abcdef");
  const Bytes aad = bytes_of("marker");
  const Bytes blob = auth().seal("a/b", "0123456789abcdef", "marker");
  ASSERT_EQ(seal::open_with_aad(key, blob, aad).value(), body);
  for (std::size_t i = 0; i < blob.size(); ++i) {
    Bytes t = blob;
    t[i] ^= (i == 2 || i == 50) ? 0x01 : 0x80;  // vary the bit kind in the point bodies too
    const auto r = seal::open_with_aad(key, t, aad);
    ASSERT_FALSE(r.has_value()) << "byte " << i;
    if (i == 0) {
      EXPECT_EQ(r.error(), BbgError::malformed("sealed blob"));
    } else if (i == 1) {
      EXPECT_EQ(r.error(), BbgError::malformed("wrapped CEK"));
    } else if (i < 146) {  // B and C
      EXPECT_TRUE(r.error() == BbgError::kem_unwrap_failed() || r.error() == BbgError::malformed("wrapped CEK"))
          << "byte " << i << ": " << r.error().message();
    } else {
      EXPECT_EQ(r.error(), BbgError::kem_unwrap_failed()) << "byte " << i;
    }
  }
  // The AAD: one changed byte, one byte more or less.
  for (Bytes other : {bytes_of("markes"), bytes_of("marke"), bytes_of("marker!")})
    EXPECT_EQ(seal::open_with_aad(key, blob, other).error(), BbgError::kem_unwrap_failed());
}

TEST(BbgErrors, Messages) {
  const std::pair<BbgError, std::string> cases[] = {
      {BbgError::invalid_max_depth(0), "max_depth must be in 1..=255, got 0"},
      {BbgError::depth_exceeded(), "identity is deeper than the system max_depth"},
      {BbgError::invalid_path("empty path"), "invalid identity path: empty path"},
      {BbgError::invalid_label("empty label"), "invalid identity label: empty label"},
      {BbgError::degenerate_setup("alpha"), "degenerate setup randomness: alpha"},
      {BbgError::malformed("sealed blob"), "malformed sealed blob encoding"},
      {BbgError::kem_unwrap_failed(), "KEM unwrap failed (wrong-path key or tampered ciphertext)"},
  };
  for (const auto& [e, text] : cases) EXPECT_EQ(e.message(), text);
}

}  // namespace
}  // namespace qz_bbg::test
