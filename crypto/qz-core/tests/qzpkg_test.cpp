// Package manifests, signatures and the container.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "fs_test_util.hpp"
#include "qz_base/codec.hpp"
#include "qz_base/ed25519.hpp"
#include "qz_base/ossl.hpp"
#include "qz_core/qzpkg/manifest.hpp"
#include "qz_core/qzpkg/zip.hpp"
#include "qz_core/signing.hpp"

namespace qz_core::qzpkg {
namespace {

using qz_test::TempDir;

// Builds a deterministic device key whose 32-byte seed repeats `fill`, so the same fill always
// gives the same DID and signatures; the result is dereferenced unchecked, so a refused seed would
// end the test.
DeviceKey key_of(std::uint8_t fill) {
  std::array<std::uint8_t, 32> seed{};
  seed.fill(fill);
  return *DeviceKey::from_private_bytes(seed);
}

// Returns the SHA-256 digest of the bytes as hex text, the form the pinned digests below are
// compared in.
std::string hex_sha256(ByteView b) { return qz_base::hex_encode(qz_base::sha256(b)); }

// The manifest of the cross-checked vector (values from Python's
// `cryptography` and `json`).
Manifest vector_manifest() {
  const DeviceKey k1 = key_of(1);
  Manifest m;
  m.kind = ManifestKind::KitBundle;
  m.version = 1;
  m.publisher_identity = k1.did();
  m.ceremony_id = "c1";
  m.as_of = "2026-03-04T05:06:07.890+00:00";
  m.scope = "team";
  m.clock[k1.did()] = {{"qz.group.added", 2}, {"qz.ceremony.init", 1}};
  m.event_count = 3;
  m.recipient_identity = key_of(0).did();
  std::string h;
  // Thirty-two repetitions of "ab" give 64 hex digits, the length of a SHA-256 digest.
  for (int i = 0; i < 32; ++i) h += "ab";
  m.head_row_hash = "sha256:" + h;
  // The state has its keys out of order, a fractional number, a null and a non-ASCII string, so
  // the signed bytes and the package text depend on how each of these is serialized.
  m.state = Json::parse(R"({"z": [1, 2.5, "é"], "a": {"y": null, "b": true}})");
  return m;
}

Manifest signed_vector() {
  Manifest m = vector_manifest();
  // EXPECT rather than ASSERT because gtest's ASSERT macros need a void function; a failed signing
  // is reported and the unsigned manifest is still returned.
  EXPECT_TRUE(sign::sign_manifest(m, key_of(1)));
  return m;
}

TEST(QzpkgManifest, SigningVectorAndManifestText) {
  Manifest m = vector_manifest();
  auto bytes = m.signing_bytes();
  ASSERT_TRUE(bytes);
  // The digest of the signing bytes and the signature below are fixed values, so any change to
  // field order, escaping or number formatting in signing_bytes breaks them.
  EXPECT_EQ(hex_sha256(*bytes), "e6dea64d3818563d6e8db7dbb71a05f7b3cfe71d6c03a698e0ae439be0449b4e");
  ASSERT_TRUE(sign::sign_manifest(m, key_of(1)));
  EXPECT_EQ(*m.manifest_signature_b64,
            "HX+dMlHbIxrFoXW3t8aJ3+pAok+oSZaeOn+Vv4r5s0oGXRSeCMMjMv99XfU4+rvLXOU0K0VfMeA7/HevsPY7Dg==");
  EXPECT_EQ(*m.signing_bytes(), *bytes);  // the signature is not signed
  EXPECT_TRUE(sign::verify_manifest(m));
  auto text = zip_write::manifest_text(m);
  ASSERT_TRUE(text);
  // The written manifest text is pinned by length and digest as well, so the file form is fixed
  // separately from the signing form.
  EXPECT_EQ(text->size(), 793u);
  EXPECT_EQ(hex_sha256(ByteView(reinterpret_cast<const std::uint8_t*>(text->data()), text->size())),
            "d0ae920e6dd6f886a46446ef6d68dc79ce40c7fe1884ac8bcb80e969aad4f3d2");
}

TEST(QzpkgManifest, JsonFormBothWays) {
  Manifest bare;
  bare.kind = ManifestKind::Offer;
  bare.publisher_identity = "p";
  bare.ceremony_id = "c";
  bare.as_of = "t";
  std::vector<std::string> keys;
  // Only unset optional members are left out: recipient, head row hash, state and signature do not
  // appear, while version, scope, clock and event_count appear even at their defaults.
  const Json bare_json = bare.to_json();
  for (const auto& [k, v] : bare_json.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"kind", "version", "publisher_identity", "ceremony_id", "as_of", "scope",
                                            "clock", "event_count"}));
  const Manifest full = signed_vector();
  // A fully populated, signed manifest survives to_json and from_json unchanged.
  EXPECT_EQ(*Manifest::from_json(full.to_json()), full);
  Manifest with_null_state = bare;
  // A JSON null state comes back as a present null after the round trip, not as an absent state.
  with_null_state.state = Json(nullptr);
  auto back = Manifest::from_json(with_null_state.to_json());
  ASSERT_TRUE(back && back->state);
  EXPECT_TRUE(back->state->is_null());

