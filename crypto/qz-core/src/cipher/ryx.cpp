/*
 * Adapts qz_ryx to the group-cipher interface in two roles. The reader cipher holds parsed reader
 * kits, can only decrypt, and tries each kit in turn. The publisher cipher encrypts through its
 * state, and it decrypts only when reader kits were attached with with_reader_kits.
 */
#include "qz_core/cipher/ryx.hpp"

#include "qz_ryx/ciphertext.hpp"

namespace qz_core::cipher {
namespace {

constexpr const char* kScheme = "ryx";

}  // namespace

// Kits are parsed in order, and the first kit that fails to parse fails the whole set.
Result<RyxReaderCipher> RyxReaderCipher::from_multi_kit_bytes(std::span<const ByteView> kits) {
  std::vector<qz_ryx::ReaderKit> parsed;
  parsed.reserve(kits.size());
  for (const ByteView k : kits) {
    auto kit = qz_ryx::ReaderKit::from_bytes(k);
    if (!kit) return std::unexpected(Error(std::move(kit.error())));
    parsed.push_back(std::move(*kit));
  }
  return RyxReaderCipher(std::move(parsed));
}

// Builds one view per owned buffer and reuses the ByteView overload. The views point into kits,
// which outlives the call.
Result<RyxReaderCipher> RyxReaderCipher::from_multi_kit_bytes(std::span<const Bytes> kits) {
  const std::vector<ByteView> views(kits.begin(), kits.end());
  return from_multi_kit_bytes(std::span<const ByteView>(views));
}

Result<Bytes> RyxReaderCipher::encrypt(ByteView) const {
  return std::unexpected(Error(
      Error::NotAPublisher{kScheme, "reader-side cipher cannot encrypt; only the publisher holds the master seed"}));
}

Result<Bytes> RyxReaderCipher::decrypt(ByteView ciphertext) const { return decrypt_with_aad(ciphertext, {}); }

Result<Bytes> RyxReaderCipher::decrypt_with_aad(ByteView ciphertext, ByteView aad) const {
  // A malformed ciphertext is reported as such, before any kit is tried.
  auto ct = qz_ryx::Ciphertext::from_bytes(ciphertext);
  if (!ct) return std::unexpected(Error(std::move(ct.error())));
  std::optional<Error> remembered;
  // NotEntitled from a kit only means that kit cannot open this ciphertext. Any other failure is
  // kept, the last one winning, and reported only if no kit succeeds. With no kits, or only
  // NotEntitled results, the answer is NotEntitled.
  for (const qz_ryx::ReaderKit& kit : kits_) {
    auto plaintext = kit.decrypt_with_aad(*ct, aad);
    if (plaintext) return std::move(*plaintext);
    if (plaintext.error().kind() != qz_ryx::Error::Kind::NotEntitled) remembered = Error(std::move(plaintext.error()));
  }
  if (remembered) return std::unexpected(std::move(*remembered));
  return std::unexpected(Error(Error::NotEntitled{kScheme}));
}

Result<RyxPublisherCipher> RyxPublisherCipher::with_reader_kits(RyxPublisherCipher cipher,
                                                                std::span<const ByteView> kits) {
  auto reader = RyxReaderCipher::from_multi_kit_bytes(kits);
  if (!reader) return std::unexpected(std::move(reader.error()));
  // The cipher is taken by value and returned with the reader attached. On a kit error it is
  // dropped and only the error is returned.
  cipher.reader_.emplace(std::move(*reader));
  return cipher;
}

Result<RyxPublisherCipher> RyxPublisherCipher::with_reader_kits(RyxPublisherCipher cipher,
                                                                std::span<const Bytes> kits) {
  const std::vector<ByteView> views(kits.begin(), kits.end());
  return with_reader_kits(std::move(cipher), std::span<const ByteView>(views));
}

Result<Bytes> RyxPublisherCipher::encrypt(ByteView plaintext) const { return encrypt_with_aad(plaintext, {}); }

Result<Bytes> RyxPublisherCipher::encrypt_with_aad(ByteView plaintext, ByteView aad) const {
  auto ct = state_.encrypt_with_aad(plaintext, aad);
  if (!ct) return std::unexpected(Error(std::move(ct.error())));
  auto bytes = ct->to_bytes();
  if (!bytes) return std::unexpected(Error(std::move(bytes.error())));
  return std::move(*bytes);
}

Result<Bytes> RyxPublisherCipher::decrypt(ByteView ciphertext) const { return decrypt_with_aad(ciphertext, {}); }

Result<Bytes> RyxPublisherCipher::decrypt_with_aad(ByteView ciphertext, ByteView aad) const {
  // A publisher with no reader kits attached cannot decrypt and reports NotEntitled.
  if (!reader_) return std::unexpected(Error(Error::NotEntitled{kScheme}));
  return reader_->decrypt_with_aad(ciphertext, aad);
}

}  // namespace qz_core::cipher
