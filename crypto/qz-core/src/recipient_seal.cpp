/*
 * Seals a package's 32-byte body key to Ed25519 did:key recipients and opens it again. For each
 * distinct recipient, build_recipient_wraps converts the DID's key to X25519, agrees a secret with
 * a fresh ephemeral key, derives a wrap key with HKDF-SHA-256 and seals the body key with
 * AES-256-GCM over the manifest's associated data. To open, unwrap_body_key picks the wraps
 * addressed to this runtime's DID, turns its Ed25519 seed into the matching X25519 secret and
 * tries each wrap. maybe_unseal_recipient_body then checks the encrypted member and decrypts the
 * body with the recovered key.
 */
#include "qz_core/recipient_seal.hpp"

#include <sodium.h>

#include "qz_base/codec.hpp"
#include "qz_base/ed25519.hpp"
#include "qz_base/ossl.hpp"
#include "qz_base/panic.hpp"
#include "qz_core/body_encryption.hpp"
#include "qz_core/canonical.hpp"
#include "qz_core/signing.hpp"
#include "recipient_seal_internal.hpp"
#include "signing_internal.hpp"

namespace qz_core::recipient_seal {
namespace {

using qz_base::ed25519::kDidKeyPrefix;
using qz_base::ed25519::kMulticodec;
// The HKDF info text; changing it changes every wrap key, so wraps made under another text would
// not open.
constexpr std::string_view kHkdfInfo = "qz-kit-seal-v1";
constexpr const char* kWhatWrap = "recipient wrap";
constexpr const char* kWhatSealed = "recipient-sealed qzpkg body";
// Only this fixed text goes into cipher errors, never detail from the AEAD call.
constexpr const char* kAeadError = "aead::Error";

void ensure_sodium() {
  // The static runs sodium_init once, on the first call; a failure panics on that call and on
  // every later one.
  static const bool ok = sodium_init() >= 0;
  if (!ok) qz_base::panic("libsodium initialisation failed");
}

std::span<const std::uint8_t> text_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// The wrap key: HKDF-SHA-256 over the shared secret, salted with the
// ephemeral and the recipient's X25519 public keys.
qz_base::SecretArray<32> wrap_key(std::span<const std::uint8_t, 32> shared, std::span<const std::uint8_t, 32> eph_pub,
                                  std::span<const std::uint8_t, 32> recipient_pub) {
  // Salt layout: bytes 0-31 are the ephemeral public key and bytes 32-63 the recipient's, so both
  // public keys of the exchange are bound into the wrap key; sealer and opener must fill them in
  // this same order.
  std::array<std::uint8_t, 64> salt{};
  std::copy(eph_pub.begin(), eph_pub.end(), salt.begin());
  std::copy(recipient_pub.begin(), recipient_pub.end(), salt.begin() + 32);
  qz_base::SecretArray<32> key;
  qz_base::hkdf_sha256(shared, salt, text_bytes(kHkdfInfo), key.span());
  return key;
}

Error wrap_error(std::string reason) { return Error::malformed(kWhatWrap, std::move(reason)); }

// One wrap of this runtime to the body key, or the reason it fails.
[[nodiscard]] Result<qz_base::SecretArray<32>> open_wrap(const Json& wrap, ByteView aad, const qz_base::SecretArray<32>& x_secret,
                                           std::span<const std::uint8_t, 32> x_pub) {
  // Fields are checked in order (frame, ephemeral key, nonce, wrapped key) and the first problem
  // is returned; recipient_identity is not read here, since select_recipient_wraps has already
  // matched it.
  const auto frame = wrap.find("frame");
  if (frame == wrap.end() || !frame->is_string()) return std::unexpected(wrap_error("frame missing or not a string"));
  if (frame->get_ref<const std::string&>() != kWrapFrame) {
    return std::unexpected(wrap_error("unsupported frame " + qz_core::quoted(frame->get_ref<const std::string&>())));
  }
  auto eph = wrap_field_b64(wrap, "ephemeral_x25519_pub_b64");
  if (!eph) return std::unexpected(std::move(eph.error()));
  if (eph->size() != 32) {
    return std::unexpected(wrap_error("ephemeral_x25519_pub_b64 is " + std::to_string(eph->size()) + " bytes; expected 32"));
  }
  auto nonce = wrap_field_b64(wrap, "wrap_nonce_b64");
  if (!nonce) return std::unexpected(std::move(nonce.error()));
  if (nonce->size() != 12) {
    return std::unexpected(wrap_error("wrap_nonce_b64 is " + std::to_string(nonce->size()) + " bytes; expected 12"));
  }
  auto sealed = wrap_field_b64(wrap, "wrapped_bek_b64");
  if (!sealed) return std::unexpected(std::move(sealed.error()));

  qz_base::SecretArray<32> shared;
  // libsodium refuses a result of all zeros, which a low-order key gives.
  if (crypto_scalarmult(shared.data(), x_secret.data(), eph->data()) != 0) {
    return std::unexpected(wrap_error("ephemeral_x25519_pub_b64 is a low-order point"));
  }
  // The runtime's own X25519 public key fills the recipient slot of the salt, so it must equal the
  // key the sealer converted from the DID, which holds when the seed belongs to that DID.
  const qz_base::SecretArray<32> key =
      wrap_key(shared.span(), std::span<const std::uint8_t, 32>(eph->data(), 32), x_pub);
  auto bek = qz_base::aes256_gcm_open(key.span(), std::span<const std::uint8_t, 12>(nonce->data(), 12), aad, *sealed);
  // A wrong key, altered ciphertext or changed manifest data all fail here the same way.
  if (!bek) return std::unexpected(Error::cipher(std::string("recipient unwrap AES-GCM failed: ") + kAeadError));
  // The plaintext is copied into SecretBytes and the returned buffer wiped, so afterwards only the
  // secret type holds the key.
  const qz_base::SecretBytes opened(*bek);
  qz_base::secure_wipe(bek->data(), bek->size());
  // A wrap that seals anything other than 32 bytes passes authentication but is still refused.
  if (opened.size() != 32) {
    return std::unexpected(wrap_error("unwrapped BEK is " + std::to_string(opened.size()) + " bytes; expected 32"));
  }
  return qz_base::SecretArray<32>(std::span<const std::uint8_t, 32>(opened.data(), 32));
}

}  // namespace

Result<std::array<std::uint8_t, 32>> did_key_to_ed25519_pub(std::string_view did) {
  if (!did.starts_with(kDidKeyPrefix)) {
    return std::unexpected(
        Error::invalid_config("recipient sealing requires a did:key:z Ed25519 recipient DID; got " + qz_core::quoted(did)));
  }
  // Base58 decoding is quadratic: bound the text first.
  if (signing_detail::char_count(did) > signing::kMaxDidKeyChars) {
    return std::unexpected(Error::invalid_config("recipient DID " + qz_core::quoted(did) +
                                                 " is not valid base58btc: did:key text too long (more than " +
                                                 std::to_string(signing::kMaxDidKeyChars) + " characters)"));
  }
  auto payload = qz_base::base58_decode(did.substr(kDidKeyPrefix.size()));
  if (!payload) {
    return std::unexpected(Error::invalid_config("recipient DID " + qz_core::quoted(did) +
                                                 " is not valid base58btc: " + payload.error().message()));
  }
  const qz_base::ByteVec& p = *payload;
  // At least two bytes are needed before the multicodec bytes p[0] and p[1] can be compared.
  if (p.size() <= 1) return std::unexpected(Error::invalid_config("recipient DID " + qz_core::quoted(did) + " payload is too short"));
  if (p[0] != kMulticodec[0] || p[1] != kMulticodec[1]) {
    return std::unexpected(Error::invalid_config(
        "recipient sealing requires an Ed25519 did:key recipient; got multicodec prefix [" + std::to_string(p[0]) +
        ", " + std::to_string(p[1]) + "] for " + qz_core::quoted(did)));
  }
  // Two multicodec bytes plus a 32-byte key make 34; a 35-byte payload, for example, is reported
  // as carrying a 33-byte key.
  if (p.size() != 34) {
    return std::unexpected(Error::invalid_config("recipient DID " + qz_core::quoted(did) + " carries a " +
                                                 std::to_string(p.size() - 2) +
                                                 "-byte Ed25519 public key; expected 32 bytes"));
  }
  std::array<std::uint8_t, 32> key{};
  std::copy(p.begin() + 2, p.end(), key.begin());
  return key;
}

Result<std::vector<std::string>> normalize_recipient_dids(const std::vector<std::string>& dids) {
  if (dids.empty()) return std::unexpected(Error::invalid_config("recipient sealing requires at least one recipient DID"));
  std::vector<std::string> out;
  for (const std::string& did : dids) {
    if (auto r = did_key_to_ed25519_pub(did); !r) return std::unexpected(std::move(r.error()));
    // Duplicates are dropped by exact text, keeping the first occurrence's position; each entry
    // scans the kept list, so n DIDs cost up to n*(n-1)/2 comparisons.
    if (std::find(out.begin(), out.end(), did) == out.end()) out.push_back(did);
  }
  return out;
}

Result<Bytes> manifest_aad_for_wrap(const qzpkg::Manifest& manifest) {
  Json doc = manifest.to_json();
  // Removing the signature and both wrap fields makes these bytes the same whether or not those
  // fields are present, so a manifest can be wrapped before they are filled in and opened after;
  // any change to the rest of the manifest makes every wrap fail to open.
  doc.erase("manifest_signature_b64");
  const auto state = doc.find("state");
  // A missing or non-object state or body_encryption is left as it is rather than refused.
  if (state != doc.end() && state->is_object()) {
    const auto be = state->find("body_encryption");
    if (be != state->end() && be->is_object()) {
      be->erase("recipient_wrap");
      be->erase("recipient_wraps");
    }
  }
  // Canonical encoding fixes key order and spacing, so equal documents give equal associated data.
  return canonical::canonical_bytes(doc);
}

namespace detail {

Result<std::vector<Json>> build_recipient_wraps(qz_base::Key256 bek, const std::vector<std::string>& recipients,
                                                const qzpkg::Manifest& manifest, const RandomFill& random) {
  ensure_sodium();
  // Validation and deduplication come first, so one bad DID fails the whole call before any
  // randomness is drawn.
  auto list = normalize_recipient_dids(recipients);
  if (!list) return std::unexpected(std::move(list.error()));
  auto aad = manifest_aad_for_wrap(manifest);
  if (!aad) return std::unexpected(std::move(aad.error()));

  std::vector<Json> wraps;
  for (const std::string& did : *list) {
    // Dereferenced unchecked: normalize_recipient_dids has already decoded every DID in the list.
    const std::array<std::uint8_t, 32> ed_pub = *did_key_to_ed25519_pub(did);
    std::array<std::uint8_t, 32> x_pub{};
    // libsodium also refuses keys of small order or outside the prime-order
    // subgroup: no honest device key is either.
    if (crypto_sign_ed25519_pk_to_curve25519(x_pub.data(), ed_pub.data()) != 0) {
      return std::unexpected(
          Error::invalid_config("recipient DID Ed25519 public key could not be converted to X25519"));
    }
    // A fresh ephemeral key and nonce for each recipient, both drawn from `random`; the public
    // overload passes qz_base::random_bytes.
    qz_base::SecretArray<32> eph_secret;
    random(eph_secret.span());
    std::array<std::uint8_t, 32> eph_pub{};
    if (crypto_scalarmult_base(eph_pub.data(), eph_secret.data()) != 0) qz_base::panic("X25519 base multiple failed");
    qz_base::SecretArray<32> shared;
    if (crypto_scalarmult(shared.data(), eph_secret.data(), x_pub.data()) != 0) {
      return std::unexpected(
          Error::invalid_config("recipient DID Ed25519 public key could not be converted to X25519"));
    }
    // Same salt order as open_wrap: the ephemeral key first, then the recipient's converted key.
    const qz_base::SecretArray<32> key = wrap_key(shared.span(), eph_pub, x_pub);
    std::array<std::uint8_t, 12> nonce{};
    random(nonce);
    auto sealed = qz_base::aes256_gcm_seal(key.span(), nonce, *aad, bek);
    if (!sealed) return std::unexpected(Error::cipher(std::string("recipient wrap AES-GCM failed: ") + kAeadError));

    // recipient_identity is the DID text as it stands after deduplication, which
    // select_recipient_wraps compares exactly.
    Json wrap = Json::object();
    wrap["frame"] = std::string(kWrapFrame);
    wrap["recipient_identity"] = did;
    wrap["ephemeral_x25519_pub_b64"] = qz_base::base64_encode(eph_pub);
    wrap["wrap_nonce_b64"] = qz_base::base64_encode(nonce);
    wrap["wrapped_bek_b64"] = qz_base::base64_encode(*sealed);
    wraps.push_back(std::move(wrap));
  }
  // Wraps come back in the deduplicated list's order, one per distinct DID, all sharing one
  // associated data.
  return wraps;
}

}  // namespace detail

Result<std::vector<Json>> build_recipient_wraps(qz_base::Key256 bek, const std::vector<std::string>& recipients,
                                                const qzpkg::Manifest& manifest) {
  return detail::build_recipient_wraps(bek, recipients, manifest,
                                       [](std::span<std::uint8_t> out) { qz_base::random_bytes(out); });
}

WrapSelection select_recipient_wraps(const Json& body_encryption, std::string_view did) {
  WrapSelection sel;
  // Every object wrap marks the selection as seen and lists its identity, or null when absent, for
  // the refusal message, whether or not it matches.
  const auto visit = [&](const Json& wrap) {
    sel.seen = true;
    const auto id = wrap.find("recipient_identity");
    const Json identity = id == wrap.end() ? Json(nullptr) : *id;
    // The identity text is compared byte for byte with `did`; a non-string identity never matches.
    if (identity.is_string() && identity.get_ref<const std::string&>() == did) sel.mine.push_back(wrap);
    sel.all_recipients.push_back(identity);
  };
  if (!body_encryption.is_object()) return sel;
  const auto wraps = body_encryption.find("recipient_wraps");
  // When recipient_wraps is an array, recipient_wrap is not consulted even if present; non-object
  // elements are skipped without error.
  if (wraps != body_encryption.end() && wraps->is_array()) {
    for (const Json& w : *wraps) {
      if (w.is_object()) visit(w);
    }
    return sel;
  }
  const auto single = body_encryption.find("recipient_wrap");
  if (single != body_encryption.end() && single->is_object()) visit(*single);
  return sel;
}

Result<Bytes> wrap_field_b64(const Json& wrap, std::string_view member) {
  const auto v = wrap.find(member);
  if (v == wrap.end() || !v->is_string()) {
    return std::unexpected(wrap_error(std::string(member) + " missing or not a string"));
  }
  auto decoded = qz_base::base64_decode(v->get_ref<const std::string&>());
  if (!decoded) {
    return std::unexpected(wrap_error(std::string(member) + " is not valid base64: " + decoded.error().message));
  }
  return std::move(*decoded);
}

qz_base::SecretArray<32> ed25519_seed_to_x25519_secret(std::span<const std::uint8_t, 32> seed) {
  // The first 32 bytes of SHA-512 of the seed are the scalar Ed25519 derives from it, so clamping
  // them gives the X25519 secret whose public key is the DID's Ed25519 key converted to X25519.
  qz_base::Digest64 h = qz_base::sha512(seed);
  qz_base::SecretArray<32> secret(std::span<const std::uint8_t, 32>(h.data(), 32));
  // The full digest is wiped once its first half has been copied into the secret type.
  qz_base::secure_wipe(h.data(), h.size());
  // X25519 clamping: clears the three low bits, clears bit 255 and sets bit 254; a last byte of
  // 0xFF, for example, becomes 0x7F.
  secret[0] &= 0xF8;
  secret[31] &= 0x3F;
  secret[31] |= 0x40;
  return secret;
}

Result<std::optional<qz_base::SecretArray<32>>> unwrap_body_key(const qzpkg::Manifest& manifest, std::string_view did,
                                                                 std::span<const std::uint8_t, 32> seed) {
  ensure_sodium();
  // No error for a manifest without state or body_encryption: nullopt tells the caller the body is
  // not recipient-sealed.
  if (!manifest.state || !manifest.state->is_object()) return std::nullopt;
  const auto be_it = manifest.state->find("body_encryption");
  if (be_it == manifest.state->end() || !be_it->is_object()) return std::nullopt;
  const Json& be = *be_it;

  const WrapSelection sel = select_recipient_wraps(be, did);
  // A body_encryption without any object wrap also counts as not recipient-sealed.
  if (!sel.seen) return std::nullopt;
  // Wraps exist but none names this runtime: refused before any key work, listing every addressed
  // identity as canonical JSON, or [] if encoding fails.
  if (sel.mine.empty()) {
    std::string list;
    if (auto r = canonical::encode(Json(sel.all_recipients), list); !r) list = "[]";
    return std::unexpected(Error::invalid_config("sealed-box wrap is addressed to " + list + "; this runtime is " +
                                                 qz_core::quoted(did) + ". Refusing to attempt unwrap."));
  }
  auto aad = manifest_aad_for_wrap(manifest);
  if (!aad) return std::unexpected(std::move(aad.error()));

  const qz_base::SecretArray<32> x_secret = ed25519_seed_to_x25519_secret(seed);
  std::array<std::uint8_t, 32> x_pub{};
  // x_pub comes from the seed, not from `did`, and feeds the recipient half of the HKDF salt in
  // open_wrap.
  if (crypto_scalarmult_base(x_pub.data(), x_secret.data()) != 0) qz_base::panic("X25519 base multiple failed");

  std::string last_failure;
  // Each matching wrap is tried in order and the first that opens wins; only the last failure's
  // message reaches the error.
  for (const Json& wrap : sel.mine) {
    auto opened = open_wrap(wrap, *aad, x_secret, x_pub);
    if (opened) return std::optional<qz_base::SecretArray<32>>(std::move(*opened));
    last_failure = opened.error().message();
  }
  return std::unexpected(Error::cipher("sealed-box unwrap failed: " + last_failure));
}

Result<std::optional<qzpkg::PlaintextBody>> maybe_unseal_recipient_body(const qzpkg::Manifest& manifest,
                                                                        const qzpkg::BodyMembers& body,
                                                                        std::string_view did,
                                                                        std::span<const std::uint8_t, 32> seed,
                                                                        std::uint64_t budget_used) {
  auto bek = unwrap_body_key(manifest, did, seed);
  if (!bek) return std::unexpected(std::move(bek.error()));
  if (!bek->has_value()) return std::nullopt;
  // at() cannot throw here: unwrap_body_key returns a key only after finding state as an object
  // holding an object body_encryption.
  const Json& be = manifest.state->at("body_encryption");
  const auto blob = body.find(std::string(body_encryption::kEncryptedMember));
  if (blob == body.end()) {
    return std::unexpected(Error::malformed(
        kWhatSealed, "manifest declares body_encryption but body/encrypted.bin is missing from the zip"));
  }
  const auto frame = be.find("frame");
  // A placeholder; both branches below assign it.
  Result<qzpkg::PlaintextBody> members = std::unexpected(Error::internal("unreachable"));
  // Only a string frame equal to kLegacyFrame takes the legacy path; any other or missing frame
  // gets the digest check and decrypt_body_blob.
  if (frame != be.end() && frame->is_string() && frame->get_ref<const std::string&>() == body_encryption::kLegacyFrame) {
    const auto nonce = be.find("nonce_b64");
    if (nonce == be.end() || !nonce->is_string()) {
      return std::unexpected(Error::malformed(kWhatSealed, "legacy body_encryption frame requires nonce_b64"));
    }
    // This branch checks no ciphertext_sha256; the nonce_b64 text is handed over undecoded.
    members = body_encryption::decrypt_legacy_vault_body_blob(blob->second, (*bek)->span(),
                                                              nonce->get_ref<const std::string&>(), budget_used);
  } else {
    // The body is not signed, the digest of the blob is: a co-recipient
    // knows the body key and could otherwise swap in another body.
    const auto digest = be.find("ciphertext_sha256");
    // The expected text is sha256: followed by the hex digest of the whole encrypted member,
    // compared exactly, so letter case must match hex_encode's output.
    const std::string expected = "sha256:" + qz_base::hex_encode(qz_base::sha256(blob->second));
    if (digest == be.end() || !digest->is_string() || digest->get_ref<const std::string&>() != expected) {
      return std::unexpected(Error::malformed(kWhatSealed, "body/encrypted.bin does not match ciphertext_sha256"));
    }
    members = body_encryption::decrypt_body_blob(blob->second, (*bek)->span(), budget_used);
  }
  if (!members) return std::unexpected(std::move(members.error()));
  return std::optional<qzpkg::PlaintextBody>(std::move(*members));
}

}  // namespace qz_core::recipient_seal
