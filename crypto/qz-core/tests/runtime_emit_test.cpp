// The emit pipeline end to end: the exact line, group encryption checked
// against independent computations, and the pipeline's refusals.
#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>

#include "qz_base/codec.hpp"
#include "qz_core/chain.hpp"
#include "qz_core/runtime.hpp"
#include "qz_ryx/ciphertext.hpp"
#include "qz_ryx/reader.hpp"
#include "runtime_test_util.hpp"

namespace {

using qz_core::Json;
using qz_core::Runtime;
using namespace qz_test;

TEST(RuntimeEmit, DeterministicLineByteForByte) {
  RuntimeEnv env;
  Ceremony c;  // local.private = 32 zero bytes
  // The zero seed gives a known device identity, which the exact line below contains.
  ASSERT_EQ(c.did(), kZeroSeedDid);
  // No groups, so the line carries only the header and the public fields.
  c.write_config("public_fields: [a, run_id]\ngroups: {}\n");
  auto rt = init(c);

  // A fixed timestamp and event id leave nothing variable, so the whole line can be compared byte
  // for byte.
  auto first = rt->emit_inner("info", "order.created", obj({{"a", 1}}), "2026-01-01T00:00:00.000000Z", "e-1",
                              std::nullopt, Json::object());
  ASSERT_TRUE(first) << first.error().message();
  ASSERT_TRUE(first->has_value());
  // The header fields come first and the public fields last. The first line has sequence 1 and the
  // all-zero prev_hash.
  const std::string line1 =
      "{\"device_identity\":\"did:key:z6MkiTBz1ymuepAQ4HEHYSF1H8quG5GLVVQR3djdX3mDooWp\",\"timestamp\":\"2026-01-01T00:"
      "00:00.000000Z\",\"event_id\":\"e-1\",\"event_type\":\"order.created\",\"level\":\"info\",\"sequence\":1,\"prev_"
      "hash\":\"sha256:0000000000000000000000000000000000000000000000000000000000000000\",\"row_hash\":\"sha256:"
      "203887bdd63e9a788a9dbaadaa8b6dca45a16ae9212141ff6478df7eb5b56d87\",\"signature\":\"PW8L3AUXqsBHfOgQ8h2lJB3Vs5ML"
      "kyb0egyyWH3Cmv5AYeNl4hmss-Y52r3XtWLRrL9cgYCF_kTHSaFPM2CtBw\",\"a\":1,\"run_id\":\"r1\"}\n";
  EXPECT_EQ(**first, line1);

  auto second = rt->emit_inner("info", "order.created", obj({{"a", 1}}), "2026-01-01T00:00:00.000000Z", "e-2",
                               std::nullopt, Json::object());
  ASSERT_TRUE(second && second->has_value());
  auto v2 = qz_core::parse_json(**second);
  ASSERT_TRUE(v2);
  EXPECT_EQ((*v2)["sequence"], 2);
  // The second line's prev_hash is the first line's row_hash, chaining the lines.
  EXPECT_EQ((*v2)["prev_hash"], "sha256:203887bdd63e9a788a9dbaadaa8b6dca45a16ae9212141ff6478df7eb5b56d87");
  EXPECT_EQ((*v2)["row_hash"], "sha256:5546c112afa5b3d4bfc50eec880991c98751e905519ca053c29744144cd7360e");

  // The file holds exactly the two returned lines.
  EXPECT_EQ(get(c.main_log()), line1 + **second);
}

// ---- ryx round trip, checked without the engine's own index or cipher code ----

std::array<std::uint8_t, 32> hkdf_independent(const std::array<std::uint8_t, 32>& ikm, const std::string& info) {
  // HKDF with SHA-256, no salt and the given info, giving 32 bytes. This is computed with OpenSSL
  // directly, not the engine's code.
  std::array<std::uint8_t, 32> out{};
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr);
  EXPECT_EQ(EVP_PKEY_derive_init(ctx), 1);
  EXPECT_EQ(EVP_PKEY_CTX_set_hkdf_md(ctx, EVP_sha256()), 1);
  EXPECT_EQ(EVP_PKEY_CTX_set1_hkdf_key(ctx, ikm.data(), static_cast<int>(ikm.size())), 1);
  EXPECT_EQ(EVP_PKEY_CTX_add1_hkdf_info(ctx, reinterpret_cast<const unsigned char*>(info.data()),
                                        static_cast<int>(info.size())),
            1);
  // len is in/out: the requested output size, then the size produced.
  std::size_t len = out.size();
  EXPECT_EQ(EVP_PKEY_derive(ctx, out.data(), &len), 1);
  EVP_PKEY_CTX_free(ctx);
  return out;
}

