#pragma once
// The GroupCipher implementations over the ryx scheme: a publisher cipher
// over a publisher state (reading through the publisher's own kits, when it
// has any) and a reader cipher over a list of reader kits.
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "qz_core/cipher/group_cipher.hpp"
#include "qz_ryx/publisher.hpp"
#include "qz_ryx/reader.hpp"

namespace qz_core::cipher {

class RyxReaderCipher final : public GroupCipher {
 public:
  // Parses the kits in order; the first malformed kit fails the whole
  // construction with Error::Ryx (kits parsed so far are wiped).
  [[nodiscard]] static Result<RyxReaderCipher> from_multi_kit_bytes(std::span<const ByteView> kits);
  [[nodiscard]] static Result<RyxReaderCipher> from_multi_kit_bytes(std::span<const Bytes> kits);

  // Refused: only the publisher holds the master seed.
  [[nodiscard]] Result<Bytes> encrypt(ByteView plaintext) const override;
  [[nodiscard]] Result<Bytes> decrypt(ByteView ciphertext) const override;
  std::string_view kind() const override { return "ryx"; }
  // Parses once, then tries each kit in order; the first that opens wins.
  [[nodiscard]] Result<Bytes> decrypt_with_aad(ByteView ciphertext, ByteView aad) const override;

  const std::vector<qz_ryx::ReaderKit>& kits() const { return kits_; }

 private:
  explicit RyxReaderCipher(std::vector<qz_ryx::ReaderKit> kits) : kits_(std::move(kits)) {}
  std::vector<qz_ryx::ReaderKit> kits_;
};

class RyxPublisherCipher final : public GroupCipher {
 public:
  explicit RyxPublisherCipher(qz_ryx::PublisherState state) : state_(std::move(state)) {}
  // Installs a reader over the given kits, replacing any earlier one. On a
  // malformed kit the cipher is released and the error returned.
  [[nodiscard]] static Result<RyxPublisherCipher> with_reader_kits(RyxPublisherCipher cipher, std::span<const ByteView> kits);
  [[nodiscard]] static Result<RyxPublisherCipher> with_reader_kits(RyxPublisherCipher cipher, std::span<const Bytes> kits);

  [[nodiscard]] Result<Bytes> encrypt(ByteView plaintext) const override;
  [[nodiscard]] Result<Bytes> decrypt(ByteView ciphertext) const override;
  std::string_view kind() const override { return "ryx"; }
  [[nodiscard]] Result<Bytes> encrypt_with_aad(ByteView plaintext, ByteView aad) const override;
  // Without reader kits the publisher cannot read even its own ciphertexts.
  [[nodiscard]] Result<Bytes> decrypt_with_aad(ByteView ciphertext, ByteView aad) const override;

  const qz_ryx::PublisherState& state() const { return state_; }
  const RyxReaderCipher* reader() const { return reader_ ? &*reader_ : nullptr; }

 private:
  qz_ryx::PublisherState state_;
  std::optional<RyxReaderCipher> reader_;
};

}  // namespace qz_core::cipher
