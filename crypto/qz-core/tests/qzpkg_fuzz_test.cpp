// Mutated packages, manifests and inner body archives: every input ends in
// a value or an engine error, never a crash (run under ASan/UBSan in CI).
#include <gtest/gtest.h>

#include <chrono>
#include <random>

#include "qz_base/codec.hpp"
#include "qz_core/body_encryption.hpp"
#include "qz_core/qzpkg/manifest.hpp"
#include "qz_core/qzpkg/zip.hpp"
#include "qz_core/signing.hpp"
#include "qzpkg/zip_archive.hpp"

namespace qz_core::qzpkg {
namespace {

// A small archive written by Python's zipfile: a deflated manifest, a
// deflated and a stored body member.
constexpr const char* kDeflatedHex =
    "504b030414000000080000002100b8fbec9d9f000000090100000d0000006d616e69666573742e6a736f6eb58ccb0e823014447fc574ed"
    "8680c490b0c0a8b0d0056a50570dd05bbd625becc3048cff2efd0867776626e7433a948c2433a238074de633f2066d50c9a90b26ea5df3"
    "4473074d9181b468077f66c8920e86648cf71d9e56633008077d5646c5a6b81eb741b17cb97c91efaaaa3c84ecc12ea1582b75eebdbf05"
    "0d42c961127a55ebbbda50c53d594fa296c8c1586af0266beb34d0268efc9cfd25694abe3f504b0304140000000800214f8e5de3513d8d"
    "0a0000001700000006000000626f64792f61cb48cdc9c957c8402701504b0304140000000000214f8e5d67ba8eeb030000000300000008"
    "000000626f64792f622f6378797a504b0102140314000000080000002100b8fbec9d9f000000090100000d000000000000000000000080"
    "01000000006d616e69666573742e6a736f6e504b01021403140000000800214f8e5de3513d8d0a00000017000000060000000000000000"
    "0000008001ca000000626f64792f61504b01021403140000000000214f8e5d67ba8eeb0300000003000000080000000000000000000000"
    "8001f8000000626f64792f622f63504b05060000000003000300a5000000210100000000";

// Writes v little-endian into `width` bytes starting at `at` and drops bytes past the end, so
// edits near a truncated tail stay in range. For example, v = 0x1234 with width 2 gives 34 12, and
// 0xFFFFFFFF in a 2-byte field gives FF FF.
void put_le(Bytes& b, std::size_t at, std::uint64_t v, int width) {
  for (int i = 0; i < width && at + i < b.size(); ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// Offsets of every central-directory record and of the end record.
std::vector<std::size_t> find_all(const Bytes& b, std::uint32_t signature) {
  std::vector<std::size_t> out;
  // Byte-by-byte scan for the signature's little-endian bytes. Matches inside member data and
  // overlapping positions are returned too.
  for (std::size_t i = 0; i + 4 <= b.size(); ++i) {
    if (b[i] == (signature & 0xFF) && b[i + 1] == ((signature >> 8) & 0xFF) && b[i + 2] == ((signature >> 16) & 0xFF) &&
        b[i + 3] == (signature >> 24)) {
      out.push_back(i);
    }
  }
  return out;
}

// Applies one to three random edits to a copy and stops early once truncation empties it. All
// choices come from rng, so the fixed seed makes runs repeat exactly.
Bytes mutate(Bytes b, std::mt19937& rng) {
  static const std::uint64_t kBoundaries[] = {0,          1,          0xFFFF,     0xFFFFFFFF, 2097152,
                                              2097153,    134217728,  134217729,  536870912,  2000,
                                              2001,       200,        201,        0x7FFFFFFF, 0x80000000};
  const int edits = 1 + static_cast<int>(rng() % 3);
  for (int e = 0; e < edits && !b.empty(); ++e) {
    switch (rng() % 5) {
      case 0:  // bit flips
        for (int i = 0; i < 4; ++i) b[rng() % b.size()] ^= static_cast<std::uint8_t>(1u << (rng() % 8));
        break;
      case 1:  // truncation
        // Always drops at least one byte; a 1-byte input becomes empty, which ends the loop.
        b.resize(rng() % b.size());
        break;
      case 2: {  // a header field of a central record at a boundary value
        const auto records = find_all(b, 0x02014b50);
        // An earlier edit may have cut away every record, and this edit then does nothing.
        if (records.empty()) break;
        const std::size_t r = records[rng() % records.size()];
        // Each pair is an offset inside the record and a field width in bytes.
        static const std::pair<int, int> kFields[] = {{10, 2}, {16, 4}, {20, 4}, {24, 4}, {28, 2}, {30, 2}, {42, 4}, {8, 2}};
        const auto [off, width] = kFields[rng() % std::size(kFields)];
        put_le(b, r + off, kBoundaries[rng() % std::size(kBoundaries)], width);
        break;
      }
      case 3: {  // the end record's counts and offsets
        const auto ends = find_all(b, 0x06054b50);
        if (ends.empty()) break;
        static const std::pair<int, int> kFields[] = {{8, 2}, {10, 2}, {12, 4}, {16, 4}, {20, 2}};
        const auto [off, width] = kFields[rng() % std::size(kFields)];
        // Only the last match is edited.
        put_le(b, ends.back() + off, kBoundaries[rng() % std::size(kBoundaries)], width);
        break;
      }
      default: {  // a local header's sizes
        const auto locals = find_all(b, 0x04034b50);
        if (locals.empty()) break;
        static const int kOffs[] = {8, 14, 18, 22, 26, 28};
        const int off = kOffs[rng() % std::size(kOffs)];
        // Offsets 26 and 28 get 2-byte writes; the others get 4-byte writes.
        put_le(b, locals[rng() % locals.size()] + off, kBoundaries[rng() % std::size(kBoundaries)], off >= 26 ? 2 : 4);
      }
    }
  }
  return b;
}

TEST(QzpkgFuzz, MutatedPackagesManifestsAndBodyArchives) {
  std::array<std::uint8_t, 32> seed{};
  seed.fill(5);
  const DeviceKey key = *DeviceKey::from_private_bytes(seed);
  Manifest m;
  m.kind = ManifestKind::AdminLogSnapshot;
  m.publisher_identity = key.did();
  m.ceremony_id = "c";
  m.as_of = "t";
  m.clock[key.did()] = {{"qz.vault.linked", 2}};
  // Nested objects and a list mixing integer, float and null give the signed manifest varied JSON
  // to mutate.
  m.state = Json::parse(R"({"body_encryption": {"frame": "x"}, "l": [1, 2.5, null]})");
  ASSERT_TRUE(sign::sign_manifest(m, key));
  const BodyMembers body = {{"body/admin.ndjson", Bytes(300, 'a')}, {"body/k/x", {1, 2, 3}}};
  // Mutation alternates between a package written by this library and the hex archive.
  const std::vector<Bytes> packages = {*zip_write::qzpkg_bytes(m, body), *qz_base::hex_decode(kDeflatedHex)};
  // A stored inner archive as body encryption writes it.
  Manifest inner_m = m;
  BodyMembers inner_body = body;
  // Uses a default-constructed body key and no recipients; the body members are replaced by
  // body/encrypted.bin.
  ASSERT_TRUE(body_encryption::encrypt_export_body(inner_m, inner_body, qz_base::SecretArray<32>(), {}));
  const Bytes blob = inner_body.at("body/encrypted.bin");
  auto inner = body_encryption::decrypt_body_blob(blob, qz_base::SecretArray<32>().span());
  ASSERT_TRUE(inner);
  const std::string manifest_text = *zip_write::manifest_text(m);
  std::vector<detail::StoredMember> stored;
  for (const auto& [name, content] : *inner) stored.push_back({name, content});
  // Rebuilds the decrypted members as a stored zip. The next check proves it unpacks back to the
  // original body, so mutations start from a valid archive.
  const Bytes inner_zip = *detail::build_stored_zip(stored, "body plaintext zip");
  ASSERT_EQ(*body_encryption::unpack_body_plaintext_zip(inner_zip), body);

  std::mt19937 rng(19);
  // Bounded by both 20000 iterations and 3 seconds so slow builds still finish.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  int accepted = 0;
  for (int iter = 0; iter < 20000 && std::chrono::steady_clock::now() < deadline; ++iter) {
    const Bytes pkg = mutate(packages[rng() % packages.size()], rng);
    auto r = zip_read::read_qzpkg(PackageSource::from_bytes(pkg));
    if (r) {
      ++accepted;
      (void)sign::verify_manifest(r->manifest);
      (void)zip_write::manifest_text(r->manifest);
    } else {
      // A rejection must carry a nonempty message.
      EXPECT_FALSE(r.error().message().empty());
    }

    // The manifest text: mutated JSON through the parser and the verifier.
    std::string text = manifest_text;
    for (int e = 0, n = 1 + static_cast<int>(rng() % 3); e < n; ++e) {
      // text is never empty here, because an empty result is refilled below; otherwise the modulo
      // would divide by zero.
      const std::size_t pos = rng() % text.size();
      switch (rng() % 3) {
        // The literal has 14 visible characters, so index 14 picks its terminating NUL and
        // embedded zero bytes get tried too.
        case 0: text[pos] = "{}[]\":,0-9 en\\"[rng() % 15]; break;
        case 1: text.erase(pos, 1 + rng() % 8); break;
        // Inserts a copy of up to 19 characters from a random position, duplicating fragments of
        // the manifest.
        default: text.insert(pos, text.substr(rng() % text.size(), rng() % 20));
      }
      if (text.empty()) text = "{";
    }
    if (auto doc = parse_json(text)) {
      if (auto parsed = Manifest::from_json(*doc)) {
        (void)sign::verify_manifest(*parsed);
        (void)parsed->signing_bytes();
      }
    }

    // The inner archive (before decryption the tag protects it; here it is
    // read as an attacker with the body key could shape it).
    (void)body_encryption::unpack_body_plaintext_zip(mutate(inner_zip, rng));
  }
  // At least one mutated package must still read, so the edits also reach code past the first
  // rejection.
  EXPECT_GT(accepted, 0);
}

}  // namespace
}  // namespace qz_core::qzpkg