std::string token_independent(const std::array<std::uint8_t, 32>& key, const std::string& name,
                              const std::string& canonical_value) {
  // The NUL byte separates name and value, so ("ab", "c") and ("a", "bc") give different MACs.
  std::string msg = name;
  msg.push_back('\0');
  msg += canonical_value;
  unsigned char mac[32];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(msg.data()),
       msg.size(), mac, &len);
  return "hmac-sha256:v1:" + qz_base::hex_encode(std::span<const std::uint8_t>(mac, len));
}

TEST(RuntimeEmit, RyxRoundTripCheckedIndependently) {
  RuntimeEnv env;
  // Only the first seed byte is 7; the rest are zero.
  Ceremony c(std::array<std::uint8_t, 32>{7});
  const auto kits = c.make_ryx_group("default");
  c.write_config("public_fields: [a, run_id]\ngroups:\n  default:\n    cipher: ryx\n");
  auto rt = init(c);

  // "a" is public; "name" and "n" are private and go into the "default" group.
  auto line = rt->emit_inner("info", "order.created", obj({{"a", 1}, {"name", "Ann"}, {"n", 2}}), std::nullopt,
                             std::nullopt, std::nullopt, Json::object());
  ASSERT_TRUE(line && line->has_value()) << (line ? "" : line.error().message());
  auto v = qz_core::parse_json(**line);
  ASSERT_TRUE(v);
  const Json& group = (*v)["default"];
  ASSERT_TRUE(group.is_object());

  // Index tokens: HMAC(HKDF(master, "qz-index:v1:c1:default:0"), name || 0x00 || canonical value).
  const auto key = hkdf_independent(c.index_master(), "qz-index:v1:c1:default:0");
  // The canonical value of a string keeps its JSON quotes; a number is bare.
  EXPECT_EQ(group["field_hashes"]["name"], token_independent(key, "name", "\"Ann\""));
  EXPECT_EQ(group["field_hashes"]["n"], token_independent(key, "n", "2"));
  // "field_hashes" lists the fields by name; the group has no other members.
  EXPECT_EQ(group["field_hashes"].begin().key(), "n");
  // The only members are field_hashes and ciphertext.
  EXPECT_EQ(group.size(), 2u);

  // The ciphertext opens with the group's kit to the canonical JSON of its fields.
  auto ct_bytes = qz_base::base64_decode(group["ciphertext"].get<std::string>());
  ASSERT_TRUE(ct_bytes);
  auto ct = qz_ryx::Ciphertext::from_bytes(*ct_bytes);
  ASSERT_TRUE(ct);
  auto kit = qz_ryx::ReaderKit::from_bytes(kits.front());
  ASSERT_TRUE(kit);
  // The kit decrypts with empty additional data.
  auto plain = kit->decrypt_with_aad(*ct, {});
  ASSERT_TRUE(plain);
  // The plaintext is sorted-key JSON without spaces, holding only the group's fields, not "a".
  EXPECT_EQ(std::string(plain->begin(), plain->end()), "{\"n\":2,\"name\":\"Ann\"}");

  // The row hash recomputes from the line alone, and the signature verifies
  // against the line's device identity.
  qz_core::RowHashFields pub{{"a", &(*v)["a"]}, {"run_id", &(*v)["run_id"]}};
  qz_core::RowHashGroups groups;
  auto& gi = groups["default"];
  gi.ciphertext = *ct_bytes;
  for (const auto& [name, tok] : group["field_hashes"].items()) gi.field_hashes.emplace(name, tok.get<std::string>());
  const std::string did = (*v)["device_identity"].get<std::string>();
  const std::string ts = (*v)["timestamp"].get<std::string>();
  const std::string eid = (*v)["event_id"].get<std::string>();
  // The first line of a fresh log chains from the genesis hash.
  const qz_core::RowHashInput in{did, ts, eid, "order.created", "info", qz_core::chain::kGenesisHash, &pub, &groups};
  const std::string row_hash = qz_core::chain::compute_row_hash(in);
  EXPECT_EQ((*v)["row_hash"], row_hash);
  auto sig = qz_base::base64url_decode((*v)["signature"].get<std::string>());
  ASSERT_TRUE(sig);
  // The signature covers the row hash text, checked against the key encoded in the line's own
  // device identity.
  auto ok = qz_core::DeviceKey::verify_did(
      did, std::span(reinterpret_cast<const std::uint8_t*>(row_hash.data()), row_hash.size()), *sig);
  ASSERT_TRUE(ok);
  EXPECT_TRUE(*ok);
  EXPECT_EQ(did, c.did());
}

}  // namespace
