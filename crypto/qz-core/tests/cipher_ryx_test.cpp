/*
 * Tests the two ryx ciphers, publisher and reader. A seeded `PublisherState` mints reader kits,
 * which are serialised to bytes. A publisher cipher built from a state can only decrypt once
 * `with_reader_kits` gives it kits. A reader cipher is built only from kit bytes, and may hold
 * kits of several epochs. The tests pin down which operation each side refuses, and the exact kind
 * and message of each error, including the `GroupCipher` default for AAD-bound encryption.
 */
#include <gtest/gtest.h>

#include <memory>

#include "qz_core/cipher/ryx.hpp"

using namespace qz_core;
using namespace qz_core::cipher;

namespace {

Bytes bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

// Builds a state from a 32-byte seed filled with one byte value. The epoch test makes the state
// for fill 2 twice and expects the copies to match, so a kit minted from one copy opens what the
// other copy encrypts.
qz_ryx::PublisherState state_from(std::uint8_t fill) {
  std::array<std::uint8_t, 32> seed{};
  seed.fill(fill);
  return qz_ryx::PublisherState::create(std::span<const std::uint8_t, 32>(seed));
}

// Mints a reader kit, serialises it and copies the span into an owned `Bytes`; each `.value()`
// fails the test on error.
Bytes kit_bytes(qz_ryx::PublisherState& st) {
  const auto b = st.mint().value().to_bytes().value();
  return Bytes(b.data(), b.data() + b.size());
}

// A cipher that keeps the interface default for encrypt_with_aad.
class PlainCipher final : public GroupCipher {
 public:
  // Encrypt and decrypt copy their input unchanged. `encrypt_with_aad` is not overridden, so the
  // `GroupCipher` default is the code under test. The error test expects that default to refuse a
  // non-empty AAD with NotImplemented and, with an empty AAD, to return plain `encrypt`.
  Result<Bytes> encrypt(ByteView p) const override { return Bytes(p.begin(), p.end()); }
  Result<Bytes> decrypt(ByteView c) const override { return Bytes(c.begin(), c.end()); }
  std::string_view kind() const override { return "plain"; }
  Result<Bytes> decrypt_with_aad(ByteView c, ByteView) const override { return decrypt(c); }
};

}  // namespace

TEST(RyxCipher, PublisherWithOwnKitReadsWhatItWrites) {
  qz_ryx::PublisherState st = state_from(1);
  const Bytes kit = kit_bytes(st);
  // `with_reader_kits` takes the publisher by value and returns a Result. Here the only kit was
  // minted from the publisher's own state, so the cipher can read what it writes.
  auto pub = RyxPublisherCipher::with_reader_kits(RyxPublisherCipher(std::move(st)), std::span<const Bytes>(&kit, 1));
  ASSERT_TRUE(pub);
  const std::shared_ptr<GroupCipher> cipher = std::make_shared<RyxPublisherCipher>(std::move(*pub));
  EXPECT_EQ(cipher->kind(), "ryx");

  const Bytes ct = cipher->encrypt(bytes_of("{\"a\":1}")).value();
  EXPECT_EQ(cipher->decrypt(ct).value(), bytes_of("{\"a\":1}"));
  const Bytes ct_aad = cipher->encrypt_with_aad(bytes_of("x"), bytes_of("aad")).value();
  EXPECT_EQ(cipher->decrypt_with_aad(ct_aad, bytes_of("aad")).value(), bytes_of("x"));
  // A ciphertext sealed with AAD "aad" does not open under the empty AAD, and the failure is
  // NotEntitled rather than a ryx decode error.
  const auto wrong = cipher->decrypt(ct_aad);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().kind(), Error::Kind::NotEntitled);
}

TEST(RyxCipher, ReaderWithKitsOfTwoEpochsOpensBoth) {
  qz_ryx::PublisherState st = state_from(2);
  // The old kit is minted before rotation, so it belongs to the epoch the seed starts in.
  const Bytes old_kit = kit_bytes(st);
  // A fresh state from the same fill stands for the pre-rotation publisher, because `st` is
  // consumed by `rotate` below.
  const RyxPublisherCipher old_pub(state_from(2));
  const Bytes old_ct = old_pub.encrypt(bytes_of("epoch 0")).value();

  // `rotate` consumes the state; `rot.active` is the next epoch, and its kit is minted after
  // rotation.
  qz_ryx::RotationOutcome rot = std::move(st).rotate().value();
  const Bytes new_kit = kit_bytes(rot.active);
  const RyxPublisherCipher new_pub(std::move(rot.active));
  const Bytes new_ct = new_pub.encrypt(bytes_of("epoch 1")).value();

  const Bytes kits[] = {old_kit, new_kit};
  // One reader holds kits of both epochs and must open ciphertexts of either.
  const auto reader = RyxReaderCipher::from_multi_kit_bytes(std::span<const Bytes>(kits));
  ASSERT_TRUE(reader);
  EXPECT_EQ(reader->kind(), "ryx");
  EXPECT_EQ(reader->decrypt(old_ct).value(), bytes_of("epoch 0"));
  EXPECT_EQ(reader->decrypt(new_ct).value(), bytes_of("epoch 1"));
}

