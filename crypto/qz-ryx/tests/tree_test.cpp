/*
 * Tests how a revoked set of leaves becomes a cover of subset labels, and how keys and labels are
 * derived over a 256-leaf tree eight levels deep. The cover tests compare fixed revoked sets with
 * hand-built label lists, then check random sets for coverage and order. The derivation tests
 * check that the 36 path keys of a leaf are produced in the expected order. They also check that a
 * reader walking on from a path key reaches the same subset key the publisher computes from its
 * node label cache, and that the cache and the ancestor test reject positions outside the tree.
 */
#include <gtest/gtest.h>

#include <random>

#include "qz_base/codec.hpp"
#include "qz_base/panic.hpp"
#include "qz_ryx/publisher.hpp"
#include "qz_ryx/tree.hpp"

using namespace qz_ryx;

namespace {

// Repeated leaves in the list collapse, because the result is a std::set.
std::set<LeafIndex> leaves(std::initializer_list<std::uint64_t> ls) {
  std::set<LeafIndex> out;
  for (auto l : ls) out.insert(LeafIndex{l});
  return out;
}

// Builds S(i, j) from two (depth, index) pairs: i = (id, ii) and j = (jd, ji).
Subset sub(std::uint8_t id, std::uint64_t ii, std::uint8_t jd, std::uint64_t ji) { return Subset{{id, ii}, {jd, ji}}; }

// The leaves an entry addresses.
std::vector<std::uint64_t> leaves_of(const SubsetLabel& label) {
  std::vector<std::uint64_t> out;
  for (std::uint64_t l = 0; l < LEAF_COUNT; ++l) {
    if (const auto* s = std::get_if<Subset>(&label)) {
      if (is_ancestor_or_self(s->i, NodePos::leaf(l)) && !is_ancestor_or_self(s->j, NodePos::leaf(l))) out.push_back(l);
    } else {
      out.push_back(l);
    }
  }
  return out;
}

// Bytes 0..31 give a fixed seed, so every derivation below can be repeated.
const std::array<std::uint8_t, 32> kSeed = [] {
  std::array<std::uint8_t, 32> s{};
  for (int i = 0; i < 32; ++i) s[i] = static_cast<std::uint8_t>(i);
  return s;
}();

}  // namespace

TEST(RyxCover, ExamplesFromTheWalk) {
  std::vector<SubsetLabel> left_edge;
  // Revoking leaf 0 leaves, at each depth d, the node (d,0) minus its left child, which is that
  // node's right half. For d=0 this is leaves 128-255.
  for (std::uint8_t d = 0; d < 8; ++d) left_edge.push_back(sub(d, 0, d + 1, 0));

  std::vector<SubsetLabel> both_edges(left_edge.begin() + 1, left_edge.end());  // the root contributes none
  for (std::uint8_t d = 1; d < 8; ++d) {
    // The right edge is node (d, 2^d-1) minus its right child. For example, d=2 gives i=(2,3),
    // j=(3,7), which addresses leaves 192-223. All of these come after the left edge because the
    // cover is in pre-order.
    both_edges.push_back(sub(d, (std::uint64_t{1} << d) - 1, d + 1, (std::uint64_t{1} << (d + 1)) - 1));
  }
  // Revoking leaf 1 as well empties the last left-edge subset S((7,0),(8,0)), which held only leaf
  // 1.
  std::vector<SubsetLabel> zero_and_one(left_edge.begin(), left_edge.end() - 1);  // stops at (7,0)

  std::set<LeafIndex> all;
  for (std::uint64_t l = 0; l < 256; ++l) all.insert(LeafIndex{l});

  struct Case {
    const char* name;
    std::set<LeafIndex> revoked;
    std::vector<SubsetLabel> expected;
  };
  // Leaves of 256 and above are ignored, so a set holding only such leaves still yields the full
  // tree. The {200} case only checks that the result repeats; its first entry is pinned below.
  const Case cases[] = {
      {"nothing revoked", {}, {FullTree{}}},
      {"only out-of-range leaves", leaves({256, 1000}), {FullTree{}}},
      {"{0}", leaves({0}), left_edge},
      {"{0,255}", leaves({0, 255}), both_edges},
      {"{0,1}", leaves({0, 1}), zero_and_one},
      {"{5,300} is {5}", leaves({5, 300}), tree::cover(leaves({5}))},
      {"{200} starts with the left half", leaves({200}), tree::cover(leaves({200}))},
      {"all 256", all, {}},
  };
  for (const Case& c : cases) EXPECT_EQ(tree::cover(c.revoked), c.expected) << c.name;

  EXPECT_EQ(tree::cover(leaves({0})).size(), 8u);
  EXPECT_EQ(tree::cover(leaves({0, 255})).size(), 14u);
  EXPECT_EQ(tree::cover(leaves({0, 1})).size(), 7u);
  // Leaf 200 lies in the right half, so the first entry is the root minus its right child, which
  // is leaves 0-127.
  EXPECT_EQ(tree::cover(leaves({200})).front(), SubsetLabel(sub(0, 0, 1, 1)));
  // {0}: the entries address the leaves 128-255, then 64-127, ..., then leaf 1.
  const auto zero = tree::cover(leaves({0}));
  EXPECT_EQ(leaves_of(zero.front()).front(), 128u);
  EXPECT_EQ(leaves_of(zero.back()), std::vector<std::uint64_t>{1});
}

