#pragma once
// The secret state of one ryx publisher for one epoch: mints reader kits,
// revokes readers, encrypts for every reader not revoked, rotates and
// retires.
#include <cstdint>
#include <optional>
#include <set>
#include <span>

#include "qz_base/secret.hpp"
#include "qz_ryx/ciphertext.hpp"
#include "qz_ryx/reader.hpp"
#include "qz_ryx/result.hpp"
#include "qz_ryx/tree.hpp"

namespace qz_ryx {

namespace publisher {
// H(seed, "ryx.v1.publisher_id").
Bytes32 derive_publisher_id(std::span<const std::uint8_t, 32> seed);
// The labels of every internal node in heap order; never stored.
tree::NodeLabelCache populate_node_cache(std::span<const std::uint8_t, 32> seed);
}  // namespace publisher

// The archival snapshot of a superseded state, kept for keywalk on
// historical ciphertexts.
struct RetiredPublisherState {
  Label master_seed;
  Bytes32 publisher_id{};
  std::uint32_t epoch = 0;
  std::uint64_t retired_at_unix_secs = 0;

  // The kind-4 wire form, exactly 79 bytes.
  qz_base::SecretBytes to_bytes() const;
  [[nodiscard]] static Result<RetiredPublisherState> from_bytes(std::span<const std::uint8_t> bytes);
};

struct RotationOutcome;

class PublisherState {
 public:
  // A fresh epoch-0 state from the given seed, or from 32 random bytes.
  static PublisherState create(std::optional<std::span<const std::uint8_t, 32>> seed = std::nullopt);

  // The kind-3 wire form. Loading refuses, besides structural faults, a
  // state listing an issued leaf that is not below next_leaf.
  [[nodiscard]] static Result<PublisherState> from_bytes(std::span<const std::uint8_t> bytes);
  qz_base::SecretBytes to_bytes() const;

  // The kit of the next leaf; TreeExhausted once 256 leaves are handed out.
  [[nodiscard]] Result<ReaderKit> mint();
  // Records the leaf as revoked (Internal for a leaf above 255).
  [[nodiscard]] Status revoke_by_leaf(std::uint64_t leaf);
  // Encrypts for every leaf not revoked. The AAD alone is bound into the tag.
  [[nodiscard]] Result<Ciphertext> encrypt_with_aad(std::span<const std::uint8_t> plaintext,
                                      std::span<const std::uint8_t> aad) const;
  // Starts a fresh epoch under a new seed and releases this state. At the
  // last epoch it fails with Internal and leaves this state untouched.
  [[nodiscard]] Result<RotationOutcome> rotate() &&;
  // A snapshot of this state for the archive; the state is unchanged.
  RetiredPublisherState retire(std::uint64_t retired_at_unix_secs) const;
  // Whether this state may take the place of `older`: a later epoch (a
  // rotation), or the same seed and epoch where every leaf `older` issued or
  // revoked is still issued or revoked and every revoked leaf is still
  // revoked. A state of another seed, or one that forgets a reader or lifts
  // a revocation, does not.
  bool descends_from(const PublisherState& older) const;

  const Bytes32& publisher_id() const { return publisher_id_; }
  std::uint32_t epoch() const { return epoch_; }
  std::uint64_t next_leaf() const { return next_leaf_; }
  const std::set<LeafIndex>& issued() const { return issued_; }
  const std::set<LeafIndex>& revoked() const { return revoked_; }
  std::size_t issued_count() const { return issued_.size(); }
  std::size_t revoked_count() const { return revoked_.size(); }

  PublisherState(PublisherState&& o) noexcept;
  PublisherState& operator=(PublisherState&& o) noexcept;
  PublisherState(const PublisherState&) = delete;
  PublisherState& operator=(const PublisherState&) = delete;
  ~PublisherState() = default;

 private:
  PublisherState(const Label& seed, std::uint32_t epoch);
  // Panics when the state was moved from or consumed by a rotation.
  void require_live() const;
  void release() noexcept;

  Label master_seed_;
  Bytes32 publisher_id_{};
  // H(seed, "ryx.v1.fulltree"), kept so that encrypting for everyone costs
  // no derivation; derived from the seed, never stored.
  Label full_tree_key_;
  std::optional<tree::NodeLabelCache> cache_;
  std::uint32_t epoch_ = 0;
  std::uint64_t next_leaf_ = 0;
  std::set<LeafIndex> issued_;
  std::set<LeafIndex> revoked_;
};

struct RotationOutcome {
  PublisherState active;
  RetiredPublisherState retired;
};

}  // namespace qz_ryx
