#pragma once
// Owning handles for OpenSSL objects and the digests the whole system uses.
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/sha.h>

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

namespace qz_base {

struct EvpMdCtxFree { void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); } };
struct EvpPkeyFree { void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); } };
struct EvpPkeyCtxFree { void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); } };
struct EvpCipherCtxFree { void operator()(EVP_CIPHER_CTX* p) const { EVP_CIPHER_CTX_free(p); } };
struct EvpMacFree { void operator()(EVP_MAC* p) const { EVP_MAC_free(p); } };
struct EvpMacCtxFree { void operator()(EVP_MAC_CTX* p) const { EVP_MAC_CTX_free(p); } };
struct EvpKdfFree { void operator()(EVP_KDF* p) const { EVP_KDF_free(p); } };
struct EvpKdfCtxFree { void operator()(EVP_KDF_CTX* p) const { EVP_KDF_CTX_free(p); } };

using EvpMdCtx = std::unique_ptr<EVP_MD_CTX, EvpMdCtxFree>;
using EvpPkey = std::unique_ptr<EVP_PKEY, EvpPkeyFree>;
using EvpPkeyCtx = std::unique_ptr<EVP_PKEY_CTX, EvpPkeyCtxFree>;
using EvpCipherCtx = std::unique_ptr<EVP_CIPHER_CTX, EvpCipherCtxFree>;
using EvpMac = std::unique_ptr<EVP_MAC, EvpMacFree>;
using EvpMacCtx = std::unique_ptr<EVP_MAC_CTX, EvpMacCtxFree>;
using EvpKdf = std::unique_ptr<EVP_KDF, EvpKdfFree>;
using EvpKdfCtx = std::unique_ptr<EVP_KDF_CTX, EvpKdfCtxFree>;

using Digest32 = std::array<std::uint8_t, 32>;
using Digest64 = std::array<std::uint8_t, 64>;

// Incremental SHA-256 over OpenSSL's block routine, in plain memory: no
// allocation and no provider dispatch per use (the rows and short messages
// hashed here cost less than that overhead). Its state is wiped when it goes.
class Sha256 {
 public:
  Sha256();
  Sha256(const Sha256&) = default;
  Sha256& operator=(const Sha256&) = default;
  ~Sha256();
  void update(std::span<const std::uint8_t> data);
  void update(std::string_view text) {
    update(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  }
  void update_byte(std::uint8_t b) { update(std::span(&b, 1)); }
  Digest32 finish();

 private:
  SHA256_CTX ctx_;
};

Digest32 sha256(std::span<const std::uint8_t> data);
inline Digest32 sha256(std::string_view text) {
  return sha256(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}
Digest64 sha512(std::span<const std::uint8_t> data);

}  // namespace qz_base
