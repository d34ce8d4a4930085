#pragma once
// The engine's interface to the encryption scheme of one recipient group.
// Ciphertexts are opaque bytes to the engine. Implementations keep no mutable
// state, so one cipher may serve several callers at once.
#include <string_view>

#include "qz_core/error.hpp"
#include "qz_core/storage.hpp"

namespace qz_core::cipher {

class GroupCipher {
 public:
  [[nodiscard]] virtual Result<Bytes> encrypt(ByteView plaintext) const = 0;
  [[nodiscard]] virtual Result<Bytes> decrypt(ByteView ciphertext) const = 0;
  // Constant text naming the scheme: "ryx" or "hibe".
  virtual std::string_view kind() const = 0;
  // By default only an empty AAD is accepted, and it means plain `encrypt`.
  [[nodiscard]] virtual Result<Bytes> encrypt_with_aad(ByteView plaintext, ByteView aad) const;
  [[nodiscard]] virtual Result<Bytes> decrypt_with_aad(ByteView ciphertext, ByteView aad) const = 0;
  virtual ~GroupCipher() = default;
};

}  // namespace qz_core::cipher
