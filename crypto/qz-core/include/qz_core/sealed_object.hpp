#pragma once
// The reading side of the per-group additional authenticated data.
#include <optional>
#include <string_view>

#include "qz_core/json.hpp"
#include "qz_core/storage.hpp"

namespace qz_core::sealed_object {

// The AAD bytes the writer bound into `group`'s ciphertext: the canonical
// bytes of the group's object inside the line's "qz_aad" text. None when
// the line has no usable AAD for the group (missing, damaged, or empty);
// the group is then decrypted without AAD. Never fails.
std::optional<Bytes> aad_bytes_for(const Json& line, std::string_view group);

}  // namespace qz_core::sealed_object
