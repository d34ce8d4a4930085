#include "qz_ryx/reader.hpp"

#include <optional>

#include "qz_base/crypto.hpp"

namespace qz_ryx {
namespace {

// The first path key, in kit order, for S(i, j): same i, and k on the path
// from the root to j. Only this one is ever tried.
const PathKey* find_path_key(const std::vector<PathKey>& keys, const Subset& s) {
  // Copies, so that the scan compares registers instead of reloading the
  // subset on every step.
  const NodePos i = s.i;
  const NodePos j = s.j;
  for (const PathKey& p : keys) {
    if (p.i == i && is_ancestor_or_self(p.k, j)) return &p;
  }
  return nullptr;
}

}  // namespace

Result<std::vector<std::uint8_t>> ReaderKit::decrypt_with_aad(const Ciphertext& ct,
                                                              std::span<const std::uint8_t> aad) const {
  if (ct.publisher_id != publisher_id || ct.epoch != epoch) return std::unexpected(Error::not_entitled());
  for (const CoverEntry& entry : ct.entries) {
    std::optional<qz_base::SecretBytes> cek;
    if (const auto* s = std::get_if<Subset>(&entry.label)) {
      const PathKey* p = find_path_key(path_keys, *s);
      if (p == nullptr) continue;
      const Label kek = tree::derive(tree::walk(p->label, p->k, s->j).span(), tree::kInfoMiddle);
      cek = qz_base::aes256_kw_unwrap(kek.span(), entry.wrapped);
    } else {
      cek = qz_base::aes256_kw_unwrap(full_tree_key.span(), entry.wrapped);
    }
    if (!cek || cek->size() != 32) continue;
    auto plaintext =
        qz_base::aes256_gcm_open(std::span<const std::uint8_t, 32>(cek->data(), 32), ct.nonce, aad, ct.body);
    if (plaintext) return std::move(*plaintext);
  }
  return std::unexpected(Error::not_entitled());
}

}  // namespace qz_ryx
