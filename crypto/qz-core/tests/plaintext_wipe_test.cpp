// The plaintext of an encrypted body is wiped before it is freed, on the
// exporting and on the absorbing side, also when opening fails half-way.
// The test binary puts its own OPENSSL_cleanse (what secure_wipe calls) in
// front of the library's (a definition in the executable wins); it passes
// every call on and, while a WipeTrace is alive, keeps a copy of what each
// call is about to overwrite.
#include <dlfcn.h>

#include <gtest/gtest.h>

#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

#include "qz_base/codec.hpp"
#include "qz_base/crypto.hpp"
#include "qz_core/body_encryption.hpp"
#include "qz_core/recipient_seal.hpp"
#include "qz_core/signing.hpp"
#include "qzpkg/zip_archive.hpp"

namespace {

// Shared capture state. `on` gates capture, and `wiped` keeps a copy of each buffer as it was just
// before being overwritten. mu serializes the hook against WipeTrace.
struct WipeLog {
  std::mutex mu;
  bool on = false;
  std::vector<std::string> wiped;
};

// Built on first use, so the hook can reach it no matter when the first cleanse call happens.
WipeLog& wipe_log() {
  static WipeLog log;
  return log;
}

}  // namespace

extern "C" void OPENSSL_cleanse(void* ptr, std::size_t len) {
  // Resolved once. RTLD_NEXT finds the next definition after this executable, so each call still
  // reaches the library's real wipe.
  static const auto real = reinterpret_cast<void (*)(void*, std::size_t)>(::dlsym(RTLD_NEXT, "OPENSSL_cleanse"));
  {
    WipeLog& log = wipe_log();
    std::lock_guard<std::mutex> l(log.mu);
    // The copy must be taken before real() at the end runs, because afterwards the buffer no
    // longer holds the text.
    if (log.on) log.wiped.emplace_back(static_cast<const char*>(ptr), len);
  }
  real(ptr, len);
}

