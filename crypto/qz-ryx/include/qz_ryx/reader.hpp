#pragma once
// A reader kit: everything one reader holds for one publisher and epoch.
// Secret; releasing it wipes every label and the full-tree key.
#include <cstdint>
#include <span>
#include <vector>

#include "qz_base/secret.hpp"
#include "qz_ryx/ciphertext.hpp"
#include "qz_ryx/result.hpp"
#include "qz_ryx/tree.hpp"

namespace qz_ryx {

struct ReaderKit {
  Bytes32 publisher_id{};
  std::uint32_t epoch = 0;
  std::uint64_t leaf = 0;
  std::vector<PathKey> path_keys;
  Label full_tree_key;

  // Opens the ciphertext when the kit is entitled to it. Per cover entry only
  // the first matching path key is tried; a failing entry moves on to the
  // next. NotEntitled is the only error.
  [[nodiscard]] Result<std::vector<std::uint8_t>> decrypt_with_aad(const Ciphertext& ct, std::span<const std::uint8_t> aad) const;

  // The kind-2 wire form (1,881 bytes for a minted kit). More than 65,535
  // path keys do not fit the count field and are refused as Internal.
  [[nodiscard]] Result<qz_base::SecretBytes> to_bytes() const;
  [[nodiscard]] static Result<ReaderKit> from_bytes(std::span<const std::uint8_t> bytes);
};

}  // namespace qz_ryx
