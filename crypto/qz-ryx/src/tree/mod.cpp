// Tree positions and the key-derivation tree. Every stored kit and ciphertext
// depends on each step here, so none of them may change.
#include "qz_base/crypto.hpp"
#include "qz_base/panic.hpp"
#include "qz_ryx/tree.hpp"

namespace qz_ryx {

NodePos NodePos::left() const { return {static_cast<std::uint8_t>(depth + 1), index << 1}; }
NodePos NodePos::right() const { return {static_cast<std::uint8_t>(depth + 1), (index << 1) | 1}; }

bool is_ancestor_or_self(const NodePos& k, const NodePos& j) {
  if (k.depth > j.depth) return false;
  const unsigned shift = j.depth - k.depth;
  if (shift > 63) return false;
  return (j.index >> shift) == k.index;
}

namespace tree {

Label derive(std::span<const std::uint8_t> x, std::string_view info) { return qz_base::hkdf_sha256_32(x, info); }

Label walk(const Label& x, const NodePos& from, const NodePos& to) {
  if (to.depth < from.depth || to.depth - from.depth > 63) qz_base::panic("ryx walk target is not below its start");
  const unsigned steps = to.depth - from.depth;
  Label cur = x;
  for (unsigned s = 1; s <= steps; ++s) {
    const bool bit = (to.index >> (steps - s)) & 1;
    cur = derive(cur.span(), bit ? kInfoRight : kInfoLeft);
  }
  return cur;
}

Label node_label(std::span<const std::uint8_t, 32> seed, const NodePos& node) {
  const Label root = derive(seed, kInfoRoot);
  return walk(root, NodePos::root(), node);
}

Label node_seed(const Label& node_label) { return derive(node_label.span(), kInfoMiddle); }

Label subset_key(const Label& label_of_i, const NodePos& i, const NodePos& j) {
  const Label sigma = node_seed(label_of_i);
  const Label subset_label = walk(sigma, i, j);
  return derive(subset_label.span(), kInfoMiddle);
}

std::vector<PathKey> path_keys(std::span<const std::uint8_t, 32> seed, std::uint64_t leaf) {
  std::vector<PathKey> keys;
  keys.reserve(36);
  for (std::uint8_t b = 0; b < TREE_HEIGHT; ++b) {
    const NodePos i{b, leaf >> (TREE_HEIGHT - b)};
    // Each ancestor's label is recomputed from the seed; minting is rare and
    // keeps no cache of its own.
    Label cur = node_seed(node_label(seed, i));
    for (std::uint8_t d = b + 1; d <= TREE_HEIGHT; ++d) {
      const std::uint64_t on_path = leaf >> (TREE_HEIGHT - d);
      Label l = derive(cur.span(), kInfoLeft);
      Label r = derive(cur.span(), kInfoRight);
      const bool go_right = on_path & 1;
      keys.push_back(PathKey{go_right ? l : r, i, NodePos{d, on_path ^ 1}});
      cur = go_right ? r : l;
    }
  }
  return keys;
}

NodeLabelCache::NodeLabelCache(std::span<const std::uint8_t, 32> seed)
    : labels_(std::make_unique<std::array<Label, INTERNAL_NODE_COUNT>>()) {
  auto& a = *labels_;
  a[0] = derive(seed, kInfoRoot);
  // Parents at depths 0 to 6 occupy heap positions 0 to 126; the children of
  // position p sit at 2p + 1 and 2p + 2.
  for (std::size_t p = 0; 2 * p + 2 < INTERNAL_NODE_COUNT; ++p) {
    a[2 * p + 1] = derive(a[p].span(), kInfoLeft);
    a[2 * p + 2] = derive(a[p].span(), kInfoRight);
  }
}

const Label& NodeLabelCache::at(const NodePos& node) const {
  if (!labels_ || node.depth >= TREE_HEIGHT || node.index >= (std::uint64_t{1} << node.depth)) {
    qz_base::panic("ryx node label cache lookup outside the cache");
  }
  return (*labels_)[(std::size_t{1} << node.depth) - 1 + node.index];
}

}  // namespace tree
}  // namespace qz_ryx
