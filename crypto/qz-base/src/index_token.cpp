#include "qz_base/index_token.hpp"

#include <openssl/core_names.h>
#include <openssl/evp.h>

#include <cstring>
#include <string>
#include <vector>

#include "qz_base/codec.hpp"
#include "qz_base/crypto.hpp"
#include "qz_base/panic.hpp"
#include "qz_base/secret.hpp"

namespace qz_base {

namespace {

// Spare working states kept per key; more concurrent emitters than this
// simply copy the keyed state again.
constexpr std::size_t kMaxSpare = 8;

// A fresh HMAC-SHA-256 state keyed with `key`. The algorithm is fetched
// once per process: looking it up again costs more than a token.
EvpMacCtx keyed_ctx(std::span<const std::uint8_t, 32> key) {
  static EVP_MAC* const mac = [] {
    EVP_MAC* m = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    if (m == nullptr) panic("HMAC unavailable");
    return m;
  }();
  EvpMacCtx ctx(EVP_MAC_CTX_new(mac));
  if (!ctx) panic("HMAC-SHA-256 context allocation failed");
  char digest[] = "SHA256";
  const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                               OSSL_PARAM_construct_end()};
  if (EVP_MAC_init(ctx.get(), key.data(), key.size(), params) != 1) panic("HMAC-SHA-256 keying failed");
  return ctx;
}

EvpMacCtx dup_ctx(EVP_MAC_CTX* keyed) {
  EvpMacCtx ctx(EVP_MAC_CTX_dup(keyed));
  if (!ctx) panic("HMAC-SHA-256 context copy failed");
  return ctx;
}

}  // namespace

struct IndexKey::Shared {
  EvpMacCtx keyed;
  PoisonMutex<std::vector<EvpMacCtx>> spare{"index key mutex"};
};

std::string index_key_info(std::string_view ceremony_id, std::string_view group, std::uint64_t index_epoch) {
  std::string info = "qz-index:v1:";
  info.append(ceremony_id);
  info.push_back(':');
  info.append(group);
  info.push_back(':');
  info.append(std::to_string(index_epoch));
  return info;
}

IndexKey::IndexKey(std::span<const std::uint8_t, 32> key) : shared_(std::make_unique<Shared>()) {
  shared_->keyed = keyed_ctx(key);
}

IndexKey IndexKey::derive(std::span<const std::uint8_t, 32> index_master, std::string_view ceremony_id,
                          std::string_view group, std::uint64_t index_epoch) {
  const SecretArray<32> key =
      hkdf_sha256_32(index_master, index_key_info(ceremony_id, group, index_epoch));
  return IndexKey(key.span());
}

IndexKey::IndexKey(IndexKey&&) noexcept = default;
IndexKey& IndexKey::operator=(IndexKey&&) noexcept = default;
IndexKey::~IndexKey() = default;

IndexKey::Session IndexKey::session() const {
  EvpMacCtx ctx;
  {
    auto spare = shared_->spare.lock();
    if (!spare->empty()) {
      ctx = std::move(spare->back());
      spare->pop_back();
    }
  }
  if (!ctx) ctx = dup_ctx(shared_->keyed.get());
  return Session(shared_.get(), std::move(ctx));
}

IndexKey::Session IndexKey::Session::standalone(std::span<const std::uint8_t, 32> key) {
  return Session(nullptr, keyed_ctx(key));
}

IndexKey::Session::~Session() {
  // A standalone session has no key to hand its state back to.
  if (!ctx_ || owner_ == nullptr) return;
  auto spare = owner_->spare.lock();
  if (spare->size() < kMaxSpare) spare->push_back(std::move(ctx_));
}

Digest32 IndexKey::Session::mac(std::string_view name, std::span<const std::uint8_t> value_bytes) {
  // A null key restarts from the absorbed key blocks of this context.
  static constexpr std::uint8_t kZero = 0;
  Digest32 out{};
  std::size_t out_len = 0;
  if (EVP_MAC_init(ctx_.get(), nullptr, 0, nullptr) != 1 ||
      EVP_MAC_update(ctx_.get(), reinterpret_cast<const std::uint8_t*>(name.data()), name.size()) != 1 ||
      EVP_MAC_update(ctx_.get(), &kZero, 1) != 1 ||
      EVP_MAC_update(ctx_.get(), value_bytes.data(), value_bytes.size()) != 1 ||
      EVP_MAC_final(ctx_.get(), out.data(), &out_len, out.size()) != 1 || out_len != out.size()) {
    panic("HMAC-SHA-256 computation failed");
  }
  return out;
}

void IndexKey::Session::append_token(std::string_view name, std::span<const std::uint8_t> value_bytes, std::string& out) {
  const Digest32 d = mac(name, value_bytes);
  // Rendered on the stack and appended once.
  char text[kIndexTokenLen];
  static_assert(kIndexTokenPrefix.size() + 2 * d.size() == kIndexTokenLen);
  std::memcpy(text, kIndexTokenPrefix.data(), kIndexTokenPrefix.size());
  hex_encode_to(d, text + kIndexTokenPrefix.size());
  out.append(text, kIndexTokenLen);
}

std::string IndexKey::token(std::string_view name, std::span<const std::uint8_t> value_bytes) const {
  std::string out;
  session().append_token(name, value_bytes, out);
  return out;
}

}  // namespace qz_base
