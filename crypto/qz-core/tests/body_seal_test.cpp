// Encrypted package bodies and the sealing of their key to recipients.
#include <gtest/gtest.h>
#include <sodium.h>

#include "qz_base/codec.hpp"
#include "qz_base/ossl.hpp"
#include "qz_core/body_encryption.hpp"
#include "qz_core/recipient_seal.hpp"
#include "qz_core/signing.hpp"
#include "qzpkg/zip_archive.hpp"
#include "recipient_seal_internal.hpp"

namespace qz_core {
namespace {

using qzpkg::BodyMembers;
using qzpkg::Manifest;

// Returns 32 copies of b, used for seeds and body keys so results are reproducible.
std::array<std::uint8_t, 32> filled(std::uint8_t b) {
  std::array<std::uint8_t, 32> a{};
  a.fill(b);
  return a;
}

// Deterministic device key from a seed of 32 copies of fill, so the same fill always yields the
// same DID.
DeviceKey key_of(std::uint8_t fill) { return *DeviceKey::from_private_bytes(filled(fill)); }

// Minimal KitBundle manifest published by key_of(1). Tests change as_of, state and
// recipient_identity on copies of it; changing as_of alone is enough to break a wrap, as the seal
// test shows.
Manifest base_manifest() {
  Manifest m;
  m.kind = qzpkg::ManifestKind::KitBundle;
  m.publisher_identity = key_of(1).did();
  m.ceremony_id = "c1";
  m.as_of = "2026-03-04T05:06:07.890+00:00";
  m.scope = "team";
  return m;
}

// Hex of the SHA-256 digest, compared with ciphertext_sha256 after its "sha256:" prefix.
std::string hex_sha256(ByteView b) { return qz_base::hex_encode(qz_base::sha256(b)); }

TEST(RecipientSeal, CrossCheckedWrapVector) {
  // X25519 pair of the zero seed (Python `cryptography`, PyNaCl).
  const auto zero = filled(0);
  // Both the derived X25519 secret and its crypto_scalarmult_base public key are pinned, so a
  // change in the seed conversion shows up here before the wrap checks.
  const qz_base::SecretArray<32> x = recipient_seal::ed25519_seed_to_x25519_secret(zero);
  EXPECT_EQ(qz_base::hex_encode(x.span()), "5046adc1dba838867b2bbbfdd0c3423e58b57970b5267a90f57960924a87f156");
  std::array<std::uint8_t, 32> x_pub{};
  ASSERT_EQ(crypto_scalarmult_base(x_pub.data(), x.data()), 0);
  EXPECT_EQ(qz_base::hex_encode(x_pub), "5bf55c73b82ebe22be80f3430667af570fae2556a6415e6b30d4065300aa947d");

  Manifest m = base_manifest();
  m.recipient_identity = key_of(0).did();
  // body_encryption records a ciphertext_sha256 of sixty-four zeros, which a real body's digest
  // does not equal, as the last check shows.
  m.state = Json::object();
  (*m.state)["body_encryption"] = {{"cipher_suite", "aes-256-gcm"},
                                   {"nonce_bytes", 12},
                                   {"frame", "qz-encrypted-body-v2-zip"},
                                   {"ciphertext_sha256", "sha256:" + std::string(64, '0')}};
  // The wrap AAD is derived from the manifest; its digest is pinned so any change in which
  // manifest fields enter it is caught.
  EXPECT_EQ(hex_sha256(*recipient_seal::manifest_aad_for_wrap(m)),
            "9350dc0fa260ca80313131e32905fdbf316bd2d356e7870b11edbb3419c64161");
  const auto bek = filled(0x33);
  // Replaces the random source so the wrap output is fixed: 32-byte requests get 0x11, and all
  // others, such as the 12-byte wrap nonce, get 0x22.
  const auto fixed = [](std::span<std::uint8_t> out) { std::fill(out.begin(), out.end(), out.size() == 32 ? 0x11 : 0x22); };
  auto wraps = recipient_seal::detail::build_recipient_wraps(bek, {key_of(0).did()}, m, fixed);
  ASSERT_TRUE(wraps) << wraps.error().message();
  ASSERT_EQ(wraps->size(), 1u);
  const Json& w = wraps->front();
  // A wrap records its frame, the recipient DID, the ephemeral X25519 public key, the nonce and
  // the wrapped key, with binary values in base64. The wrapped key is 48 bytes: the 32-byte key
  // plus a 16-byte GCM tag.
  EXPECT_EQ(w.dump(), Json({{"frame", "qz-sealed-box-v1"},
                            {"recipient_identity", key_of(0).did()},
                            {"ephemeral_x25519_pub_b64", "e06Qm75//kTEZaIgA31gjuNYl9Me+XLwf3SJLLD3PxM="},
                            {"wrap_nonce_b64", "IiIiIiIiIiIiIiIi"},
                            {"wrapped_bek_b64", "IZBrrUky0SUfZA7OVzJhca/jnw/JHHBTkBoVnzs/09UBQiHyEr8VN+cPlHjAy7c/"}})
                          .dump());

  // The zero seed opens it.
  (*m.state)["body_encryption"]["recipient_wraps"] = Json::array({w});
  (*m.state)["body_encryption"]["recipient_wrap"] = w;
  // unwrap_body_key returns an optional key, which must be present and equal bek.
  auto opened = recipient_seal::unwrap_body_key(m, key_of(0).did(), zero);
  ASSERT_TRUE(opened) << opened.error().message();
  ASSERT_TRUE(opened->has_value());
  EXPECT_EQ(qz_base::hex_encode((*opened)->span()), qz_base::hex_encode(bek));
  // The body itself is bound by its digest, which this vector does not hold.
  Manifest plain = base_manifest();
  BodyMembers body = {{"body/note.txt", {'h', 'i'}}};
  // Encrypts a real body under the same bek but against a separate manifest, so body holds a
  // genuine encrypted.bin whose digest differs from the one recorded in m.
  ASSERT_TRUE(body_encryption::encrypt_export_body(plain, body, qz_base::SecretArray<32>(bek), {}));
  // The error comes from the digest check, even though the wrap opens with the right key.
  auto swapped = recipient_seal::maybe_unseal_recipient_body(m, body, key_of(0).did(), zero);
  ASSERT_FALSE(swapped);
  EXPECT_EQ(swapped.error().message(),
            "malformed recipient-sealed qzpkg body data: body/encrypted.bin does not match ciphertext_sha256");
}

TEST(RecipientSeal, SealToSeveralAndOpenOrRefuse) {
  const DeviceKey a = key_of(0xA), b = key_of(0xB), c = key_of(0xC);
  // A 5000-byte member and a nested path make the plaintext zip more than trivial.
  const BodyMembers original = {{"body/admin.ndjson", Bytes(5000, 'x')}, {"body/k/a.ryx.mykit", {1, 2}}};

  Manifest m = base_manifest();
  m.state = Json::array();  // a non-object state becomes an object
  BodyMembers body = original;
  // With no key given but recipients listed, the body is still encrypted into a single
  // encrypted.bin. The duplicate a collapses, leaving two wraps.
  ASSERT_TRUE(body_encryption::encrypt_export_body(m, body, std::nullopt, {a.did(), b.did(), a.did()}));
  ASSERT_EQ(body.size(), 1u);
  EXPECT_EQ(hex_sha256(body.at("body/encrypted.bin")),
            (*m.state)["body_encryption"]["ciphertext_sha256"].get<std::string>().substr(7));
  // recipient_identity takes the first listed recipient, and with more than one wrap no single
  // recipient_wrap key is written.
  EXPECT_EQ(m.recipient_identity, a.did());
  const Json& be = (*m.state)["body_encryption"];
  EXPECT_EQ(be["recipient_wraps"].size(), 2u);
  EXPECT_FALSE(be.contains("recipient_wrap"));
  ASSERT_TRUE(qzpkg::sign::sign_manifest(m, key_of(1)));

  // Each listed recipient opens the body with its own seed and gets the original members back.
  for (const DeviceKey* k : {&a, &b}) {
    auto r = recipient_seal::maybe_unseal_recipient_body(m, body, k->did(), k->seed());
    ASSERT_TRUE(r && r->has_value()) << (r ? "not sealed" : r.error().message());
    EXPECT_EQ(**r, original);
  }
  // c has no wrap; the error lists the addressed DIDs and refuses without trying any of them.
  auto refused = recipient_seal::maybe_unseal_recipient_body(m, body, c.did(), c.seed());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "invalid configuration: sealed-box wrap is addressed to [\"" + a.did() +
                                           "\",\"" + b.did() + "\"]; this runtime is \"" + c.did() +
                                           "\". Refusing to attempt unwrap.");

