// Publisher state and reader kit: vectors, lifecycle, entitlement.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <chrono>
#include <functional>
#include <random>

#include "qz_base/ossl.hpp"
#include "qz_base/panic.hpp"
#include "ryx_test_util.hpp"

using namespace qz_ryx;
using namespace ryx_test;

namespace {

// True only for a failure whose kind is NotEntitled; a success or any other error kind gives
// false.
bool not_entitled(const Result<std::vector<std::uint8_t>>& r) {
  return !r && r.error().kind() == Error::Kind::NotEntitled;
}

// A state at the given epoch, made through its wire form.
PublisherState state_at_epoch(std::uint32_t epoch) {
  auto bytes = to_vec(make_state(counting_seed()).to_bytes());
  // Offset 35 is the epoch field, after 3 header bytes and 32 seed bytes; it is written
  // big-endian, so epoch 4 becomes 00 00 00 04.
  for (int k = 0; k < 4; ++k) bytes[35 + k] = static_cast<std::uint8_t>(epoch >> (24 - 8 * k));
  return PublisherState::from_bytes(bytes).value();
}

}  // namespace

// Pins both publisher ids, the sizes of a fresh state (55), a kit (1881) and a one-entry
// ciphertext (114), and the kit digest, so any change to derivation or layout fails here.
TEST(RyxVectors, PublisherIdsKitDigestAndSizes) {
  PublisherState st = make_state(counting_seed());
  EXPECT_EQ(hex(st.publisher_id()), "d7d11af3d677df9d8d0cf1eb2a4bb6f5ada725a6e913187b65571fa3e1496d67");
  EXPECT_EQ(hex(make_state(Seed{}).publisher_id()), "79e0c271d3fd4f49d03b82b964d111e30dbc14f3f251fd889512f807aab5ac66");
  EXPECT_EQ(st.to_bytes().size(), 55u);

  const ReaderKit kit0 = st.mint().value();
  const auto kit_bytes = kit0.to_bytes().value();
  EXPECT_EQ(kit_bytes.size(), 1881u);
  EXPECT_EQ(hex(qz_base::sha256(kit_bytes.span())), "58afce623dbf9380b3dc2e77e0e9e66b3fb605c00c2887d2c946068e6b817177");

  const Ciphertext full = st.encrypt_with_aad({}, {}).value();
  ASSERT_EQ(full.entries.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<FullTree>(full.entries[0].label));
  EXPECT_EQ(full.to_bytes().value().size(), 114u);

  ASSERT_TRUE(st.revoke_by_leaf(0));
  // With only leaf 0 revoked, the walk in cover follows leaf 0's path and emits one subset at each
  // depth from 0 to 7, giving 8 entries.
  EXPECT_EQ(st.encrypt_with_aad({}, {}).value().entries.size(), 8u);
}

TEST(RyxPublisher, MintHandsOutEveryLeafOnceThenIsExhausted) {
  PublisherState st = make_state(counting_seed());
  for (std::uint64_t l = 0; l < 256; ++l) {
    const ReaderKit kit = st.mint().value();
    ASSERT_EQ(kit.leaf, l);
    // 36 path keys = 8 + 7 + … + 1: one per node below each of the 8 ancestors along the leaf's
    // path.
    ASSERT_EQ(kit.path_keys.size(), 36u);
  }
  const auto before = to_vec(st.to_bytes());
  const auto r = st.mint();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), Error::tree_exhausted(256, 8));
  // A refused mint leaves the serialized state byte-for-byte unchanged.
  EXPECT_EQ(to_vec(st.to_bytes()), before);

  // The count adds both sets: a leaf revoked before it was minted sits in both.
  PublisherState st2 = make_state(counting_seed());
  ASSERT_TRUE(st2.revoke_by_leaf(10));
  mint_all(st2, 256);
  // 257 = 256 issued leaves + the one leaf revoked before it was minted.
  EXPECT_EQ(st2.mint().error(), Error::tree_exhausted(257, 8));
}