TEST(RyxCover, RandomSetsCoverEveryOtherLeafExactlyOnceInPreOrder) {
  std::mt19937_64 rng(12345);
  for (int round = 0; round < 300; ++round) {
    std::set<LeafIndex> revoked;
    const int n = static_cast<int>(rng() % 40) + 1;
    // Every third round draws from 0..299, so some revoked leaves fall outside the tree.
    for (int k = 0; k < n; ++k) revoked.insert(LeafIndex{rng() % (round % 3 == 0 ? 300 : 256)});
    const auto cover = tree::cover(revoked);
    // This relies on the set's first leaf being its smallest: if that one is past MAX_LEAF, none
    // of the drawn leaves is in range.
    if (revoked.begin()->value > MAX_LEAF) {
      EXPECT_EQ(cover, std::vector<SubsetLabel>{FullTree{}});
      continue;
    }
    std::array<int, 256> hits{};
    // Depth-first pre-order, left first: the upper nodes i ascend by their
    // leftmost leaf, an ancestor before its descendants.
    std::pair<std::uint64_t, int> last{0, -1};
    for (const SubsetLabel& e : cover) {
      ASSERT_TRUE(std::holds_alternative<Subset>(e));
      const auto& s = std::get<Subset>(e);
      ASSERT_EQ(s.j.depth, s.i.depth + 1);  // a single edge: j is a child of i
      ASSERT_EQ(s.j.index >> 1, s.i.index);
      // The key pairs the leftmost leaf under i with i's depth. For example, i=(3,5) gives 5<<5 =
      // 160. An ancestor that shares the leftmost leaf has a smaller depth and sorts first, and
      // the strict comparison also rejects a repeated i.
      const std::pair<std::uint64_t, int> key{s.i.index << (8 - s.i.depth), s.i.depth};
      ASSERT_LT(last, key);
      last = key;
      for (auto l : leaves_of(e)) ++hits[l];
    }
    for (std::uint64_t l = 0; l < 256; ++l) {
      // An unrevoked leaf must be hit exactly once, and a revoked one never.
      EXPECT_EQ(hits[l], revoked.contains(LeafIndex{l}) ? 0 : 1) << "leaf " << l << " round " << round;
    }
  }
}

TEST(RyxTree, PathKeysOfLeafZeroComeInMintOrder) {
  const auto keys = tree::path_keys(kSeed, 0);
  // There is one key for each pair of depths b < d ≤ 8, which gives 8+7+...+1 = 36.
  ASSERT_EQ(keys.size(), 36u);
  std::size_t n = 0;
  for (std::uint8_t b = 0; b < 8; ++b) {
    for (std::uint8_t d = b + 1; d <= 8; ++d, ++n) {
      // For leaf 0 the path nodes are all (b,0), and the node that branches off the path at depth
      // d is its sibling (d,1).
      EXPECT_EQ(keys[n].i, (NodePos{b, 0})) << n;
      EXPECT_EQ(keys[n].k, (NodePos{d, 1})) << n;
    }
  }
  EXPECT_EQ(keys[0].k, (NodePos{1, 1}));
  EXPECT_EQ(keys[35].i, (NodePos{7, 0}));
  EXPECT_EQ(keys[35].k, (NodePos{8, 1}));
}

