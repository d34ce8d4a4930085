/*
 * Keeps the secret state of one publisher epoch and drives the scheme from it. Construction
 * derives the public id, the full-tree key and the internal node label cache from the master seed.
 * mint hands out leaves in order, revoke_by_leaf moves leaves into the revoked set, and
 * encrypt_with_aad wraps one fresh content key under each subset of that set's cover. A state is
 * live while its cache is present; a move or rotation releases it, and any later guarded call
 * panics.
 */
#include "qz_ryx/publisher.hpp"

#include <chrono>
#include <cstring>
#include <limits>

#include "qz_base/crypto.hpp"
#include "qz_base/panic.hpp"
#include "text.hpp"

namespace qz_ryx {

namespace publisher {

// The id is public, so the 32 derived bytes leave the wiping Label for a plain array.
Bytes32 derive_publisher_id(std::span<const std::uint8_t, 32> seed) {
  const Label id = tree::derive(seed, tree::kInfoPublisherId);
  Bytes32 out;
  std::memcpy(out.data(), id.data(), out.size());
  return out;
}

tree::NodeLabelCache populate_node_cache(std::span<const std::uint8_t, 32> seed) { return tree::NodeLabelCache(seed); }

}  // namespace publisher

PublisherState::PublisherState(const Label& seed, std::uint32_t epoch)
    : master_seed_(seed),
      publisher_id_(publisher::derive_publisher_id(seed.span())),
      full_tree_key_(tree::derive(seed.span(), tree::kInfoFullTree)),
      cache_(publisher::populate_node_cache(seed.span())),
      epoch_(epoch) {}

// Labels are copied and then wiped in the source by release, so the moved-from state holds no
// secret and fails require_live.
PublisherState::PublisherState(PublisherState&& o) noexcept
    : master_seed_(o.master_seed_),
      publisher_id_(o.publisher_id_),
      full_tree_key_(o.full_tree_key_),
      cache_(std::move(o.cache_)),
      epoch_(o.epoch_),
      next_leaf_(o.next_leaf_),
      issued_(std::move(o.issued_)),
      revoked_(std::move(o.revoked_)) {
  o.release();
}

PublisherState& PublisherState::operator=(PublisherState&& o) noexcept {
  // Without this check, release would wipe the state just assigned.
  if (this != &o) {
    master_seed_ = o.master_seed_;
    publisher_id_ = o.publisher_id_;
    full_tree_key_ = o.full_tree_key_;
    cache_ = std::move(o.cache_);
    epoch_ = o.epoch_;
    next_leaf_ = o.next_leaf_;
    issued_ = std::move(o.issued_);
    revoked_ = std::move(o.revoked_);
    o.release();
  }
  return *this;
}

// The id, epoch and next_leaf_ survive; only the reset cache marks the state as dead.
void PublisherState::release() noexcept {
  master_seed_ = Label{};
  full_tree_key_ = Label{};
  cache_.reset();
  issued_.clear();
  revoked_.clear();
}

void PublisherState::require_live() const {
  if (!cache_) qz_base::panic("ryx publisher state used after it was moved or rotated away");
}

PublisherState PublisherState::create(std::optional<std::span<const std::uint8_t, 32>> seed) {
  const Label s = seed ? Label(*seed) : Label::random();
  return PublisherState(s, 0);
}

Result<ReaderKit> PublisherState::mint() {
  require_live();
  // After 256 mints next_leaf_ is 256; the count reported is issued plus revoked, such as 253 plus
  // 3.
  if (next_leaf_ > MAX_LEAF) {
    return std::unexpected(Error::tree_exhausted(issued_.size() + revoked_.size(), TREE_HEIGHT));
  }
  const std::uint64_t leaf = next_leaf_;
  // The kit is built before the state moves on, so a failure inside the
  // derivations leaves the state as it was.
  ReaderKit kit;
  kit.publisher_id = publisher_id_;
  kit.epoch = epoch_;
  kit.leaf = leaf;
  kit.path_keys = tree::path_keys(master_seed_.span(), leaf);
  kit.full_tree_key = full_tree_key_;
  issued_.insert(LeafIndex{leaf});
  next_leaf_ = leaf + 1;
  return kit;
}

Status PublisherState::revoke_by_leaf(std::uint64_t leaf) {
  require_live();
  if (leaf > MAX_LEAF) {
    return std::unexpected(Error::internal(
        detail::cat("revoke_by_leaf: leaf ", LeafIndex{leaf}.debug(), " is out of range for a height-", TREE_HEIGHT,
                    " tree (max leaf index is ", MAX_LEAF, ").")));
  }
  // Repeated revocation is a no-op, and a leaf not yet minted is simply added to the revoked set.
  issued_.erase(LeafIndex{leaf});
  revoked_.insert(LeafIndex{leaf});
  return {};
}

Result<Ciphertext> PublisherState::encrypt_with_aad(std::span<const std::uint8_t> plaintext,
                                                    std::span<const std::uint8_t> aad) const {
  require_live();
  // No revoked leaf gives one FullTree entry; all 256 revoked gives no entries, so no kit can open
  // the body.
  const std::vector<SubsetLabel> labels = tree::cover(revoked_);
  // The content key and the nonce come from one draw of the random source.
  qz_base::SecretArray<32 + NONCE_LEN> fresh;
  qz_base::random_bytes_pooled(fresh.span());
  // Bytes 0 to 31 of the draw become the content key and bytes 32 to 43 the nonce.
  const Label cek(fresh.span().first<32>());

  Ciphertext ct;
  ct.publisher_id = publisher_id_;
  ct.epoch = epoch_;
  ct.entries.reserve(labels.size());
  for (const SubsetLabel& label : labels) {
    CoverEntry& e = ct.entries.emplace_back(CoverEntry{label, {}});
    if (const auto* s = std::get_if<Subset>(&label)) {
      // For S(i, j) the key-encryption key is K(i, j), derived from the cached λ(i); FullTree
      // entries use the full-tree key instead.
      const Label kek = tree::subset_key(cache_->at(s->i), s->i, s->j);
      qz_base::aes256_kw_wrap(kek.span(), cek.span(), e.wrapped);
    } else {
      qz_base::aes256_kw_wrap(full_tree_key_.span(), cek.span(), e.wrapped);
    }
  }
  std::memcpy(ct.nonce.data(), fresh.data() + 32, NONCE_LEN);
  auto body = qz_base::aes256_gcm_seal(cek.span(), ct.nonce, aad, plaintext);
  if (!body) {
    return std::unexpected(Error::internal("AES-GCM seal failed; should be unreachable with a fresh 32-byte CEK."));
  }
  ct.body = std::move(*body);
  return ct;
}

Result<RotationOutcome> PublisherState::rotate() && {
  require_live();
  // Refused before anything is touched, so the caller keeps a usable state.
  if (epoch_ == std::numeric_limits<std::uint32_t>::max()) {
    return std::unexpected(
        Error::internal("rotate: epoch counter would overflow u32; this requires ~4 billion rotations on a single "
                        "publisher \u2014 refuse rather than wrap."));
  }
  // The new state gets a fresh random seed, epoch plus one, and empty issued and revoked sets.
  const Label new_seed = Label::random();
  PublisherState active(new_seed, epoch_ + 1);
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  // A negative count would cast to a huge unsigned value, so it panics instead.
  if (since_epoch.count() < 0) qz_base::panic("system clock before unix epoch");
  const auto secs = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count());
  // retire must run while the seed is still live; release then wipes this state, leaving the old
  // seed only in the archive snapshot.
  RetiredPublisherState retired = retire(secs);
  release();
  return RotationOutcome{std::move(active), std::move(retired)};
}

RetiredPublisherState PublisherState::retire(std::uint64_t retired_at_unix_secs) const {
  require_live();
  RetiredPublisherState r;
  r.master_seed = master_seed_;
  r.publisher_id = publisher_id_;
  r.epoch = epoch_;
  r.retired_at_unix_secs = retired_at_unix_secs;
  return r;
}

bool PublisherState::descends_from(const PublisherState& older) const {
  require_live();
  older.require_live();
  // Across epochs only the number decides, with no check of the seed: a later epoch descends, an
  // earlier one does not.
  if (epoch_ != older.epoch_) return epoch_ > older.epoch_;
  // The id is a hash of the seed: equal ids, equal seeds.
  if (publisher_id_ != older.publisher_id_) return false;
  // Revocation moves a leaf out of issued, so an older issued leaf counts when it is now in either
  // set.
  for (const LeafIndex& leaf : older.revoked_) {
    if (!revoked_.contains(leaf)) return false;
  }
  for (const LeafIndex& leaf : older.issued_) {
    if (!issued_.contains(leaf) && !revoked_.contains(leaf)) return false;
  }
  return true;
}

}  // namespace qz_ryx