TEST(RyxPublisher, RevokeRulesAndTheirEffectOnCiphertexts) {
  PublisherState st = make_state(counting_seed());
  // Leaf 256 is the first past a height-8 tree.
  const auto r = st.revoke_by_leaf(256);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "internal invariant violated: revoke_by_leaf: leaf LeafIndex(256) is out of range for a height-8 tree (max "
            "leaf index is 255).");
  EXPECT_EQ(st.revoked_count(), 0u);

  ASSERT_TRUE(st.revoke_by_leaf(7));
  const auto once = to_vec(st.to_bytes());
  ASSERT_TRUE(st.revoke_by_leaf(7));
  // Revoking an already revoked leaf changes nothing in the serialized state.
  EXPECT_EQ(to_vec(st.to_bytes()), once);

  // Leaf 10 revoked before its mint: it ends up in both sets and stays excluded.
  ASSERT_TRUE(st.revoke_by_leaf(10));
  // Mints leaves 0 to 10, so kits[l] belongs to leaf l.
  const auto kits = mint_all(st, 11);
  EXPECT_TRUE(st.issued().contains(LeafIndex{10}));
  EXPECT_TRUE(st.revoked().contains(LeafIndex{10}));
  const Ciphertext ct = st.encrypt_with_aad(bytes_of("x"), {}).value();
  EXPECT_TRUE(not_entitled(kits[10].decrypt_with_aad(ct, {})));
  EXPECT_TRUE(not_entitled(kits[7].decrypt_with_aad(ct, {})));
  EXPECT_EQ(kits[9].decrypt_with_aad(ct, {}).value(), bytes_of("x"));
}

TEST(RyxPublisher, EncryptionIsFreshEachTimeAndReadsNoState) {
  // Two encryptions of the same plaintext give the same cover labels, because the cover depends
  // only on the revoked set, but a fresh nonce, body and wrapped key each time, and the state
  // bytes do not change.
  PublisherState st = make_state(counting_seed());
  ASSERT_TRUE(st.revoke_by_leaf(3));
  const auto before = to_vec(st.to_bytes());
  const auto pt = bytes_of("same plaintext");
  const Ciphertext a = st.encrypt_with_aad(pt, {}).value();
  const Ciphertext b = st.encrypt_with_aad(pt, {}).value();
  EXPECT_EQ(to_vec(st.to_bytes()), before);
  ASSERT_EQ(a.entries.size(), b.entries.size());
  EXPECT_NE(a.nonce, b.nonce);
  EXPECT_NE(a.body, b.body);
  for (std::size_t k = 0; k < a.entries.size(); ++k) {
    EXPECT_EQ(a.entries[k].label, b.entries[k].label);
    EXPECT_NE(a.entries[k].wrapped, b.entries[k].wrapped);
  }
}

TEST(RyxPublisher, AllRevokedGivesNoEntryButABody) {
  // With all 256 leaves revoked, cover returns no entry, yet a body is still written: the 6-byte
  // plaintext plus a 16-byte GCM tag.
  PublisherState st = make_state(counting_seed());
  const auto kits = mint_all(st, 256);
  for (std::uint64_t l = 0; l < 256; ++l) ASSERT_TRUE(st.revoke_by_leaf(l));
  const Ciphertext ct = st.encrypt_with_aad(bytes_of("nobody"), {}).value();
  EXPECT_TRUE(ct.entries.empty());
  EXPECT_EQ(ct.body.size(), 6u + 16u);
  for (const ReaderKit& k : kits) EXPECT_TRUE(not_entitled(k.decrypt_with_aad(ct, {})));
}