  // A wrap is bound to its manifest: moved onto another one it fails.
  Manifest moved = m;
  // A one-millisecond change to as_of changes the AAD, so GCM authentication of the wrapped key
  // fails.
  moved.as_of = "2026-03-04T05:06:07.891+00:00";
  auto r = recipient_seal::maybe_unseal_recipient_body(moved, body, a.did(), a.seed());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "cipher error: sealed-box unwrap failed: cipher error: recipient unwrap AES-GCM failed: aead::Error");

  // Damaged wraps: the next wrap of this runtime is tried; the last failure is reported.
  const auto with_wraps = [&](std::vector<Json> wraps) {
    Manifest x = m;
    (*x.state)["body_encryption"]["recipient_wraps"] = Json(wraps);
    return recipient_seal::maybe_unseal_recipient_body(x, body, a.did(), a.seed());
  };
  Json good = be["recipient_wraps"][0];
  Json low_order = good;
  low_order["ephemeral_x25519_pub_b64"] = qz_base::base64_encode(std::array<std::uint8_t, 32>{});
  // A failing wrap first and a good one second still opens, so a failure on one wrap does not end
  // the search.
  auto second = with_wraps({low_order, good});
  ASSERT_TRUE(second && second->has_value());
  const std::vector<std::pair<std::function<void(Json&)>, std::string>> damages = {
      {[](Json& w) { w.erase("frame"); }, "malformed recipient wrap data: frame missing or not a string"},
      {[](Json& w) { w["frame"] = "v2"; }, "malformed recipient wrap data: unsupported frame \"v2\""},
      {[](Json& w) { w["wrap_nonce_b64"] = 5; }, "malformed recipient wrap data: wrap_nonce_b64 missing or not a string"},
      {[](Json& w) { w["wrap_nonce_b64"] = "AAAA"; }, "malformed recipient wrap data: wrap_nonce_b64 is 3 bytes; expected 12"},
      {[](Json& w) { w["ephemeral_x25519_pub_b64"] = "AA="; },
       "malformed recipient wrap data: ephemeral_x25519_pub_b64 is not valid base64: "},
      {[](Json& w) { w["ephemeral_x25519_pub_b64"] = qz_base::base64_encode(std::array<std::uint8_t, 32>{}); },
       "malformed recipient wrap data: ephemeral_x25519_pub_b64 is a low-order point"},
  };
  // Every damage goes into the second wrap, after the low-order one, and the error describes the
  // damaged wrap. starts_with is used because the base64 case ends with the decoder's own text.
  // AAAA decodes to 3 bytes, not the 12 a nonce needs.
  for (const auto& [damage, text] : damages) {
    Json w = good;
    damage(w);
    auto f = with_wraps({low_order, w});
    ASSERT_FALSE(f) << text;
    EXPECT_TRUE(f.error().message().starts_with("cipher error: sealed-box unwrap failed: " + text)) << f.error().message();
  }
  // An empty wrap list turns sealing off: the body is used as read.
  auto off = with_wraps({});
  ASSERT_TRUE(off);
  EXPECT_FALSE(off->has_value());