TEST(RyxTree, PathKeyLabelsAreSubsetLabelsAndWalkFurtherToDeeperSubsets) {
  const tree::NodeLabelCache cache = publisher::populate_node_cache(kSeed);
  // Leaf 178 mixes left and right turns, so index 0 is not the only path tested.
  const std::uint64_t leaf = 0b10110010;
  for (const PathKey& p : tree::path_keys(kSeed, leaf)) {
    // The label of S(i, k) is W(σ(i), i -> k), with λ(i) from the cache.
    const Label expected = tree::walk(tree::node_seed(cache.at(p.i)), p.i, p.k);
    ASSERT_EQ(qz_base::hex_encode(p.label.span()), qz_base::hex_encode(expected.span()));
    // The general walk: a key for S(i, j) with j two levels below k.
    if (p.k.depth <= 6) {
      // j has index k*4+2, the left child of k's right child. For example, k=(3,5) gives j=(5,22).
      // The depth guard keeps j within depth 8.
      const NodePos j{static_cast<std::uint8_t>(p.k.depth + 2), (p.k.index << 2) | 0b10};
      // The reader holds only the path key label, so it walks on from k to j and then applies the
      // middle derivation. This must match what the publisher gets directly from λ(i).
      const Label via_reader = tree::derive(tree::walk(p.label, p.k, j).span(), tree::kInfoMiddle);
      const Label via_publisher = tree::subset_key(cache.at(p.i), p.i, j);
      EXPECT_EQ(qz_base::hex_encode(via_reader.span()), qz_base::hex_encode(via_publisher.span()));
    }
  }
}

TEST(RyxTree, CacheHoldsEveryInternalNodeLabelAndNothingElse) {
  const tree::NodeLabelCache cache = publisher::populate_node_cache(kSeed);
  // The positions tested are the root, a depth-1 node, a middle node and both ends of depth 7, the
  // deepest internal level.
  for (const NodePos n : {NodePos{0, 0}, NodePos{1, 1}, NodePos{3, 5}, NodePos{7, 0}, NodePos{7, 127}}) {
    EXPECT_EQ(qz_base::hex_encode(cache.at(n).span()), qz_base::hex_encode(tree::node_label(kSeed, n).span()));
  }
  // Left and right derivations differ, and a subset key depends on i.
  EXPECT_NE(qz_base::hex_encode(cache.at({1, 0}).span()), qz_base::hex_encode(cache.at({1, 1}).span()));
  EXPECT_NE(qz_base::hex_encode(tree::subset_key(cache.at({0, 0}), {0, 0}, {2, 1}).span()),
            qz_base::hex_encode(tree::subset_key(cache.at({1, 0}), {1, 0}, {2, 1}).span()));
  // Depth 8 is the leaf level and index 128 does not exist at depth 7; the cache panics on both
  // rather than returning a label.
  EXPECT_THROW((void)cache.at({8, 0}), qz_base::Panic);
  EXPECT_THROW((void)cache.at({7, 128}), qz_base::Panic);
}

TEST(RyxTree, AncestorOrSelf) {
  EXPECT_TRUE(is_ancestor_or_self({0, 0}, {8, 255}));
  EXPECT_TRUE(is_ancestor_or_self({3, 5}, {3, 5}));
  // 21 >> 2 = 5, so (5,21) is under (3,5), while 24 >> 2 = 6 is not.
  EXPECT_TRUE(is_ancestor_or_self({3, 5}, {5, 21}));
  EXPECT_FALSE(is_ancestor_or_self({3, 5}, {5, 24}));
  EXPECT_FALSE(is_ancestor_or_self({5, 21}, {3, 5}));
  EXPECT_FALSE(is_ancestor_or_self({0, 0}, {200, 0}));  // more than 63 levels apart
  EXPECT_EQ(LeafIndex{256}.debug(), "LeafIndex(256)");
}