TEST(RyxPublisher, OversizedInputIsRefusedAsInternal) {
  // A reservation of 2^36 + 1 bytes that cannot be read: the size check has
  // to come before any access.
  const std::size_t len = (std::size_t{1} << 36) + 1;
  // PROT_NONE makes any read of the region fault and MAP_NORESERVE keeps it from committing
  // memory, so the test passes only if the size is refused before the data is touched, both as
  // plaintext and as AAD.
  void* p = mmap(nullptr, len, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (p == MAP_FAILED) GTEST_SKIP() << "cannot reserve address space";
  const std::span<const std::uint8_t> huge(static_cast<const std::uint8_t*>(p), len);
  const PublisherState st = make_state(counting_seed());
  for (const bool in_aad : {false, true}) {
    const auto r = in_aad ? st.encrypt_with_aad({}, huge) : st.encrypt_with_aad(huge, {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(),
              "internal invariant violated: AES-GCM seal failed; should be unreachable with a fresh 32-byte CEK.");
  }
  munmap(p, len);
}

TEST(RyxPublisher, RotateStartsAFreshEpochAndRetiresTheOld) {
  // Rotation raises the epoch by one, restarts leaves at 0 and changes the publisher id. The
  // retired record keeps the old seed, epoch and id, stamped within 5 seconds of t0.
  PublisherState st = state_at_epoch(4);
  const auto old_id = st.publisher_id();
  const ReaderKit old_kit = st.mint().value();
  const auto t0 = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());

  RotationOutcome out = std::move(st).rotate().value();
  EXPECT_EQ(out.active.epoch(), 5u);
  EXPECT_EQ(out.active.next_leaf(), 0u);
  EXPECT_NE(out.active.publisher_id(), old_id);
  EXPECT_EQ(out.retired.epoch, 4u);
  EXPECT_EQ(out.retired.publisher_id, old_id);
  EXPECT_EQ(hex(out.retired.master_seed.span()), hex(counting_seed()));
  EXPECT_GE(out.retired.retired_at_unix_secs, t0);
  EXPECT_LE(out.retired.retired_at_unix_secs, t0 + 5);

  const Ciphertext ct = out.active.encrypt_with_aad(bytes_of("new epoch"), {}).value();
  // A kit from the old epoch is not entitled to the new epoch's ciphertexts.
  EXPECT_TRUE(not_entitled(old_kit.decrypt_with_aad(ct, {})));
  EXPECT_EQ(out.active.mint().value().decrypt_with_aad(ct, {}).value(), bytes_of("new epoch"));

  // The rotated-away state holds no secret any more and refuses to be used.
  EXPECT_THROW((void)st.mint(), qz_base::Panic);
  EXPECT_THROW((void)st.encrypt_with_aad({}, {}), qz_base::Panic);
}

TEST(RyxPublisher, RotateAtTheLastEpochHandsTheStateBack) {
  PublisherState st = state_at_epoch(UINT32_MAX);
  const auto before = to_vec(st.to_bytes());
  // rotate takes the state by rvalue, yet on this failure the state is left intact and can still
  // mint.
  const auto r = std::move(st).rotate();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "internal invariant violated: rotate: epoch counter would overflow u32; this requires ~4 billion "
            "rotations on a single publisher \u2014 refuse rather than wrap.");
  EXPECT_EQ(to_vec(st.to_bytes()), before);
  EXPECT_TRUE(st.mint());
}

TEST(RyxPublisher, RetireSnapshotsWithoutChangingTheState) {
  PublisherState st = make_state(counting_seed());
  mint_all(st, 3);
  ASSERT_TRUE(st.revoke_by_leaf(1));
  const auto before = to_vec(st.to_bytes());
  // retire stores the timestamp it is given and copies the seed, id and epoch without changing the
  // live state.
  const RetiredPublisherState r = st.retire(1234567890123ull);
  EXPECT_EQ(r.retired_at_unix_secs, 1234567890123ull);
  EXPECT_EQ(r.epoch, 0u);
  EXPECT_EQ(r.publisher_id, st.publisher_id());
  EXPECT_EQ(hex(r.master_seed.span()), hex(counting_seed()));
  EXPECT_EQ(to_vec(st.to_bytes()), before);
  EXPECT_EQ(st.next_leaf(), 3u);
}

