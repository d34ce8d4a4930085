#pragma once
// Internals of the signing module, shared with its tests.
#include <cstdint>
#include <span>

namespace qz_core::signing_detail {

// Whether 32 bytes are the encoding of a point of the Ed25519 curve
// (RFC 8032 §5.1.3), in the non-strict form described in signing.cpp.
bool is_decompressible_point(std::span<const std::uint8_t, 32> encoded);

}  // namespace qz_core::signing_detail