  // A manifest that declares sealing but has no encrypted.bin member is an error, not a plain
  // read.
  BodyMembers no_blob;
  auto missing = recipient_seal::maybe_unseal_recipient_body(m, no_blob, a.did(), a.seed());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "malformed recipient-sealed qzpkg body data: manifest declares body_encryption "
                                       "but body/encrypted.bin is missing from the zip");
}

TEST(RecipientSeal, RecipientDidRefusals) {
  const auto did_of = [](std::vector<std::uint8_t> p) { return "did:key:z" + qz_base::base58_encode(p); };
  // These are 34- and 35-byte payloads with a two-byte multicodec prefix. 0x12 0x00 is reported as
  // [18, 0], and the 35-byte payload with the Ed25519 prefix carries a 33-byte key.
  std::vector<std::uint8_t> other(34, 1);
  other[0] = 0x12, other[1] = 0x00;
  std::vector<std::uint8_t> longer(35, 1);
  longer[0] = 0xED, longer[1] = 0x01;
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"did:web:x", "recipient sealing requires a did:key:z Ed25519 recipient DID; got \"did:web:x\""},
      {"did:key:z0", "recipient DID \"did:key:z0\" is not valid base58btc: provided string contained invalid "
                     "character '0' at byte 0"},
      {"did:key:z" + std::string(130, '2'), "recipient DID \"did:key:z" + std::string(130, '2') +
                                                "\" is not valid base58btc: did:key text too long (more than 128 characters)"},
      {"did:key:z2", "recipient DID \"did:key:z2\" payload is too short"},
      {did_of(other), "recipient sealing requires an Ed25519 did:key recipient; got multicodec prefix [18, 0] for \"" +
                          did_of(other) + "\""},
      {did_of(longer), "recipient DID \"" + did_of(longer) + "\" carries a 33-byte Ed25519 public key; expected 32 bytes"},
  };
  // A valid DID comes first, so the whole list fails on the second entry.
  for (const auto& [did, text] : cases) {
    auto r = recipient_seal::normalize_recipient_dids({key_of(1).did(), did});
    ASSERT_FALSE(r) << did;
    EXPECT_EQ(r.error().message(), "invalid configuration: " + text);
  }
  // An empty list is refused rather than read as no sealing.
  EXPECT_EQ(recipient_seal::normalize_recipient_dids({}).error().message(),
            "invalid configuration: recipient sealing requires at least one recipient DID");
  std::vector<std::uint8_t> y2(34, 0);
  // A well-formed Ed25519 did:key whose key bytes the X25519 conversion rejects; the failure
  // surfaces from encrypt_export_body with its own message.
  y2[0] = 0xED, y2[1] = 0x01, y2[2] = 2;
  Manifest m = base_manifest();
  BodyMembers body = {{"body/a", {1}}};
  auto r = body_encryption::encrypt_export_body(m, body, std::nullopt, {did_of(y2)});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "invalid configuration: recipient DID Ed25519 public key could not be converted to X25519");
}

