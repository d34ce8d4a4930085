// The cover of a revoked set: the walk over the Steiner tree of the revoked
// leaves that emits one single-edge subset wherever the tree branches off.
#include <bitset>
#include <iterator>

#include "qz_base/panic.hpp"
#include "qz_ryx/tree.hpp"

namespace qz_ryx::tree {
namespace {

// Every node of the tree, leaves included, in heap order: (d, a) sits at
// 2^d - 1 + a, so 511 positions.
using SteinerSet = std::bitset<(std::size_t{1} << (TREE_HEIGHT + 1)) - 1>;

std::size_t heap_pos(std::uint8_t depth, std::uint64_t index) { return (std::size_t{1} << depth) - 1 + index; }

std::uint8_t child_depth(std::uint8_t depth) {
  if (depth == UINT8_MAX) qz_base::panic("tree depth overflow");
  return static_cast<std::uint8_t>(depth + 1);
}

// Walks from (depth, index): where both children are in T it descends into
// the left one and then continues with the right one; where exactly one is,
// the other child's subtree holds no revoked leaf and becomes Subset{v, c};
// the walk stops at depth 7, whose children are leaves.
void walk_steiner_node(std::uint64_t index, std::uint8_t depth, const SteinerSet& t, std::vector<SubsetLabel>& out) {
  for (;;) {
    const std::uint8_t cd = child_depth(depth);
    const std::uint64_t li = index << 1, ri = li | 1;
    const bool l_in = t.test(heap_pos(cd, li));
    const bool r_in = t.test(heap_pos(cd, ri));
    const NodePos v{depth, index};
    if (l_in && r_in) {
      if (depth == TREE_HEIGHT - 1) return;
      walk_steiner_node(li, cd, t, out);
      index = ri;
    } else if (l_in || r_in) {
      const NodePos c{cd, l_in ? li : ri};
      out.push_back(Subset{v, c});
      if (depth == TREE_HEIGHT - 1) return;
      index = c.index;
    } else {
      return;
    }
    depth = cd;
  }
}

}  // namespace

std::vector<SubsetLabel> cover(const std::set<LeafIndex>& revoked) {
  // Leaf numbers above 255, which only a loaded state can hold, are ignored;
  // the set is ordered, so they all sit at its end.
  const auto in_range_end = revoked.lower_bound(LeafIndex{LEAF_COUNT});
  const auto count = static_cast<std::uint64_t>(std::distance(revoked.begin(), in_range_end));
  std::vector<SubsetLabel> out;
  if (count == 0) {
    out.push_back(FullTree{});
    return out;
  }
  if (count == LEAF_COUNT) return out;
  SteinerSet t;
  for (auto it = revoked.begin(); it != in_range_end; ++it) {
    for (int d = TREE_HEIGHT; d >= 0; --d) {
      t.set(heap_pos(static_cast<std::uint8_t>(d), it->value >> (TREE_HEIGHT - d)));
    }
  }
  walk_steiner_node(0, 0, t, out);
  return out;
}

}  // namespace qz_ryx::tree
