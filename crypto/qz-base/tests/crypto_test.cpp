/*
 * Checks the SHA-256 HMAC and HKDF, AES-256-GCM and AES-256 key wrap functions against published
 * vectors, then hunts for state leaking between calls. Vectors are written as hex and turned into
 * byte vectors and fixed-extent spans by the helpers; tamper tests flip single bits and expect
 * refusal; the context tests rerun mixed operations on several threads and compare each result
 * with one computed earlier, so anything carried over from a previous key, message or failed check
 * shows up as a mismatch.
 */
#include "qz_base/crypto.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "qz_base/codec.hpp"
#include "qz_base/panic.hpp"

using namespace qz_base;

namespace {

// Unwraps with value(); every literal passed in is valid hex.
ByteVec unhex(std::string_view text) { return hex_decode(text).value(); }
// Views the string's own bytes without copying, so the span is valid only while s's storage lives;
// every call here passes a literal or a string alive for the whole test.
std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}
// Builds an N-byte fixed-extent span over the front of v; each call passes a 32-byte key or a
// 12-byte nonce, matching N.
template <std::size_t N>
std::span<const std::uint8_t, N> fixed(const ByteVec& v) {
  return std::span<const std::uint8_t, N>(v.data(), N);
}

}  // namespace

TEST(Hkdf, Rfc5869Vectors) {
  struct Case {
    const char* ikm;
    const char* salt;
    const char* info;
    const char* okm;
  };
  // Test cases 1 and 3 of RFC 5869 (with a salt, and with none).
  const Case cases[] = {
      {"0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b", "000102030405060708090a0b0c", "f0f1f2f3f4f5f6f7f8f9",
       "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
      {"0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b", "", "",
       "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
  };
  // The output length is taken from the expected OKM, 42 bytes in both cases.
  for (const Case& c : cases) {
    const ByteVec okm = unhex(c.okm);
    ByteVec out(okm.size());
    hkdf_sha256(unhex(c.ikm), unhex(c.salt), unhex(c.info), out);
    EXPECT_EQ(hex_encode(out), c.okm);
  }
}

// In HKDF an empty salt stands for HashLen zero bytes, 32 for SHA-256, so the no-salt short form
// must give the same 32 bytes as an explicit zero salt.
TEST(Hkdf, NoSaltEqualsThirtyTwoZeroBytesOfSalt) {
  const ByteVec ikm(32, 7);
  const ByteVec zeros(32, 0);
  ByteVec with_zero_salt(32);
  hkdf_sha256(ikm, zeros, bytes_of("label"), with_zero_salt);
  const SecretArray<32> short_form = hkdf_sha256_32(ikm, "label");
  EXPECT_EQ(hex_encode(short_form.span()), hex_encode(with_zero_salt));
}

TEST(Hkdf, DerivationsStayIndependentAcrossCallsAndThreads) {
  // A key, a longer info or a salt from an earlier call must never leak into
  // the next one, on any thread.
  const ByteVec okm3 = unhex("8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8");
  const ByteVec okm1 = unhex("3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865");
  const ByteVec ikm = unhex("0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b");
  const ByteVec salt = unhex("000102030405060708090a0b0c");
  const ByteVec info = unhex("f0f1f2f3f4f5f6f7f8f9");
  // The 80-byte key exceeds the 64-byte SHA-256 block, so HMAC hashes it first, and the 300-byte
  // info spans several blocks; run() places these large inputs right before small ones.
  const ByteVec long_ikm(80, 0x33);
  const std::string long_info(300, 'x');
  // No salt is HMAC keyed with 32 zero bytes.
  const ByteVec zero_salt(32, 0);
  // The reference uses an explicit zero salt while run() derives the same label with an empty
  // salt, so each match also checks the empty-salt rule.
  ByteVec label_okm(42);
  hkdf_sha256(ikm, zero_salt, bytes_of("label"), label_okm);
  const auto run = [&](int rounds) {
    bool ok = true;
    for (int r = 0; r < rounds; ++r) {
      ByteVec out(42);
      hkdf_sha256(long_ikm, {}, bytes_of(long_info), out);
      hkdf_sha256(ikm, {}, bytes_of("label"), out);
      ok = ok && out == label_okm;
      hkdf_sha256(ikm, {}, {}, out);
      ok = ok && out == okm3;
      hkdf_sha256(ikm, salt, info, out);
      ok = ok && out == okm1;
      hkdf_sha256(long_ikm, {}, bytes_of(long_info), out);
      hkdf_sha256(ikm, {}, {}, out);
      ok = ok && out == okm3;
      hkdf_sha256(ikm, {}, bytes_of("label"), out);
      ok = ok && out == label_okm;
    }
    return ok;
  };
  EXPECT_TRUE(run(3));
  // char rather than bool: vector<bool> packs bits, so threads writing neighbouring results would
  // race on a shared word.
  std::vector<char> results(4, 0);
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < results.size(); ++t) threads.emplace_back([&, t] { results[t] = run(200) ? 1 : 0; });
  for (auto& th : threads) th.join();
  for (std::size_t t = 0; t < results.size(); ++t) EXPECT_EQ(results[t], 1) << "thread " << t;
}

TEST(Hmac, Rfc4231Vectors) {
  EXPECT_EQ(hex_encode(hmac_sha256(bytes_of("Jefe"), bytes_of("what do ya want for nothing?"))),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  // Test case 1: a 20-byte key of 0x0b.
  EXPECT_EQ(hex_encode(hmac_sha256(ByteVec(20, 0x0b), bytes_of("Hi There"))),
            "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7");
}

TEST(Hmac, EmptyKeyIsAccepted) {
  // Matches HMAC-SHA-256 with an empty key as every other implementation computes it.
  EXPECT_EQ(hex_encode(hmac_sha256({}, {})), "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad");
}

TEST(Gcm, SealAndOpenMatchPublishedVector) {
  // AES-256 test case 16 of McGrew and Viega's GCM paper (60-byte plaintext, 20-byte AAD).
  const ByteVec key = unhex("feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308");
  const ByteVec nonce = unhex("cafebabefacedbaddecaf888");
  const ByteVec aad = unhex("feedfacedeadbeeffeedfacedeadbeefabaddad2");
  const ByteVec pt = unhex(
      "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de65"
      "7ba637b39");
  const std::string expected =
      "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a0"
      "abcc9f662"
      "76fc6ece0f4e1768cddf8853bb2d551b";
  // The sealed output is the ciphertext followed by the tag, as the expected string shows: 60
  // bytes of ciphertext, then a 16-byte tag.
  const auto sealed = aes256_gcm_seal(fixed<32>(key), fixed<12>(nonce), aad, pt);
  ASSERT_TRUE(sealed);
  EXPECT_EQ(hex_encode(*sealed), expected);
  const auto opened = aes256_gcm_open(fixed<32>(key), fixed<12>(nonce), aad, *sealed);
  ASSERT_TRUE(opened);
  EXPECT_EQ(*opened, pt);
}

TEST(Gcm, OpenRefusesEveryAlteration) {
  const ByteVec key(32, 1), nonce(12, 2), aad{1, 2, 3}, pt{9, 8, 7, 6};
  const ByteVec sealed = aes256_gcm_seal(fixed<32>(key), fixed<12>(nonce), aad, pt).value();
  // Sealing adds exactly the tag and nothing else.
  ASSERT_EQ(sealed.size(), pt.size() + kGcmTagLen);

  // Flipping the low bit of every byte covers ciphertext and tag alike.
  for (std::size_t i = 0; i < sealed.size(); ++i) {
    ByteVec bad = sealed;
    bad[i] ^= 0x01;
    EXPECT_FALSE(aes256_gcm_open(fixed<32>(key), fixed<12>(nonce), aad, bad)) << "byte " << i;
  }
  ByteVec other_nonce = nonce;
  other_nonce[0] ^= 1;
  EXPECT_FALSE(aes256_gcm_open(fixed<32>(key), fixed<12>(other_nonce), aad, sealed));
  // Dropping the AAD, a 15-byte prefix that cuts into the tag, and an empty input must all be
  // refused.
  EXPECT_FALSE(aes256_gcm_open(fixed<32>(key), fixed<12>(nonce), {}, sealed));
  EXPECT_FALSE(aes256_gcm_open(fixed<32>(key), fixed<12>(nonce), aad, std::span(sealed).first(15)));
  EXPECT_FALSE(aes256_gcm_open(fixed<32>(key), fixed<12>(nonce), aad, {}));
}

TEST(Gcm, EmptyPlaintextIsTheTagAlone) {
  const ByteVec key(32, 3), nonce(12, 4);
  const ByteVec sealed = aes256_gcm_seal(fixed<32>(key), fixed<12>(nonce), {}, {}).value();
  EXPECT_EQ(sealed.size(), kGcmTagLen);
  const auto opened = aes256_gcm_open(fixed<32>(key), fixed<12>(nonce), {}, sealed);
  ASSERT_TRUE(opened);
  EXPECT_TRUE(opened->empty());
}

TEST(KeyWrap, Rfc3394Vectors) {
  // RFC 3394 wrapping adds one 8-byte integrity block, so each wrapped text is 8 bytes longer than
  // its key data.
  const ByteVec kek = unhex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
  struct Case {
    const char* data;
    const char* wrapped;
  };
  // Sections 4.3 (128-bit key data) and 4.6 (256-bit key data) of RFC 3394.
  const Case cases[] = {
      {"00112233445566778899aabbccddeeff", "64e8c3f9ce0f5ba263e9777905818a2a93c8191e7d6e8ae7"},
      {"00112233445566778899aabbccddeeff000102030405060708090a0b0c0d0e0f",
       "28c9f404c4b810f4cbccb35cfb87f8263f5786e2d80ed326cbc7f0e71a99f43bfb988b9b7a02dd21"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(hex_encode(aes256_kw_wrap(fixed<32>(kek), unhex(c.data))), c.wrapped);
    // The second overload writes into a caller buffer, which must be exactly the input size plus
    // 8.
    ByteVec into(unhex(c.data).size() + 8);
    aes256_kw_wrap(fixed<32>(kek), unhex(c.data), into);
    EXPECT_EQ(hex_encode(into), c.wrapped);
    const auto unwrapped = aes256_kw_unwrap(fixed<32>(kek), unhex(c.wrapped));
    ASSERT_TRUE(unwrapped);
    EXPECT_EQ(hex_encode(unwrapped->span()), c.data);
  }
}

TEST(KeyWrap, UnwrapRefusesWrongKeyTamperingAndBadLengths) {
  const ByteVec kek(32, 5), other(32, 6), data(32, 7);
  // 32 bytes of data wrap to 40: four 8-byte blocks plus the integrity block.
  const ByteVec wrapped = aes256_kw_wrap(fixed<32>(kek), data);
  ASSERT_EQ(wrapped.size(), 40u);
  EXPECT_FALSE(aes256_kw_unwrap(fixed<32>(other), wrapped));
  for (std::size_t i = 0; i < wrapped.size(); ++i) {
    ByteVec bad = wrapped;
    bad[i] ^= 0x80;
    EXPECT_FALSE(aes256_kw_unwrap(fixed<32>(kek), bad)) << "byte " << i;
  }
  // 39 bytes is not a whole number of 8-byte blocks; 16 bytes would hold one block of key data,
  // fewer than the two RFC 3394 needs.
  EXPECT_FALSE(aes256_kw_unwrap(fixed<32>(kek), std::span(wrapped).first(39)));
  EXPECT_FALSE(aes256_kw_unwrap(fixed<32>(kek), std::span(wrapped).first(16)));
  EXPECT_FALSE(aes256_kw_unwrap(fixed<32>(kek), {}));
}

TEST(KeyWrap, OutputOfTheWrongSizeIsRefused) {
  const ByteVec kek(32, 5), data(32, 7);
  for (const std::size_t n : {0, 32, 39, 41}) {
    ByteVec out(n, 0xEE);
    EXPECT_THROW(aes256_kw_wrap(fixed<32>(kek), data, out), Panic) << n;
    // The fill value shows nothing was written before the panic.
    EXPECT_EQ(out, ByteVec(n, 0xEE)) << n;
  }
}

TEST(CipherContexts, ReuseCarriesNothingFromOneMessageToTheNext) {
  // Seals, opens (good and tampered), wraps and unwraps under changing keys,
  // interleaved on several threads, each checked against a first result
  // computed on a fresh thread: a context reused per thread must not carry
  // a key, a nonce, AAD or a failed tag into the next message.
  struct Case {
    ByteVec key, nonce, aad, plaintext, sealed, wrapped;
  };
  std::vector<Case> cases;
  // i from 0 to 11 gives AAD of 0, 5 or 10 bytes and plaintexts of 0 to 143 bytes; case 0 has an
  // empty plaintext, so its sealed text is the tag alone.
  for (int i = 0; i < 12; ++i) {
    Case c{ByteVec(32, static_cast<std::uint8_t>(i)), ByteVec(12, static_cast<std::uint8_t>(i * 7)),
           ByteVec(static_cast<std::size_t>(i % 3) * 5, 0xa5), ByteVec(static_cast<std::size_t>(i) * 13, 0x3c), {}, {}};
    // Each reference result comes from a new thread joined at once, so it is computed by a context
    // that has handled nothing before.
    std::thread([&c] {
      c.sealed = aes256_gcm_seal(fixed<32>(c.key), fixed<12>(c.nonce), c.aad, c.plaintext).value();
      c.wrapped = aes256_kw_wrap(fixed<32>(c.key), ByteVec(32, 0x77));
    }).join();
    cases.push_back(std::move(c));
  }
  const auto run = [&](int rounds) {
    bool ok = true;
    for (int r = 0; r < rounds; ++r) {
      for (const Case& c : cases) {
        ok = ok && aes256_gcm_seal(fixed<32>(c.key), fixed<12>(c.nonce), c.aad, c.plaintext).value() == c.sealed;
        ByteVec bad = c.sealed;
        // The last byte is always a tag byte, even for the empty plaintext, so this alteration
        // must be caught in every case.
        bad.back() ^= 1;
        // A failed open must leave nothing that spoils the good open right after it.
        ok = ok && !aes256_gcm_open(fixed<32>(c.key), fixed<12>(c.nonce), c.aad, bad);
        ok = ok && aes256_gcm_open(fixed<32>(c.key), fixed<12>(c.nonce), c.aad, c.sealed).value() == c.plaintext;
        ok = ok && aes256_kw_wrap(fixed<32>(c.key), ByteVec(32, 0x77)) == c.wrapped;
        const auto unwrapped = aes256_kw_unwrap(fixed<32>(c.key), c.wrapped);
        ok = ok && unwrapped && ByteVec(unwrapped->span().begin(), unwrapped->span().end()) == ByteVec(32, 0x77);
      }
    }
    return ok;
  };
  EXPECT_TRUE(run(2));
  std::vector<char> results(4, 0);
  std::vector<std::thread> threads;
  // Same one-char-per-thread layout as the HKDF test, for the same reason.
  for (std::size_t t = 0; t < results.size(); ++t) threads.emplace_back([&, t] { results[t] = run(20) ? 1 : 0; });
  for (auto& th : threads) th.join();
  for (std::size_t t = 0; t < results.size(); ++t) EXPECT_EQ(results[t], 1) << "thread " << t;
}
