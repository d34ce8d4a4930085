#include "qz_base/ossl.hpp"

#include "qz_base/panic.hpp"

namespace qz_base {
namespace {

struct EvpMdFree {
  void operator()(EVP_MD* p) const { EVP_MD_free(p); }
};
using EvpMd = std::unique_ptr<EVP_MD, EvpMdFree>;

// Fetched once per process. EVP_sha256() names the algorithm only, and every
// initialisation through it runs a provider lookup that costs about as much
// as hashing a whole row; a fetched object is shared safely by all threads.
const EVP_MD* sha256_md() {
  static const EvpMd md{EVP_MD_fetch(nullptr, "SHA256", nullptr)};
  if (!md) panic("OpenSSL has no SHA-256");
  return md.get();
}

const EVP_MD* sha512_md() {
  static const EvpMd md{EVP_MD_fetch(nullptr, "SHA512", nullptr)};
  if (!md) panic("OpenSSL has no SHA-512");
  return md.get();
}

}  // namespace

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
  if (!ctx_ || EVP_DigestInit_ex2(ctx_.get(), sha256_md(), nullptr) != 1) panic("SHA-256 initialisation failed");
}

void Sha256::update(std::span<const std::uint8_t> data) {
  if (EVP_DigestUpdate(ctx_.get(), data.data(), data.size()) != 1) panic("SHA-256 update failed");
}

Digest32 Sha256::finish() {
  Digest32 out{};
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx_.get(), out.data(), &len) != 1 || len != out.size()) panic("SHA-256 final failed");
  return out;
}

Digest32 sha256(std::span<const std::uint8_t> data) {
  Digest32 out{};
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), out.data(), &len, sha256_md(), nullptr) != 1) panic("SHA-256 failed");
  return out;
}

Digest64 sha512(std::span<const std::uint8_t> data) {
  Digest64 out{};
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), out.data(), &len, sha512_md(), nullptr) != 1) panic("SHA-512 failed");
  return out;
}

}  // namespace qz_base