  // Each text breaks one check while passing the earlier ones, so the list also fixes their order:
  // object, kind present, known kind (matched case-sensitively and quoted with escapes in the
  // message), a non-negative integer version, publisher_identity, then as_of.
  const std::vector<std::pair<std::string, std::string>> refusals = {
      {"[]", "manifest is not a JSON object"},
      {R"({"publisher_identity": "x"})", "missing kind"},
      {R"({"kind": "Offer"})", "unknown kind \"Offer\""},
      {R"({"kind": "of\"fer\n"})", "unknown kind \"of\\\"fer\\n\""},
      {R"({"kind": "offer", "version": -1})", "missing version"},
      {R"({"kind": "offer", "version": 1e0})", "missing version"},
      {R"({"kind": "offer", "version": 1, "ceremony_id": "c"})", "missing publisher_identity"},
      {R"({"kind": "offer", "version": 1, "publisher_identity": "p", "ceremony_id": "c"})", "missing as_of"},
  };
  for (const auto& [text, reason] : refusals) {
    auto r = Manifest::from_json(Json::parse(text));
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().message(), "malformed qzpkg manifest data: " + reason) << text;
  }
  // These values are accepted rather than refused: the version 2^32 reads back as 1, the negative
  // event_count as 0 and the numeric head_row_hash as absent.
  auto big = Manifest::from_json(
      Json::parse(R"({"kind": "offer", "version": 4294967296, "publisher_identity": "p", "ceremony_id": "c",
                      "as_of": "t", "event_count": -5, "head_row_hash": 3})"));
  ASSERT_TRUE(big);
  EXPECT_EQ(big->version, 1u);
  EXPECT_EQ(big->event_count, 0u);
  EXPECT_FALSE(big->head_row_hash);
}

