#pragma once
// The ryx tree: a complete binary tree of height 8 whose 256 leaves are the
// readers, the key-derivation tree over it, and the cover of a revoked set.
#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "qz_base/secret.hpp"

namespace qz_ryx {

inline constexpr std::uint8_t TREE_HEIGHT = 8;
inline constexpr std::uint64_t LEAF_COUNT = std::uint64_t{1} << TREE_HEIGHT;      // 256
inline constexpr std::uint64_t MAX_LEAF = LEAF_COUNT - 1;                         // 255
inline constexpr std::size_t INTERNAL_NODE_COUNT = (std::size_t{1} << TREE_HEIGHT) - 1;  // 255

using Label = qz_base::SecretArray<32>;
using Bytes32 = std::array<std::uint8_t, 32>;

// A leaf number; valid leaves are 0 to 255.
struct LeafIndex {
  std::uint64_t value = 0;
  auto operator<=>(const LeafIndex&) const = default;
  // "LeafIndex(7)".
  std::string debug() const { return "LeafIndex(" + std::to_string(value) + ")"; }
};

// A node: depth 0 is the root, depth 8 the leaves; `index` counts from the
// left within the level.
struct NodePos {
  std::uint8_t depth = 0;
  std::uint64_t index = 0;
  auto operator<=>(const NodePos&) const = default;

  static NodePos root() { return {0, 0}; }
  static NodePos leaf(std::uint64_t l) { return {TREE_HEIGHT, l}; }
  NodePos left() const;
  NodePos right() const;
};

// True when k lies on the path from the root to j (j itself included).
bool is_ancestor_or_self(const NodePos& k, const NodePos& j);

struct FullTree {
  bool operator==(const FullTree&) const = default;
};
// The leaves below i that are not below j (j a proper descendant of i).
struct Subset {
  NodePos i;
  NodePos j;
  bool operator==(const Subset&) const = default;
};
using SubsetLabel = std::variant<FullTree, Subset>;

// What a reader holds for one subset family: the label of S(i, k).
struct PathKey {
  Label label;
  NodePos i;
  NodePos k;
};

namespace tree {

// The fixed HKDF info labels of the derivation tree.
inline constexpr std::string_view kInfoPublisherId = "ryx.v1.publisher_id";
inline constexpr std::string_view kInfoRoot = "ryx.v1.root";
inline constexpr std::string_view kInfoLeft = "ryx.v1.kdt.L";
inline constexpr std::string_view kInfoRight = "ryx.v1.kdt.R";
inline constexpr std::string_view kInfoMiddle = "ryx.v1.kdt.M";
inline constexpr std::string_view kInfoFullTree = "ryx.v1.fulltree";

// H(x, info): HKDF-SHA-256 without salt, 32 bytes out.
Label derive(std::span<const std::uint8_t> x, std::string_view info);

// W(x, from -> to): one left/right derivation per level, reading the bits of
// to.index below from.depth, most significant first. `to` must be a
// descendant-or-self of `from` at most 63 levels below it.
Label walk(const Label& x, const NodePos& from, const NodePos& to);

// λ(node) from the master seed, walking from the root label.
Label node_label(std::span<const std::uint8_t, 32> seed, const NodePos& node);

// σ(i) = H(λ(i), "ryx.v1.kdt.M").
Label node_seed(const Label& node_label);

// K(i, j) = H(W(σ(i), i -> j), "ryx.v1.kdt.M"), given λ(i).
Label subset_key(const Label& label_of_i, const NodePos& i, const NodePos& j);

// The 36 path keys of a leaf, in the order readers hold them: per ancestor
// depth b = 0..7, per depth d = b+1..8, the label of S(ancestor_b, sibling_d).
std::vector<PathKey> path_keys(std::span<const std::uint8_t, 32> seed, std::uint64_t leaf);

// The labels of every internal node (depths 0 to 7) in heap order: node
// (d, a) at position 2^d - 1 + a.
class NodeLabelCache {
 public:
  explicit NodeLabelCache(std::span<const std::uint8_t, 32> seed);
  // Panics when the node is outside the cache (a broken invariant).
  const Label& at(const NodePos& node) const;

 private:
  std::unique_ptr<std::array<Label, INTERNAL_NODE_COUNT>> labels_;
};

// The cover of a revoked set: FullTree when no leaf up to 255 is revoked,
// nothing when all 256 are, else the single-edge subsets of the walk over
// the Steiner tree, in depth-first pre-order, left before right.
std::vector<SubsetLabel> cover(const std::set<LeafIndex>& revoked);

}  // namespace tree
}  // namespace qz_ryx