TEST(RyxCipher, ErrorTranslation) {
  qz_ryx::PublisherState st = state_from(3);
  const Bytes kit = kit_bytes(st);
  // A publisher with no reader kits: it can encrypt, but its decrypt is expected to give
  // NotEntitled.
  const RyxPublisherCipher bare(std::move(st));
  const Bytes ct = bare.encrypt(bytes_of("p")).value();
  const auto reader = RyxReaderCipher::from_multi_kit_bytes(std::span<const Bytes>(&kit, 1)).value();
  // A reader built from zero kits is accepted at construction; only its decrypts fail.
  const auto empty_reader = RyxReaderCipher::from_multi_kit_bytes(std::span<const Bytes>()).value();
  const RyxReaderCipher stranger =
      RyxReaderCipher::from_multi_kit_bytes(std::vector<Bytes>{[] {
        auto other = state_from(4);
        return kit_bytes(other);
      }()}).value();
  Bytes bad_kit = kit;
  // One extra trailing byte turns a valid kit into a malformed one.
  bad_kit.push_back(0);
  const Bytes kits_with_bad[] = {kit, bad_kit};
  const PlainCipher plain;

  struct Case {
    const char* name;
    Result<Bytes> got;
    Error::Kind kind;
    std::string message;
  };
  const std::string not_entitled = "not entitled to decrypt this envelope for group \"ryx\"";
  // Together the cases fix the order of checks. The ciphertext is parsed before any kit is tried,
  // so garbage gives a Ryx error even with no kits, while a well-formed ciphertext gives
  // NotEntitled. On a reader, a non-empty AAD is refused as NotImplemented before the publisher
  // check, but an empty AAD falls through to the NotAPublisher refusal of plain encrypt.
  const Case cases[] = {
      {"publisher without kits", bare.decrypt(ct), Error::Kind::NotEntitled, not_entitled},
      {"no kit opens", stranger.decrypt(ct), Error::Kind::NotEntitled, not_entitled},
      {"no kits at all", empty_reader.decrypt(ct), Error::Kind::NotEntitled, not_entitled},
      {"reader encrypts", reader.encrypt(bytes_of("p")), Error::Kind::NotAPublisher,
       "not a publisher for group \"ryx\": reader-side cipher cannot encrypt; only the publisher holds the master "
       "seed"},
      {"reader encrypts with empty AAD", reader.encrypt_with_aad(bytes_of("p"), {}), Error::Kind::NotAPublisher,
       "not a publisher for group \"ryx\": reader-side cipher cannot encrypt; only the publisher holds the master "
       "seed"},
      {"reader encrypts with AAD", reader.encrypt_with_aad(bytes_of("p"), bytes_of("m")), Error::Kind::NotImplemented,
       "feature not implemented: this cipher does not support AAD (marker) binding"},
      {"default AAD refusal", plain.encrypt_with_aad(bytes_of("p"), bytes_of("m")), Error::Kind::NotImplemented,
       "feature not implemented: this cipher does not support AAD (marker) binding"},
      {"garbage ciphertext", reader.decrypt(bytes_of("garbage")), Error::Kind::Ryx,
       "ryx error: malformed ciphertext wire data: wrong magic byte 0x67; expected 0xb7 \u2014 is this actually a ryx "
       "wire artifact?"},
      {"garbage with no kits", empty_reader.decrypt({}), Error::Kind::Ryx,
       "ryx error: malformed ciphertext wire data: short read: need 1 bytes at offset 0, buffer len is 0"},
  };
  for (const Case& c : cases) {
    ASSERT_FALSE(c.got) << c.name;
    EXPECT_EQ(c.got.error().kind(), c.kind) << c.name;
    EXPECT_EQ(c.got.error().message(), c.message) << c.name;
  }
  // The default `encrypt_with_aad` with an empty AAD is plain `encrypt`, which for PlainCipher
  // returns the input.
  EXPECT_EQ(plain.encrypt_with_aad(bytes_of("p"), {}).value(), bytes_of("p"));

  // One malformed kit fails the whole construction, for readers and publishers.
  for (const auto& r : {RyxReaderCipher::from_multi_kit_bytes(std::span<const Bytes>(kits_with_bad)).error(),
                        RyxPublisherCipher::with_reader_kits(RyxPublisherCipher(state_from(5)),
                                                             std::span<const Bytes>(kits_with_bad))
                            .error()}) {
    // Either constructor rejects the whole kit list when a single kit is malformed. The message
    // counts the one appended byte as trailing.
    EXPECT_EQ(r.kind(), Error::Kind::Ryx);
    EXPECT_EQ(r.message(),
              "ryx error: malformed reader_kit wire data: trailing bytes: parsed 1881 of 1882 bytes; expected exact "
              "fit");
  }
}