// Which states may replace which: the base has leaves 0..3 minted and leaf
// 1 revoked, next leaf 4.
TEST(RyxPublisher, DescendsFromFollowsMintsRevocationsAndRotations) {
  // The lambda builds a new state on each call, so every case starts from the same base and none
  // shares state with another.
  const auto base = [] {
    PublisherState st = make_state(counting_seed());
    mint_all(st, 4);
    EXPECT_TRUE(st.revoke_by_leaf(1));
    return st;
  };
  Seed other_seed = counting_seed();
  other_seed[0] ^= 1;
  struct Case {
    const char* what;
    std::function<PublisherState()> make;
    bool descends;
  };
  // A state descends from the base after mints, revocations (even of leaves not yet minted) and
  // rotation; an earlier state or another seed does not, even at the same epoch with the same leaf
  // sets.
  const Case cases[] = {
      {"the same state", base, true},
      {"a further mint", [&] { auto st = base(); mint_all(st, 1); return st; }, true},
      {"a revocation of an issued leaf", [&] { auto st = base(); EXPECT_TRUE(st.revoke_by_leaf(2)); return st; }, true},
      {"a revocation of a leaf not minted yet", [&] { auto st = base(); EXPECT_TRUE(st.revoke_by_leaf(9)); return st; },
       true},
      {"a rotation", [&] { return std::move(*std::move(base()).rotate()).active; }, true},
      {"an earlier state: fewer leaves issued", [&] {
         PublisherState st = make_state(counting_seed());
         mint_all(st, 3);
         EXPECT_TRUE(st.revoke_by_leaf(1));
         return st;
       }, false},
      {"an earlier state: the revocation not made yet", [&] {
         PublisherState st = make_state(counting_seed());
         mint_all(st, 4);
         return st;
       }, false},
      {"a fresh state of another seed", [&] { auto st = make_state(other_seed); mint_all(st, 5); return st; }, false},
      {"another seed at the same epoch, everything else equal", [&] {
         PublisherState st = make_state(other_seed);
         mint_all(st, 4);
         EXPECT_TRUE(st.revoke_by_leaf(1));
         return st;
       }, false},
  };
  const PublisherState older = base();
  for (const Case& c : cases) EXPECT_EQ(c.make().descends_from(older), c.descends) << c.what;

  // An older epoch never replaces a newer one, whatever its leaves.
  PublisherState rotated = std::move(*std::move(base()).rotate()).active;
  // A newer epoch never descends from an older state's successor in reverse: epoch order decides
  // before the leaves are compared.
  EXPECT_FALSE(base().descends_from(rotated));
  EXPECT_TRUE(state_at_epoch(7).descends_from(state_at_epoch(6)));
  EXPECT_FALSE(state_at_epoch(6).descends_from(state_at_epoch(7)));
}

TEST(RyxReader, EntitlementCases) {
  PublisherState st = make_state(counting_seed());
  const auto early = mint_all(st, 2);
  const auto aad = bytes_of("marker");
  const Ciphertext open_ct = st.encrypt_with_aad(bytes_of("hello"), aad).value();
  const Ciphertext empty_ct = st.encrypt_with_aad({}, {}).value();
  // A kit minted after the encryption still opens it, since the cover depends only on revocations,
  // not on issuance.
  const ReaderKit late = st.mint().value();  // minted after the encryption

  EXPECT_EQ(early[0].decrypt_with_aad(open_ct, aad).value(), bytes_of("hello"));
  EXPECT_EQ(late.decrypt_with_aad(open_ct, aad).value(), bytes_of("hello"));
  // An empty plaintext decrypts to an empty result, not to an error.
  EXPECT_TRUE(early[0].decrypt_with_aad(empty_ct, {}).value().empty());

  // A wrong AAD, an empty one included, or any tampering reads as not entitled.
  EXPECT_TRUE(not_entitled(early[0].decrypt_with_aad(open_ct, {})));
  EXPECT_TRUE(not_entitled(early[0].decrypt_with_aad(open_ct, bytes_of("other"))));
  Ciphertext bad_nonce = open_ct;
  bad_nonce.nonce[0] ^= 1;
  EXPECT_TRUE(not_entitled(early[0].decrypt_with_aad(bad_nonce, aad)));
  Ciphertext bad_body = open_ct;
  bad_body.body.back() ^= 1;
  EXPECT_TRUE(not_entitled(early[0].decrypt_with_aad(bad_body, aad)));
  Ciphertext short_body = open_ct;
  // A body shorter than the 16-byte tag is also reported as not entitled, not as malformed.
  short_body.body.resize(15);
  EXPECT_TRUE(not_entitled(early[0].decrypt_with_aad(short_body, aad)));

  // Another epoch or publisher fails without looking at the cover.
  Ciphertext other_epoch = open_ct;
  other_epoch.epoch = 1;
  EXPECT_TRUE(not_entitled(early[0].decrypt_with_aad(other_epoch, aad)));
  Ciphertext other_pub = open_ct;
  other_pub.publisher_id[0] ^= 1;
  EXPECT_TRUE(not_entitled(early[0].decrypt_with_aad(other_pub, aad)));

  // A revoked reader loses later ciphertexts only.
  ASSERT_TRUE(st.revoke_by_leaf(1));
  const Ciphertext after = st.encrypt_with_aad(bytes_of("later"), {}).value();
  EXPECT_TRUE(not_entitled(early[1].decrypt_with_aad(after, {})));
  EXPECT_EQ(early[1].decrypt_with_aad(open_ct, aad).value(), bytes_of("hello"));
  EXPECT_EQ(early[0].decrypt_with_aad(after, {}).value(), bytes_of("later"));
}

