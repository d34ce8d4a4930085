#include "qz_base/ossl.hpp"

#include "qz_base/panic.hpp"

namespace qz_base {

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
  if (!ctx_ || EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr) != 1) panic("SHA-256 initialisation failed");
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
  if (EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_sha256(), nullptr) != 1) panic("SHA-256 failed");
  return out;
}

Digest64 sha512(std::span<const std::uint8_t> data) {
  Digest64 out{};
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_sha512(), nullptr) != 1) panic("SHA-512 failed");
  return out;
}

}  // namespace qz_base