TEST(QzpkgManifest, VerificationFailuresInOrder) {
  const Manifest good = signed_vector();
  // Wraps raw multicodec bytes as a did:key text: the letter z followed by their base58 form.
  const auto did_with = [](std::vector<std::uint8_t> payload) {
    return "did:key:z" + qz_base::base58_encode(payload);
  };
  // Two prefix bytes, which the error text below names as the Ed25519 multicodec, followed by a
  // 32-byte key.
  std::vector<std::uint8_t> y2(34, 0);
  y2[0] = 0xED, y2[1] = 0x01, y2[2] = 2;  // y = 2 names no curve point
  // Prefix plus 31 key bytes, one short of an Ed25519 key.
  std::vector<std::uint8_t> short_key(33, 7);
  short_key[0] = 0xED, short_key[1] = 0x01;
  // The publisher's own key with one byte after it.
  std::vector<std::uint8_t> long_key = *qz_base::base58_decode(good.publisher_identity.substr(9));
  // substr(9) removed "did:key:z" before decoding, so the pushed byte makes the payload one byte
  // longer than prefix plus key.
  long_key.push_back(0);

  // S + L: the same point equation, a non-canonical scalar.
  auto sig = *qz_base::base64_decode(*good.manifest_signature_b64);
  static const std::uint8_t kL[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                                      0xa2, 0xde, 0xf9, 0xde, 0x14, 0, 0, 0, 0, 0, 0,
                                      0, 0, 0, 0, 0, 0, 0, 0, 0, 0x10};
  // Adds kL to S, bytes 32 to 63 of the signature, little-endian with carry; a carry out of the
  // last byte is dropped.
  unsigned carry = 0;
  for (int i = 0; i < 32; ++i) {
    const unsigned s = sig[32 + i] + kL[i] + carry;
    sig[32 + i] = static_cast<std::uint8_t>(s);
    carry = s >> 8;
  }
  const std::string s_plus_l = qz_base::base64_encode(sig);
  // S equal to L: the smallest scalar that is not canonical.
  std::copy(std::begin(kL), std::end(kL), sig.begin() + 32);
  const std::string s_is_l = qz_base::base64_encode(sig);

  // One verification case: a label for failure output, an edit applied to a copy of the good
  // manifest, and the exact error expected.
  struct Case {
    const char* label;
    std::function<void(Manifest&)> edit;
    std::string message;
  };
  // Listed in the order of the checks they reach: signature presence, DID method, base58, text
  // length, multicodec prefix, key length, point decoding, signature base64, signature length, the
  // equation; each edit breaks one step and passes those before it. The too-long text is 129
  // characters, one past the limit, and cutting the 88-character signature to 86 drops its two
  // padding characters, with the expected text taken from the decoder itself.
  const std::vector<Case> cases = {
      {"unsigned", [](Manifest& m) { m.manifest_signature_b64.reset(); },
       "malformed qzpkg manifest data: manifest is unsigned"},
      {"other method", [](Manifest& m) { m.publisher_identity = "did:web:x\"y"; },
       "malformed qzpkg manifest publisher_identity data: unsupported DID form: \"did:web:x\\\"y\""},
      {"base58", [](Manifest& m) { m.publisher_identity = "did:key:z6Mk0l"; },
       "malformed qzpkg manifest publisher_identity data: provided string contained invalid character '0' at byte 3"},
      {"too long", [](Manifest& m) { m.publisher_identity = "did:key:z" + std::string(120, '2'); },
       "malformed qzpkg manifest publisher_identity data: did:key text too long (more than 128 characters)"},
      {"bare prefix", [](Manifest& m) { m.publisher_identity = "did:key:z"; },
       "malformed qzpkg manifest publisher_identity data: manifest signing key must be Ed25519 (multicodec 0xed)"},
      {"short key", [&](Manifest& m) { m.publisher_identity = did_with(short_key); },
       "malformed qzpkg manifest publisher_identity data: DID pub bytes are not 32-byte Ed25519"},
      {"key and a byte", [&](Manifest& m) { m.publisher_identity = did_with(long_key); },
       "malformed qzpkg manifest publisher_identity data: DID pub bytes are not 32-byte Ed25519"},
      {"not a point", [&](Manifest& m) { m.publisher_identity = did_with(y2); },
       "malformed qzpkg manifest pubkey data: signature error: Cannot decompress Edwards point"},
      {"padding", [](Manifest& m) { m.manifest_signature_b64->resize(86); },
       "malformed qzpkg manifest signature data: " +
           qz_base::base64_decode(good.manifest_signature_b64->substr(0, 86)).error().message},
      {"length", [](Manifest& m) { m.manifest_signature_b64 = qz_base::base64_encode(std::vector<std::uint8_t>(63)); },
       "malformed qzpkg manifest signature data: expected 64-byte Ed25519 signature"},
      {"edited", [](Manifest& m) { m.event_count = 4; },
       "malformed qzpkg manifest signature data: verify failed: signature error: Verification equation was not "
       "satisfied"},
      {"S+L", [&](Manifest& m) { m.manifest_signature_b64 = s_plus_l; },
       "malformed qzpkg manifest signature data: verify failed: signature error: Cannot use scalar with high-bit "
       "set"},
      {"S=L", [&](Manifest& m) { m.manifest_signature_b64 = s_is_l; },
       "malformed qzpkg manifest signature data: verify failed: signature error: Cannot use scalar with high-bit "
       "set"},
  };
  for (const Case& c : cases) {
    // Each case edits a fresh copy of the signed manifest, so one edit never leaks into the next.
    Manifest m = good;
    c.edit(m);
    auto r = sign::verify_manifest(m);
    ASSERT_FALSE(r) << c.label;
    EXPECT_EQ(r.error().message(), c.message) << c.label;
  }
  // Unknown keys are neither kept nor signed: a re-read copy still verifies.
  Json doc = good.to_json();
  doc["extra"] = 1;
  EXPECT_TRUE(sign::verify_manifest(*Manifest::from_json(doc)));
}

