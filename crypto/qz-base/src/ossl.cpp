// The low-level SHA-256 calls are deprecated in OpenSSL 3 in favour of the
// EVP layer, but only they keep a hash state in plain memory (see ossl.hpp).
#define OPENSSL_SUPPRESS_DEPRECATED
#include "qz_base/ossl.hpp"

#include <openssl/crypto.h>

#include "qz_base/panic.hpp"

namespace qz_base {
namespace {

struct EvpMdFree {
  void operator()(EVP_MD* p) const { EVP_MD_free(p); }
};
using EvpMd = std::unique_ptr<EVP_MD, EvpMdFree>;

// Fetched once per process: naming the algorithm on every use runs a
// provider lookup that costs about as much as hashing a short message.
const EVP_MD* sha512_md() {
  static const EvpMd md{EVP_MD_fetch(nullptr, "SHA512", nullptr)};
  if (!md) panic("OpenSSL has no SHA-512");
  return md.get();
}

}  // namespace

Sha256::Sha256() {
  if (SHA256_Init(&ctx_) != 1) panic("SHA-256 initialisation failed");
}

Sha256::~Sha256() { OPENSSL_cleanse(&ctx_, sizeof(ctx_)); }

void Sha256::update(std::span<const std::uint8_t> data) {
  if (!data.empty() && SHA256_Update(&ctx_, data.data(), data.size()) != 1) panic("SHA-256 update failed");
}

Digest32 Sha256::finish() {
  Digest32 out{};
  if (SHA256_Final(out.data(), &ctx_) != 1) panic("SHA-256 final failed");
  return out;
}

Digest32 sha256(std::span<const std::uint8_t> data) {
  Digest32 out{};
  if (SHA256(data.data(), data.size(), out.data()) == nullptr) panic("SHA-256 failed");
  return out;
}

Digest64 sha512(std::span<const std::uint8_t> data) {
  Digest64 out{};
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), out.data(), &len, sha512_md(), nullptr) != 1) panic("SHA-512 failed");
  return out;
}

}  // namespace qz_base