TEST(BodyEncryption, KeyWithoutRecipientsAndBlobFailures) {
  const auto bek = filled(0x31);
  Manifest untouched = base_manifest();
  BodyMembers same = {{"body/a", {1}}};
  // With no key and no recipients, the manifest and body are left untouched.
  ASSERT_TRUE(body_encryption::encrypt_export_body(untouched, same, std::nullopt, {}));
  EXPECT_FALSE(untouched.state);
  EXPECT_EQ(same.size(), 1u);

  Manifest m = base_manifest();
  BodyMembers body = {{"body/b", {2}}, {"body/a", {}}};
  // A given key without recipients still encrypts. The body_encryption keys come out in the order
  // checked below, and no recipient_identity is set.
  ASSERT_TRUE(body_encryption::encrypt_export_body(m, body, qz_base::SecretArray<32>(bek), {}));
  ASSERT_TRUE(m.state);
  std::vector<std::string> keys;
  for (const auto& [k, v] : (*m.state)["body_encryption"].items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"cipher_suite", "nonce_bytes", "frame", "ciphertext_sha256"}));
  EXPECT_FALSE(m.recipient_identity);
  // No wraps: absorb would see the encrypted member as it is.
  auto not_sealed = recipient_seal::maybe_unseal_recipient_body(m, body, key_of(0).did(), filled(0));
  ASSERT_TRUE(not_sealed);
  EXPECT_FALSE(not_sealed->has_value());
  const Bytes blob = body.at("body/encrypted.bin");
  // The raw blob opens with bek alone, and the empty member comes back as an empty member.
  auto opened = body_encryption::decrypt_body_blob(blob, bek);
  ASSERT_TRUE(opened);
  EXPECT_EQ(*opened, (BodyMembers{{"body/a", {}}, {"body/b", {2}}}));

  // Flipping one bit in the middle of the blob must fail authentication.
  Bytes flipped = blob;
  flipped[flipped.size() / 2] ^= 1;
  const std::array<std::uint8_t, 12> nonce{};
  // Seals an empty plaintext into a bare 16-byte tag. With the 12-byte nonce that makes a 28-byte
  // blob, and the 27-byte case, one fewer, is reported as too short. This blob decrypts, but an
  // empty plaintext is not a STORED zip.
  const auto empty = *qz_base::aes256_gcm_seal(bek, nonce, {}, {});
  Bytes empty_blob(nonce.size() + empty.size(), 0);  // zero nonce, then the bare tag
  std::copy(empty.begin(), empty.end(), empty_blob.begin() + 12);
  const std::vector<std::pair<Bytes, std::string>> failures = {
      {Bytes(27, 0), "input too short"},
      {flipped, "AES-GCM decrypt failed: aead::Error"},
      {empty_blob, "plaintext is not a STORED zip"},
  };
  for (const auto& [b, reason] : failures) {
    auto r = body_encryption::decrypt_body_blob(b, bek);
    ASSERT_FALSE(r) << reason;
    EXPECT_EQ(r.error().message(), "malformed body encrypted blob data: " + reason);
  }

  // The empty path segment in body//a makes the call fail.
  BodyMembers bad = {{"body//a", {}}};
  auto r = body_encryption::encrypt_export_body(m, bad, qz_base::SecretArray<32>(bek), {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "malformed body plaintext zip data: invalid package member \"body//a\"; only POSIX relative body paths "
            "are allowed");
  // validate_body_name also requires the body/ prefix.
  EXPECT_EQ(body_encryption::validate_body_name("x/a").error().message(),
            "malformed body plaintext zip data: invalid package member \"x/a\"; expected body/...");
}

}  // namespace
}  // namespace qz_core

