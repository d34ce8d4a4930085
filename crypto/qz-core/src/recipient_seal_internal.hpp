#pragma once
// The wrap builder with its randomness supplied, for fixed vectors.
#include <functional>

#include "qz_core/recipient_seal.hpp"

namespace qz_core::recipient_seal::detail {

// Called for the ephemeral secret (32 bytes) and then the nonce (12 bytes)
// of each wrap.
using RandomFill = std::function<void(std::span<std::uint8_t>)>;

[[nodiscard]] Result<std::vector<Json>> build_recipient_wraps(qz_base::Key256 bek, const std::vector<std::string>& recipients,
                                                const qzpkg::Manifest& manifest, const RandomFill& random);

}  // namespace qz_core::recipient_seal::detail