// A publisher key of small order, or with a small-order part, is refused
// before any signature is looked at: with the identity point as key, the
// all-identity signature satisfies the verification equation for any
// content, so such a key would vouch for anything.
TEST(QzpkgManifest, WeakPublisherKeysAreRefusedBeforeTheSignature) {
  const char* const weak_keys[] = {
      // the eight points of small order
      "0100000000000000000000000000000000000000000000000000000000000000",
      "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
      "0000000000000000000000000000000000000000000000000000000000000000",
      "0000000000000000000000000000000000000000000000000000000000000080",
      "26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc05",
      "26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc85",
      "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a",
      "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac03fa",
      // the identity again, y written as p + 1
      "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
      // the public key of seed 01..01 plus a point of order 8
      "3bcfb78c4ad06f9b8d7e8c50e37e33dd40042a7805f5df945fbf33620745bc68",
  };
  std::array<std::uint8_t, 64> forged{};
  forged[0] = 1;  // R = the identity, S = 0
  Manifest m = vector_manifest();
  m.manifest_signature_b64 = qz_base::base64_encode(forged);
  // Each entry is the hex of a 32-byte encoded point; the loop puts the Ed25519 prefix before it
  // and makes it the publisher DID, leaving the forged signature in place.
  for (const char* hex : weak_keys) {
    std::vector<std::uint8_t> payload = {0xED, 0x01};
    const auto key = *qz_base::hex_decode(hex);
    payload.insert(payload.end(), key.begin(), key.end());
    m.publisher_identity = "did:key:z" + qz_base::base58_encode(payload);
    auto r = sign::verify_manifest(m);
    ASSERT_FALSE(r) << hex;
    EXPECT_EQ(r.error().message(),
              "malformed qzpkg manifest publisher_identity data: manifest signing key has small order or lies outside "
              "the prime-order subgroup")
        << hex;
  }
  // What the refusal stops: the forged signature does satisfy the plain
  // equation under the identity key.
  const auto identity = *qz_base::hex_decode(weak_keys[0]);
  // signing_bytes leave the signature out, so these are the bytes the forged signature claims to
  // cover.
  const auto bytes = *m.signing_bytes();
  // The plain ed25519::verify accepts the forgery, so the small-order refusal in verify_manifest
  // is what stops it.
  EXPECT_TRUE(qz_base::ed25519::verify(std::span<const std::uint8_t, 32>(identity.data(), 32), bytes, forged));
}