namespace qz_core {
namespace {

// Builds a legacy vault blob with AES-256-GCM, a fixed nonce of twelve '2' characters and the text
// qz-vault-body-v1 as AAD. The nonce is not part of the returned bytes, so callers pass it
// separately as nonce_b64.
Bytes legacy_blob(ByteView plain, std::span<const std::uint8_t, 32> bek) {
  const std::array<std::uint8_t, 12> nonce = {'2', '2', '2', '2', '2', '2', '2', '2', '2', '2', '2', '2'};
  const std::string aad = "qz-vault-body-v1";
  return *qz_base::aes256_gcm_seal(bek, nonce, ByteView(reinterpret_cast<const std::uint8_t*>(aad.data()), aad.size()),
                                   plain);
}

TEST(LegacyVaultBody, CrossCheckedBlobsAndThePlaintextForms) {
  std::array<std::uint8_t, 32> bek{};
  bek.fill(0x31);
  const std::string nonce_b64 = "MjIyMjIyMjIyMjIy";
  // Pinned ciphertext that decrypts to a one-member zip holding body/note.txt.
  auto ok = body_encryption::decrypt_legacy_vault_body_blob(
      *qz_base::hex_decode("56cb6c3bfc8427b46c1663ffa6794060c2c724436d10e788664caf46468923bd104eca9faab90142205554"),
      bek, nonce_b64);
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(*ok, (qzpkg::BodyMembers{{"body/note.txt", {'h', 'i'}}}));
  // Five plaintext bytes, zero as the message shows, are neither zip nor dashboard JSON. Read as a
  // frame they leave trailing bytes, and the error appends the length and leading bytes.
  auto five = body_encryption::decrypt_legacy_vault_body_blob(*qz_base::hex_decode("56cb6c3afc0570c265233ea9a607d0edea70f9f603"),
                                                              bek, nonce_b64);
  ASSERT_FALSE(five);
  EXPECT_EQ(five.error().message(),
            "malformed body encrypted blob data: malformed body encrypted blob data: legacy plaintext has trailing "
            "bytes; decrypted legacy body was not zip or dashboard JSON (len=5, prefix=00 00 00 00 00)");

  const auto text = [](std::string_view s) { return Bytes(s.begin(), s.end()); };
  const auto open = [&](const Bytes& plain) {
    return body_encryption::decrypt_legacy_vault_body_blob(legacy_blob(plain, bek), bek, nonce_b64);
  };
  // Dashboard JSON: whitespace first, a yaml text, both base64 alphabets.
  auto dash = open(text("\n  {\"yaml\": \"a: 1\", \"files\": {\"k/x\": \"-_8\", \"body/y\": \"+/8=\"}}"));
  ASSERT_TRUE(dash) << dash.error().message();
  EXPECT_EQ(*dash, (qzpkg::BodyMembers{{"body/qz.yaml", text("a: 1")}, {"body/k/x", {0xfb, 0xff}}, {"body/y", {0xfb, 0xff}}}));
  // An archive without entries is a zip here.
  Bytes eocd(22, 0);
  // A 22-byte zip end-of-central-directory record with zero entries and signature bytes 50 4B 05
  // 06.
  eocd[0] = 0x50, eocd[1] = 0x4B, eocd[2] = 0x05, eocd[3] = 0x06;
  auto empty_zip = open(eocd);
  ASSERT_TRUE(empty_zip) << empty_zip.error().message();
  EXPECT_TRUE(empty_zip->empty());
  // Four zero bytes are a frame with a count of zero.
  EXPECT_TRUE(open(Bytes(4, 0))->empty());

  const std::string wrapped = "; decrypted legacy body was not zip or dashboard JSON";
  // A plaintext that is not a JSON object is tried as a frame: a big-endian uint32 count, then for
  // each member a uint32 name length, the name, a uint32 data length and the data. Failures on
  // that path carry the wrapped suffix.
  const std::vector<std::pair<Bytes, std::string>> failures = {
      {text("{\"files\": 3}"), "legacy dashboard JSON body is missing files object"},
      {text(" {nope"), "legacy dashboard JSON body is invalid: "},
      {text("\t[1]"), "legacy plaintext ended while reading uint32" + wrapped},
      {text("{\"files\": {\"a\": 1}}"), "legacy dashboard file \"a\" is not a base64 string"},
      {{0, 0}, "malformed body encrypted blob data: legacy plaintext too short for any known format" + wrapped},
      {{0, 0, 0, 1, 0, 0, 0, 0}, "malformed body encrypted blob data: legacy member name length 0 is invalid" + wrapped},
      {{0, 0, 0, 1, 0, 0, 0, 3, 'a', '/', 'b', 0, 0, 0, 0},
       "malformed body plaintext zip data: invalid package member \"a/b\"; expected body/..." + wrapped},
      {{0, 0, 0, 1, 0, 0, 0, 6, 'b', 'o', 'd', 'y', '/', 'a', 0, 0, 0, 9, 1},
       "malformed body encrypted blob data: legacy member \"body/a\" data length 9 exceeds frame" + wrapped},
      {Bytes(20, 7), "malformed body encrypted blob data: legacy member name length 117901063 is invalid" + wrapped +
                         " (len=20, prefix=07 07 07 07 07 07 07 07 07 07 07 07 ...)"},
  };
  // find is used because reported texts carry prefixes and, in the last case, the length and
  // leading bytes. Bytes(20, 7) reads both the count and the name length as 0x07070707 =
  // 117901063.
  for (const auto& [plain, reason] : failures) {
    auto r = open(plain);
    ASSERT_FALSE(r) << reason;
    EXPECT_TRUE(r.error().message().find(reason) != std::string::npos) << r.error().message();
  }
  // Fewer than 16 bytes cannot hold a GCM tag.
  EXPECT_EQ(body_encryption::decrypt_legacy_vault_body_blob(Bytes(15, 0), bek, nonce_b64).error().message(),
            "malformed body encrypted blob data: legacy ciphertext is too short");
  EXPECT_EQ(body_encryption::decrypt_legacy_vault_body_blob(Bytes(40, 0), bek, "AAAA").error().message(),
            "malformed body encrypted blob data: nonce_b64 decoded to 3 bytes; expected 12");
  // Forty zero bytes have a usable length but fail authentication.
  EXPECT_EQ(body_encryption::decrypt_legacy_vault_body_blob(Bytes(40, 0), bek, nonce_b64).error().message(),
            "malformed body encrypted blob data: legacy AES-GCM decrypt failed: aead::Error");
}

// Decrypted bodies are held to the package reader's limits, and their bytes
// share one budget with the package around them.
TEST(LegacyVaultBody, DecryptedBodiesShareThePackageLimits) {
  std::array<std::uint8_t, 32> bek{};
  bek.fill(0x31);
  const std::string nonce_b64 = "MjIyMjIyMjIyMjIy";
  const auto text = [](std::string_view s) { return Bytes(s.begin(), s.end()); };
  // used is the byte count already taken by the surrounding package; the decrypted members must
  // fit in what is left of kMaxTotalBytes.
  const auto open = [&](const Bytes& plain, std::uint64_t used) {
    return body_encryption::decrypt_legacy_vault_body_blob(legacy_blob(plain, bek), bek, nonce_b64, used);
  };
  // Dashboard JSON with the given number of files, each an empty base64 string.
  const auto dashboard = [&](int files) {
    std::string doc = "{\"files\": {";
    for (int i = 0; i < files; ++i) doc += (i > 0 ? ",\"f" : "\"f") + std::to_string(i) + "\": \"\"";
    return text(doc + "}}");
  };
  const std::string too_many =
      "`.qzpkg` has 2001 entries, exceeding the limit of 2000 (possible zip bomb / malformed archive)";
  // Framed records report the count their count field declares.
  Bytes framed = {0, 0, 0x07, 0xD1};
  for (int i = 0; i < 2001; ++i) {
    const std::string name = "body/" + std::to_string(i);
    framed.insert(framed.end(), {0, 0, 0, static_cast<std::uint8_t>(name.size())});
    framed.insert(framed.end(), name.begin(), name.end());
    framed.insert(framed.end(), {0, 0, 0, 0});
  }
  for (const Bytes& plain : {framed, dashboard(2001)}) {
    auto r = open(plain, 0);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message().find(too_many), std::string::npos) << r.error().message();
  }
  // Exactly 2000 entries is allowed.
  auto at_limit = open(dashboard(2000), 0);
  ASSERT_TRUE(at_limit) << at_limit.error().message();
  EXPECT_EQ(at_limit->size(), 2000u);

