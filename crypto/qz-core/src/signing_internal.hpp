#pragma once
// Internals of the signing module, shared with its tests.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace qz_core::signing_detail {

// Whether 32 bytes are the encoding of a point of the Ed25519 curve
// (RFC 8032 §5.1.3), in the non-strict form described in signing.cpp.
bool is_decompressible_point(std::span<const std::uint8_t, 32> encoded);

// RFC 8032 verification as OpenSSL does it (cofactorless, S below the group
// order, no small-order refusals); false for a key that does not load.
bool ed25519_verify(std::span<const std::uint8_t, 32> public_key, std::span<const std::uint8_t> message,
                    std::span<const std::uint8_t, 64> signature);

// Characters of a UTF-8 text, as the did:key length bound counts them.
std::size_t char_count(std::string_view text);

}  // namespace qz_core::signing_detail