namespace qz_core {
namespace {

using qzpkg::BodyMembers;

// Capture window. Construction drops earlier captures and starts recording, and stop ends
// recording and hands back what was caught. The destructor calls stop, so an ASSERT that returns
// early still switches capture off.
class WipeTrace {
 public:
  WipeTrace() {
    std::lock_guard<std::mutex> l(wipe_log().mu);
    wipe_log().wiped.clear();
    wipe_log().on = true;
  }
  ~WipeTrace() { stop(); }
  std::vector<std::string> stop() {
    std::lock_guard<std::mutex> l(wipe_log().mu);
    wipe_log().on = false;
    // The moved-from vector is cleared by the next constructor, so a second stop from the
    // destructor returns nothing of use.
    return std::move(wipe_log().wiped);
  }
};

// True only when one wipe covered exactly `text`; a larger buffer that merely contains it does not
// count.
bool wiped_exactly(const std::vector<std::string>& wiped, const std::string& text) {
  for (const std::string& w : wiped) {
    if (w == text) return true;
  }
  return false;
}

// A wipe of a zip archive (local header first) that held `text`.
bool wiped_archive_with(const std::vector<std::string>& wiped, const std::string& text) {
  for (const std::string& w : wiped) {
    // A buffer beginning with the zip local-header signature that contains the plaintext anywhere
    // inside.
    if (w.starts_with("PK\x03\x04") && w.find(text) != std::string::npos) return true;
  }
  return false;
}

Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

DeviceKey key_of(std::uint8_t fill) {
  std::array<std::uint8_t, 32> seed{};
  seed.fill(fill);
  return *DeviceKey::from_private_bytes(seed);
}

// 23 + 300 = 323 bytes, so the framed length below uses two low bytes: 323 >> 8 = 1 and 323 & 0xFF
// = 67.
const std::string kSecret = "plaintext kit material " + std::string(300, 'k');

TEST(PlaintextWipe, SealedBodyOnExportAndOnOpening) {
  const DeviceKey a = key_of(0xA);
  qzpkg::Manifest m;
  m.kind = qzpkg::ManifestKind::KitBundle;
  m.publisher_identity = key_of(1).did();
  m.ceremony_id = "c1";
  m.as_of = "2026-03-04T05:06:07.890+00:00";
  BodyMembers body = {{"body/g.ryx.mykit", bytes_of(kSecret)}, {"body/other", bytes_of("x")}};
  {
    WipeTrace trace;
    // Seals for recipient a with no body key given. Both the single member and the archive packed
    // from it are expected to be wiped.
    ASSERT_TRUE(body_encryption::encrypt_export_body(m, body, std::nullopt, {a.did()}));
    const auto wiped = trace.stop();
    EXPECT_TRUE(wiped_exactly(wiped, kSecret)) << "plaintext member left unwiped on export";
    EXPECT_TRUE(wiped_archive_with(wiped, kSecret)) << "plaintext archive left unwiped on export";
  }
  ASSERT_TRUE(qzpkg::sign::sign_manifest(m, key_of(1)));
  {
    WipeTrace trace;
    {
      // The inner scope releases the opened body before stop, so its wipe on release is captured.
      auto opened = recipient_seal::maybe_unseal_recipient_body(m, body, a.did(), a.seed());
      // Outer failure carries an error; an empty inner optional means the body was not sealed.
      ASSERT_TRUE(opened && opened->has_value()) << (opened ? "not sealed" : opened.error().message());
      EXPECT_EQ((**opened).at("body/g.ryx.mykit"), bytes_of(kSecret));
    }
    const auto wiped = trace.stop();
    EXPECT_TRUE(wiped_archive_with(wiped, kSecret)) << "decrypted archive left unwiped";
    EXPECT_TRUE(wiped_exactly(wiped, kSecret)) << "opened member left unwiped when released";
  }
}

TEST(PlaintextWipe, BodiesThatFailHalfWayAndLegacyForms) {
  std::array<std::uint8_t, 32> bek{};
  bek.fill(0x31);
  const std::array<std::uint8_t, 12> nonce{};
  // A plaintext archive whose second member is refused after the first was read.
  const Bytes first = bytes_of(kSecret);
  // The second name is refused during reading, so decryption fails after body/a's plaintext has
  // already been extracted.
  const qzpkg::detail::StoredMember members[] = {{"body/a", first}, {"body/../b", {}}};
  const Bytes archive = *qzpkg::detail::build_stored_zip(members, "test");
  // Blob layout: the 12-byte nonce, then the AES-256-GCM output, sealed with empty AAD.
  Bytes blob(nonce.begin(), nonce.end());
  const auto sealed = *qz_base::aes256_gcm_seal(bek, nonce, {}, archive);
  blob.insert(blob.end(), sealed.begin(), sealed.end());

  const std::string aad = "qz-vault-body-v1";
  // Legacy bodies are sealed with the same key and nonce but with aad as the associated data.
  const auto legacy = [&](std::string_view plain) {
    const auto c = *qz_base::aes256_gcm_seal(bek, nonce, bytes_of(aad), bytes_of(plain));
    return body_encryption::decrypt_legacy_vault_body_blob(c, bek, "AAAAAAAAAAAAAAAA");
  };
  // Four-byte big-endian fields: 1, then 6 (the length of "body/a"), then the name, then kSecret's
  // length (0, 0, 1, 67) and kSecret itself.
  std::string framed = {0, 0, 0, 1, 0, 0, 0, 6};
  framed += "body/a";
  framed += {0, 0, static_cast<char>(kSecret.size() >> 8), static_cast<char>(kSecret.size() & 0xFF)};
  framed += kSecret;
  const std::string b64 = qz_base::base64_encode(bytes_of(kSecret));
  // Besides the decoded text, both the base64 string and the whole JSON document must be wiped.
  const std::string dashboard = R"({"files": {"a": ")" + b64 + R"("}})";

  struct Case {
    const char* label;
    std::function<void()> run;
    std::vector<std::string> must_be_wiped;
  };
  const std::vector<Case> cases = {
      {"refused half-way", [&] { EXPECT_FALSE(body_encryption::decrypt_body_blob(blob, bek)); }, {kSecret}},
      {"framed", [&] { EXPECT_TRUE(legacy(framed)); }, {kSecret, framed}},
      {"dashboard", [&] { EXPECT_TRUE(legacy(dashboard)); }, {kSecret, b64, dashboard}},
  };
  for (const Case& c : cases) {
    // Each case gets its own trace, so captures from one case never count for another.
    WipeTrace trace;
    c.run();
    const auto wiped = trace.stop();
    for (const std::string& text : c.must_be_wiped) {
      EXPECT_TRUE(wiped_exactly(wiped, text)) << c.label << ": " << text.substr(0, 40);
    }
  }
}

}  // namespace
}  // namespace qz_core