TEST(RyxReader, AFailingEntryMovesOnButOnlyTheFirstMatchingPathKeyIsTried) {
  PublisherState st = make_state(counting_seed());
  const ReaderKit kit = st.mint().value();
  const Ciphertext ct = st.encrypt_with_aad(bytes_of("pt"), {}).value();

  // A broken entry in front of a good one: the search goes on.
  Ciphertext two = ct;
  // The first entry is a copy of the good one with a flipped wrapped-key byte; decryption must
  // fail on it and go on to the second.
  two.entries.insert(two.entries.begin(), ct.entries[0]);
  two.entries[0].wrapped[5] ^= 1;
  EXPECT_EQ(kit.decrypt_with_aad(two, {}).value(), bytes_of("pt"));

  // Revoke leaf 200 so that leaf 0 opens Subset{(0,0),(1,1)} with its first
  // path key. A kit whose first key for that subset is wrong, followed by the
  // right one, must not fall back to the second.
  ASSERT_TRUE(st.revoke_by_leaf(200));
  const Ciphertext sub = st.encrypt_with_aad(bytes_of("sub"), {}).value();
  // Leaf 200 lies in the right half of the tree, so the first subset is the root minus node (1,1),
  // which contains leaf 0.
  ASSERT_EQ(sub.entries[0].label, SubsetLabel(Subset{{0, 0}, {1, 1}}));
  ASSERT_EQ(kit.decrypt_with_aad(sub, {}).value(), bytes_of("sub"));
  ReaderKit shadowed = kit;
  // path_keys[0] is leaf 0's key for i = root, k = (1,1), since path_keys starts at the root with
  // the depth-1 sibling. The copy with one flipped bit is put in front, and decryption must fail
  // on it without trying the real key behind it.
  PathKey decoy = kit.path_keys[0];
  decoy.label[0] ^= 1;
  shadowed.path_keys.insert(shadowed.path_keys.begin(), decoy);
  EXPECT_TRUE(not_entitled(shadowed.decrypt_with_aad(sub, {})));
}

// The cover must be a partition of the non-revoked leaves: each one opens exactly one entry when
// entries are tried alone, and each revoked leaf opens none.
TEST(RyxReader, RandomRevocationsOpenExactlyForTheOthersThroughOneEntry) {
  PublisherState st = make_state(Seed{});
  const auto kits = mint_all(st, 256);
  std::mt19937_64 rng(2024);
  const auto pt = bytes_of("property");
  for (int round = 0; round < 12; ++round) {
    // Same seed, so the kits above belong to it; encryption ignores issuance.
    PublisherState fresh = make_state(Seed{});
    // Round 0 revokes nothing and round 11 revokes 255 leaves; rounds 1 to 5 draw 1 to 8 leaves
    // and rounds 6 to 10 draw 1 to 120, so round 3 revokes rng() % 8 + 1.
    const std::size_t n = round == 0 ? 0 : (round == 11 ? 255 : rng() % (round < 6 ? 8 : 120) + 1);
    std::set<std::uint64_t> revoked;
    while (revoked.size() < n) revoked.insert(rng() % 256);
    for (auto l : revoked) ASSERT_TRUE(fresh.revoke_by_leaf(l));
    const Ciphertext ct = fresh.encrypt_with_aad(pt, {}).value();

    std::array<int, 256> openings{};
    for (const CoverEntry& e : ct.entries) {
      // The ciphertext is copied with its entries cut to the single entry e, so a leaf counts as
      // opening e only if that entry alone decrypts.
      Ciphertext single = ct;
      single.entries = {e};
      for (std::uint64_t l = 0; l < 256; ++l) {
        if (kits[l].decrypt_with_aad(single, {})) ++openings[l];
      }
    }
    for (std::uint64_t l = 0; l < 256; ++l) {
      const bool is_revoked = revoked.contains(l);
      ASSERT_EQ(openings[l], is_revoked ? 0 : 1) << "leaf " << l << " round " << round;
      const auto r = kits[l].decrypt_with_aad(ct, {});
      if (is_revoked) {
        ASSERT_TRUE(not_entitled(r)) << "leaf " << l;
      } else {
        ASSERT_EQ(r.value(), pt) << "leaf " << l;
      }
    }
  }
}