TEST(QzpkgZip, WriteReadAndWriterRefusals) {
  TempDir dir;
  const Manifest m = signed_vector();
  // The body includes an empty member and a name with a leading dot, both of which must survive
  // the round trip byte for byte.
  const BodyMembers body = {{"body/a.bin", {1, 2, 3}}, {"body/keys/x", {}}, {"body/.hidden", {9}}};
  // The parent directories do not exist yet; write_qzpkg creates them, which the refused write
  // below must not do.
  const std::string path = dir / "deep/er/p.qzpkg";
  ASSERT_TRUE(zip_write::write_qzpkg(path, m, body));
  auto read = zip_read::read_qzpkg(PackageSource::from_path(path));
  ASSERT_TRUE(read) << read.error().message();
  // Equal up to key order (the file holds sorted keys).
  EXPECT_EQ(*read->manifest.signing_bytes(), *m.signing_bytes());
  EXPECT_EQ(read->manifest.manifest_signature_b64, m.manifest_signature_b64);
  EXPECT_TRUE(sign::verify_manifest(read->manifest));
  EXPECT_EQ(read->body, body);
  const Bytes bytes = *zip_write::qzpkg_bytes(m, body);
  auto from_bytes = zip_read::read_qzpkg(PackageSource::from_bytes(bytes));
  ASSERT_TRUE(from_bytes);
  EXPECT_EQ(from_bytes->body, body);

  Manifest unsigned_m = m;
  unsigned_m.manifest_signature_b64.reset();
  auto u = zip_write::write_qzpkg(dir / "u/p.qzpkg", unsigned_m, {});
  ASSERT_FALSE(u);
  EXPECT_EQ(u.error().message(),
            "invalid configuration: write_qzpkg: manifest is unsigned. Call sign_manifest before writing.");
  // The unsigned manifest is refused before any directory is made, so the failed write leaves
  // nothing on disk.
  EXPECT_FALSE(std::filesystem::exists(dir / "u"));

  // Refused names: anything not under "body/" with a non-empty rest, empty, "." or ".."
  // components, a trailing slash, a backslash, and the manifest's own name.
  for (const char* name : {"body/", "body", "x/body/a", "body//a", "body/a/", "body/./a", "body/../a", "body/a\\b",
                           "manifest.json"}) {
    auto r = zip_write::validate_qzpkg_body_name(name);
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error().kind(), Error::Kind::Malformed) << name;
  }
  // ".." is refused only as a whole component, so "body/a..b" is allowed.
  for (const char* name : {"body/a.bin", "body/keys/x", "body/.hidden", "body/a..b"}) {
    EXPECT_TRUE(zip_write::validate_qzpkg_body_name(name)) << name;
  }

  auto missing = zip_read::read_qzpkg(PackageSource::from_path(dir / "nope.qzpkg"));
  ASSERT_FALSE(missing);
  // A missing source path is an I/O error of kind NotFound, not a malformed package.
  EXPECT_EQ(missing.error().message(), "I/O error: absorb: source path does not exist: " + dir / "nope.qzpkg");
  EXPECT_EQ(missing.error().get<Error::Io>()->error.kind, IoErrorKind::NotFound);
}

// Writes the low `width` bytes of v at offset `at`, least significant first, the byte order ZIP
// uses; the caller keeps at + width within the buffer.
void put_le(Bytes& b, std::size_t at, std::uint64_t v, int width) {
  for (int i = 0; i < width; ++i) b[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (8 * i));
}

// A two-member package whose end record claims `count` members; with
// `zip64` the claim is made by a ZIP64 end record (the classic one says
// 0xFFFF). The directory itself is untouched.
Bytes claiming(std::uint64_t count, bool zip64) {
  Bytes b = *zip_write::qzpkg_bytes(signed_vector(), {{"body/a", {1}}});
  // The classic end record is 22 bytes with no archive comment; this takes it to be the last 22
  // bytes.
  const std::size_t end = b.size() - 22;
  if (!zip64) {
    // Offsets 8 and 10 hold the entries on this disk and the total entries, both 16 bits wide; the
    // central directory itself still lists two.
    put_le(b, end + 8, count, 2);
    put_le(b, end + 10, count, 2);
    return b;
  }
  // 56 bytes of ZIP64 end record followed by the 20-byte ZIP64 locator.
  Bytes record(56 + 20, 0);
  put_le(record, 0, 0x06064b50, 4);
  // The record size counts the bytes after the signature and this field: 56 - 12 = 44.
  put_le(record, 4, 44, 8);
  // 45 is the made-by and needed-to-extract version code for ZIP64.
  put_le(record, 12, 45, 2);
  put_le(record, 14, 45, 2);
  // Entry counts on this disk and in total, now 64 bits wide, so counts beyond 0xFFFF fit.
  put_le(record, 24, count, 8);
  put_le(record, 32, count, 8);
  // Directory size and offset are copied from offsets 12 and 16 of the classic record; only their
  // low three bytes are taken, enough for a package this small.
  put_le(record, 40, b[end + 12] | (b[end + 13] << 8) | (b[end + 14] << 16), 8);
  put_le(record, 48, b[end + 16] | (b[end + 17] << 8) | (b[end + 18] << 16), 8);
  put_le(record, 56, 0x07064b50, 4);
  // The locator points at the ZIP64 record, which the insertion below places where the classic
  // record used to start.
  put_le(record, 56 + 8, end, 8);
  put_le(record, 56 + 16, 1, 4);
  // After insertion the classic record is again the last 22 bytes, so the offsets below address it
  // from the new end.
  b.insert(b.begin() + static_cast<std::ptrdiff_t>(end), record.begin(), record.end());
  // 0xFFFF in both count fields tells a reader to take the counts from the ZIP64 record.
  put_le(b, b.size() - 22 + 8, 0xFFFF, 2);
  put_le(b, b.size() - 22 + 10, 0xFFFF, 2);
  return b;
}