  // A six-byte member in every plaintext form fits when six bytes of the
  // budget are left, and is refused with five.
  const Bytes six = {1, 2, 3, 4, 5, 6};
  const qzpkg::detail::StoredMember member{"body/a", six};
  const std::vector<Bytes> forms = {
      *qzpkg::detail::build_stored_zip(std::span(&member, 1), "test"),
      text(R"({"files": {"a": "AQIDBAUG"}})"),
      {0, 0, 0, 1, 0, 0, 0, 6, 'b', 'o', 'd', 'y', '/', 'a', 0, 0, 0, 6, 1, 2, 3, 4, 5, 6},
  };
  // 536870912 is kMaxTotalBytes, 512 MiB.
  const std::string over = "`.qzpkg` total uncompressed size exceeds the limit of 536870912 bytes at entry \"body/a\" "
                           "(possible zip bomb)";
  // All three forms (a stored zip, dashboard JSON holding the base64 of six, and a frame) are
  // charged the same six bytes against the budget.
  for (const Bytes& plain : forms) {
    auto fits = open(plain, qzpkg::kMaxTotalBytes - 6);
    ASSERT_TRUE(fits) << fits.error().message();
    EXPECT_EQ(*fits, (BodyMembers{{"body/a", six}}));
    auto r = open(plain, qzpkg::kMaxTotalBytes - 5);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message().find(over), std::string::npos) << r.error().message();
  }

  // The current body format, opened from its sealed package.
  const DeviceKey a = key_of(0xA);
  Manifest m = base_manifest();
  BodyMembers body = {{"body/a", six}};
  ASSERT_TRUE(body_encryption::encrypt_export_body(m, body, std::nullopt, {a.did()}));
  ASSERT_TRUE(qzpkg::sign::sign_manifest(m, key_of(1)));
  // The sealed current format applies the same budget through maybe_unseal_recipient_body.
  auto fits = recipient_seal::maybe_unseal_recipient_body(m, body, a.did(), a.seed(), qzpkg::kMaxTotalBytes - 6);
  ASSERT_TRUE(fits && fits->has_value()) << (fits ? "not sealed" : fits.error().message());
  auto r = recipient_seal::maybe_unseal_recipient_body(m, body, a.did(), a.seed(), qzpkg::kMaxTotalBytes - 5);
  ASSERT_FALSE(r);
  // Here the limit error is reported as a plaintext zip error.
  EXPECT_EQ(r.error().message(), "malformed body plaintext zip data: " + over);
}

}  // namespace
}  // namespace qz_core
