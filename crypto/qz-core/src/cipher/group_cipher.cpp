/*
 * Default AAD binding: an empty AAD falls through to plain encrypt, and any non-empty AAD is
 * refused as not implemented.
 */
#include "qz_core/cipher/group_cipher.hpp"

namespace qz_core::cipher {

Result<Bytes> GroupCipher::encrypt_with_aad(ByteView plaintext, ByteView aad) const {
  if (!aad.empty()) {
    return std::unexpected(Error(Error::NotImplemented{"this cipher does not support AAD (marker) binding"}));
  }
  return encrypt(plaintext);
}

}  // namespace qz_core::cipher