TEST(QzpkgZip, EndRecordCountIsRefusedBeforeTheDirectoryIsRead) {
  TempDir dir;
  // Builds the exact refusal text for a claimed count n against the 2000-entry limit.
  const auto over = [](std::uint64_t n) {
    return "malformed qzpkg zip data: `.qzpkg` has " + std::to_string(n) +
           " entries, exceeding the limit of 2000 (possible zip bomb / malformed archive)";
  };
  struct Case {
    std::uint64_t count;
    bool zip64;
  };
  // Twelve million records would cost the archive reader gigabytes: the
  // claim alone is refused, from bytes and from a file alike.
  for (const Case c : {Case{2001, false}, Case{65535, false}, Case{2001, true}, Case{12000000, true}}) {
    // In the classic case 65535 has no locator behind it, so it is taken as a real count and
    // refused under that number.
    const Bytes bytes = claiming(c.count, c.zip64);
    const std::string path = dir / ("claim" + std::to_string(c.count) + (c.zip64 ? "z" : "") + ".qzpkg");
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                static_cast<std::streamsize>(bytes.size()));
    // Both sources must give the identical message, naming the claimed count.
    for (const PackageSource& source : {PackageSource::from_bytes(bytes), PackageSource::from_path(path)}) {
      auto r = zip_read::read_qzpkg(source);
      ASSERT_FALSE(r) << c.count;
      EXPECT_EQ(r.error().message(), over(c.count)) << c.count << (c.zip64 ? " zip64" : "");
    }
  }
  // 2000 passes the count: what is wrong then is the reader's to say.
  auto at_limit = zip_read::read_qzpkg(PackageSource::from_bytes(claiming(2000, false)));
  ASSERT_FALSE(at_limit);
  // Only the absence of the count refusal is required; the wording of the reader's own error is
  // left open.
  EXPECT_EQ(at_limit.error().message().find("entries, exceeding"), std::string::npos) << at_limit.error().message();
  // The ZIP64 record is read only where a locator points at one.
  EXPECT_TRUE(zip_read::read_qzpkg(PackageSource::from_bytes(claiming(2, true))));

  // End records repeated in the archive comment, each naming the directory:
  // the archive reader would read and compare every one of them.
  Bytes repeated = claiming(2, false);
  const Bytes end_record(repeated.end() - 22, repeated.end());
  // The comment-length field, the last two bytes of the record, is set to 66, room for the three
  // 22-byte copies then appended as the comment.
  put_le(repeated, repeated.size() - 2, 3 * 22, 2);
  for (int i = 0; i < 3; ++i) repeated.insert(repeated.end(), end_record.begin(), end_record.end());
  auto r = zip_read::read_qzpkg(PackageSource::from_bytes(repeated));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "malformed qzpkg zip data: Zip archive inconsistent");

  // An end record forged inside a stored member, before the real one, that
  // names a directory before itself: the archive reader may take it, so its
  // claim is refused as well, not only the last record's.
  Bytes forged(22, 0);
  put_le(forged, 0, 0x06054b50, 4);
  // A fake classic end record: its signature, then 2001 in both count fields, the rest zero.
  put_le(forged, 8, 2001, 2);
  put_le(forged, 10, 2001, 2);
  auto inside = zip_write::qzpkg_bytes(signed_vector(), {{"body/a", forged}});
  ASSERT_TRUE(inside) << inside.error().message();
  auto refused = zip_read::read_qzpkg(PackageSource::from_bytes(*inside));
  ASSERT_FALSE(refused);
  // The refusal names 2001, the embedded record's claim, while the real end record claims two.
  EXPECT_EQ(refused.error().message(), over(2001));
}

}  // namespace
}  // namespace qz_core::qzpkg
