// HMAC-SHA-256 from precomputed states and the HKDF built on it, checked
// against Project Wycheproof's vectors and against OpenSSL's own HMAC and
// HKDF over random inputs.
#include "qz_base/hmac.hpp"

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <string>

#include "qz_base/codec.hpp"
#include "qz_base/crypto.hpp"
#include "qz_base/panic.hpp"

using namespace qz_base;

namespace {

ByteVec unhex(std::string_view text) { return hex_decode(text).value(); }

// The vectors of one Wycheproof file, or none when the folder is not there.
std::optional<nlohmann::json> wycheproof(const std::string& file) {
#ifdef QZ_WYCHEPROOF_DIR
  std::ifstream in(std::string(QZ_WYCHEPROOF_DIR) + "/" + file);
  if (in) return nlohmann::json::parse(in);
#endif
  (void)file;
  return std::nullopt;
}

// OpenSSL's own HMAC and HKDF, the independent references.
Digest32 openssl_hmac(const ByteVec& key, const ByteVec& data) {
  Digest32 out{};
  unsigned int len = 0;
  static const std::uint8_t kEmpty = 0;
  if (HMAC(EVP_sha256(), key.empty() ? &kEmpty : key.data(), static_cast<int>(key.size()), data.data(), data.size(),
           out.data(), &len) == nullptr) {
    throw std::runtime_error("OpenSSL HMAC failed");
  }
  return out;
}

ByteVec openssl_hkdf(const ByteVec& ikm, const ByteVec& salt, const ByteVec& info, std::size_t n) {
  EvpKdf kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr));
  EvpKdfCtx ctx(EVP_KDF_CTX_new(kdf.get()));
  char digest[] = "SHA256";
  static std::uint8_t kEmpty = 0;
  OSSL_PARAM params[5];
  std::size_t k = 0;
  params[k++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0);
  params[k++] = OSSL_PARAM_construct_octet_string(
      OSSL_KDF_PARAM_KEY, ikm.empty() ? &kEmpty : const_cast<std::uint8_t*>(ikm.data()), ikm.size());
  if (!info.empty()) {
    params[k++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<std::uint8_t*>(info.data()),
                                                    info.size());
  }
  if (!salt.empty()) {
    params[k++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<std::uint8_t*>(salt.data()),
                                                    salt.size());
  }
  params[k] = OSSL_PARAM_construct_end();
  ByteVec out(n);
  if (EVP_KDF_derive(ctx.get(), out.data(), n, params) != 1) throw std::runtime_error("OpenSSL HKDF failed");
  return out;
}

ByteVec random_bytes_of(std::mt19937_64& rng, std::size_t max_len) {
  ByteVec v(rng() % (max_len + 1));
  for (auto& b : v) b = static_cast<std::uint8_t>(rng());
  return v;
}

}  // namespace

TEST(HmacSha256Key, WycheproofVectors) {
  const auto doc = wycheproof("hmac_sha256_test.json");
  if (!doc) GTEST_SKIP() << "Wycheproof vectors not found";
  int checked = 0;
  for (const auto& group : (*doc)["testGroups"]) {
    const std::size_t tag_bytes = group["tagSize"].get<std::size_t>() / 8;
    for (const auto& t : group["tests"]) {
      const Digest32 mac = HmacSha256Key(unhex(t["key"].get<std::string>())).mac(unhex(t["msg"].get<std::string>()));
      // Shorter tags are the leading bytes of the full one.
      const bool match = hex_encode(std::span(mac).first(tag_bytes)) == t["tag"].get<std::string>();
      EXPECT_EQ(match, t["result"] == "valid") << "tcId " << t["tcId"];
      ++checked;
    }
  }
  EXPECT_GT(checked, 0);
}

TEST(HmacSha256Key, MatchesOpenSslOverRandomKeysAndMessages) {
  // Keys around the 64-byte block (longer ones are hashed first), messages
  // across block boundaries, fed whole, in pieces, and from a copied prefix.
  std::mt19937_64 rng(20261214);
  for (int round = 0; round < 400; ++round) {
    const ByteVec key = random_bytes_of(rng, 150);
    const ByteVec msg = random_bytes_of(rng, 300);
    const Digest32 want = openssl_hmac(key, msg);
    const HmacSha256Key k(key);
    ASSERT_EQ(k.mac(msg), want) << "round " << round;
    const std::size_t cut = msg.empty() ? 0 : rng() % msg.size();
    HmacSha256Key::Mac prefix = k.start();
    prefix.update(std::span(msg).first(cut));
    HmacSha256Key::Mac continued = prefix;
    continued.update(std::span(msg).subspan(cut));
    ASSERT_EQ(continued.finish(), want) << "round " << round;
    const HmacSha256Key copy = k;
    ASSERT_EQ(copy.mac(msg), want);
  }
}

TEST(Hkdf, WycheproofVectors) {
  const auto doc = wycheproof("hkdf_sha256_test.json");
  if (!doc) GTEST_SKIP() << "Wycheproof vectors not found";
  int checked = 0;
  for (const auto& group : (*doc)["testGroups"]) {
    for (const auto& t : group["tests"]) {
      const std::size_t size = t["size"].get<std::size_t>();
      ByteVec out(size);
      const auto run = [&] {
        hkdf_sha256(unhex(t["ikm"].get<std::string>()), unhex(t["salt"].get<std::string>()),
                    unhex(t["info"].get<std::string>()), out);
      };
      if (t["result"] == "valid") {
        run();
        EXPECT_EQ(hex_encode(out), t["okm"].get<std::string>()) << "tcId " << t["tcId"];
      } else {
        // The only invalid kind is an output longer than 255 blocks, which
        // is a caller's fault and refused.
        EXPECT_THROW(run(), Panic) << "tcId " << t["tcId"];
      }
      ++checked;
    }
  }
  EXPECT_GT(checked, 0);
}

TEST(Hkdf, MatchesOpenSslOverRandomInputs) {
  std::mt19937_64 rng(5869);
  for (int round = 0; round < 300; ++round) {
    const ByteVec ikm = random_bytes_of(rng, 120);
    const ByteVec salt = round % 3 == 0 ? ByteVec{} : random_bytes_of(rng, 100);
    const ByteVec info = random_bytes_of(rng, 200);
    const std::size_t n = 1 + rng() % 130;
    ByteVec out(n);
    hkdf_sha256(ikm, salt, info, out);
    ASSERT_EQ(hex_encode(out), hex_encode(openssl_hkdf(ikm, salt, info, n))) << "round " << round;
  }
  // The short form every scheme uses: no salt, 32 bytes, a text label.
  for (int round = 0; round < 100; ++round) {
    const ByteVec ikm = random_bytes_of(rng, 64);
    const std::string label = "label-" + std::to_string(rng());
    const ByteVec info(label.begin(), label.end());
    ASSERT_EQ(hex_encode(hkdf_sha256_32(ikm, label).span()), hex_encode(openssl_hkdf(ikm, {}, info, 32)));
  }
}
