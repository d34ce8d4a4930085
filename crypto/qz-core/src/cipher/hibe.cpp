/*
 * Wraps qz_bbg keys and sealing as a group cipher addressed by slash-joined identity paths.
 * Encryption seals to the cipher's own path, using the prepared identity when the path fits the
 * parameters' depth. Decryption gathers candidate private keys from the current key, then earlier
 * keys, then the master key if one is held. It reaches the own path and every history path by
 * delegation or key generation and dedupes the keys by path. It then tries each candidate in that
 * order until one opens the ciphertext.
 */
#include "qz_core/cipher/hibe.hpp"

#include <string_view>

#include "qz_base/utf8.hpp"

namespace qz_core::cipher {

namespace hibe {

namespace {

constexpr const char* kScheme = "hibe";

std::string_view as_text(const qz_bbg::Label& label) {
  return std::string_view(reinterpret_cast<const char*>(label.data()), label.size());
}

}  // namespace

// Internal failures keep their detail and become internal errors. Every other kind becomes a
// cipher error, and both carry the "hibe: " prefix.
Error to_error(const qz_bbg::BbgError& e) {
  if (e.kind() == qz_bbg::BbgError::Kind::Internal) return Error::internal(std::string("hibe: ") + e.detail());
  return Error::cipher("hibe: " + e.message());
}

Result<qz_bbg::Identity> validate_identity_path(std::string_view text) {
  auto id = qz_bbg::Identity::try_from_str_path(text);
  if (!id) return std::unexpected(to_error(id.error()));
  return std::move(*id);
}

// The labels are first checked as an identity, then each must be UTF-8 before joining; e.g. labels
// org and team give "org/team".
Result<std::string> identity_to_path(std::span<const qz_bbg::Label> labels) {
  if (auto id = qz_bbg::Identity::try_from_path(labels); !id) return std::unexpected(to_error(id.error()));
  std::string path;
  for (const qz_bbg::Label& l : labels) {
    if (!qz_base::is_utf8(as_text(l))) return std::unexpected(Error::cipher("hibe: identity label is not valid UTF-8"));
    if (!path.empty()) path += '/';
    path += as_text(l);
  }
  return path;
}

// Keys are deduplicated by path: the first key added for a path wins, and later keys for the same
// path are dropped without error.
Status add_candidate(Candidates& candidates, qz_bbg::PrivateKey key) {
  auto path = identity_to_path(key.identity.labels());
  if (!path) return std::unexpected(std::move(path.error()));
  if (candidates.paths.insert(std::move(*path)).second) candidates.keys.push_back(std::move(key));
  return {};
}

Result<std::optional<qz_bbg::PrivateKey>> derive_from_held(const qz_bbg::PublicParams& params,
                                                           const qz_bbg::PrivateKey& held, std::string_view target) {
  auto id = validate_identity_path(target);
  if (!id) return std::unexpected(std::move(id.error()));
  const auto& held_labels = held.identity.labels();
  const auto& target_labels = id->labels();
  const std::size_t depth = held_labels.size();

  // At equal depth the held key serves only its identical identity. The scalar checks are combined
  // with & instead of returning early, so every position is compared.
  if (depth == target_labels.size()) {
    bool same = held_labels == target_labels;
    const auto& hs = held.identity.scalars();
    const auto& ts = id->scalars();
    for (std::size_t i = 0; i < depth; ++i) same = (hs[i] == ts[i]) & same;  // constant-time comparisons
    if (!same) return std::optional<qz_bbg::PrivateKey>{};
    return std::optional<qz_bbg::PrivateKey>{held};
  }
  // A held key deeper than the target, or whose labels are not a prefix of the target's, cannot
  // reach it. Both cases give an empty result rather than an error.
  if (depth > target_labels.size()) return std::optional<qz_bbg::PrivateKey>{};
  if (!std::equal(held_labels.begin(), held_labels.end(), target_labels.begin()))
    return std::optional<qz_bbg::PrivateKey>{};

  std::optional<qz_bbg::PrivateKey> key;
  // Delegates one label at a time, starting from the held key; e.g. held a and target a/b/c
  // delegate b and then c, returning the a/b/c key.
  for (std::size_t i = depth; i < target_labels.size(); ++i) {
    auto child = qz_bbg::delegate(params, key ? *key : held, target_labels[i]);
    if (!child) return std::unexpected(to_error(child.error()));
    key = std::move(*child);
  }
  return key;
}

}  // namespace hibe

Result<HibeCipher> HibeCipher::create(ByteView params, std::string idpath, std::optional<qz_base::SecretBytes> sk,
                                      std::optional<qz_base::SecretBytes> msk, std::vector<std::string> history,
                                      std::vector<qz_base::SecretBytes> previous_sks) {
  auto parsed = qz_bbg::PublicParams::from_bytes(params);
  if (!parsed) return std::unexpected(hibe::to_error(parsed.error()));
  auto own = hibe::validate_identity_path(idpath);
  if (!own) return std::unexpected(std::move(own.error()));
  for (const std::string& path : history)
    if (auto h = hibe::validate_identity_path(path); !h) return std::unexpected(std::move(h.error()));
  std::optional<qz_bbg::PreparedIdentity> prepared;
  // A path deeper than max_depth gets no prepared identity. Encryption then passes the plain
  // identity, and master-key generation rejects that path as too deep.
  if (own->depth() <= parsed->max_depth()) prepared.emplace(parsed->prepare(std::move(*own)));
  return HibeCipher(std::move(*parsed), std::move(idpath), std::move(sk), std::move(msk), std::move(history),
                    std::move(previous_sks), std::move(prepared));
}

Result<Bytes> HibeCipher::encrypt(ByteView plaintext) const { return encrypt_with_aad(plaintext, {}); }

Result<Bytes> HibeCipher::decrypt(ByteView ciphertext) const { return decrypt_with_aad(ciphertext, {}); }

Result<Bytes> HibeCipher::encrypt_with_aad(ByteView plaintext, ByteView aad) const {
  // The path is validated on every call, even though its parsed identity is used only when no
  // prepared identity exists.
  auto id = hibe::validate_identity_path(idpath_);
  if (!id) return std::unexpected(std::move(id.error()));
  // The prepared identity is this same path with its base computed once.
  auto blob = prepared_ ? qz_bbg::seal::seal_with_aad(params_, *prepared_, plaintext, aad)
                        : qz_bbg::seal::seal_with_aad(params_, *id, plaintext, aad);
  if (!blob) return std::unexpected(hibe::to_error(blob.error()));
  return std::move(*blob);
}

Status HibeCipher::collect_held(hibe::Candidates& candidates, const qz_base::SecretBytes& key_bytes) const {
  auto key = qz_bbg::PrivateKey::from_bytes(key_bytes.span());
  if (!key) return std::unexpected(hibe::to_error(key.error()));
  // The held key itself is added before any key derived from it for the own path and the history
  // paths. Any failed derivation stops the collection.
  if (auto s = hibe::add_candidate(candidates, *key); !s) return s;
  const auto derive_to = [&](const std::string& target) -> Status {
    auto derived = hibe::derive_from_held(params_, *key, target);
    if (!derived) return std::unexpected(std::move(derived.error()));
    if (*derived) return hibe::add_candidate(candidates, std::move(**derived));
    return {};
  };
  if (auto s = derive_to(idpath_); !s) return s;
  for (const std::string& target : history_)
    if (auto s = derive_to(target); !s) return s;
  return {};
}

Result<Bytes> HibeCipher::decrypt_with_aad(ByteView ciphertext, ByteView aad) const {
  hibe::Candidates candidates;
  if (sk_)
    if (auto s = collect_held(candidates, *sk_); !s) return std::unexpected(std::move(s.error()));
  for (const qz_base::SecretBytes& previous : previous_sks_)
    if (auto s = collect_held(candidates, previous); !s) return std::unexpected(std::move(s.error()));

  // Master-key generation runs after the held keys. A path already covered by a held or derived
  // key is skipped, so generation only fills the gaps.
  if (msk_) {
    auto msk = qz_bbg::MasterKey::from_bytes(msk_->span());
    if (!msk) return std::unexpected(hibe::to_error(msk.error()));
    const auto generate_for = [&](const std::string& target) -> Status {
      if (!candidates.paths.insert(target).second) return {};
      auto id = hibe::validate_identity_path(target);
      if (!id) return std::unexpected(std::move(id.error()));
      if (id->depth() > params_.max_depth()) return std::unexpected(hibe::to_error(qz_bbg::BbgError::depth_exceeded()));
      auto key = (target == idpath_ && prepared_) ? qz_bbg::keygen(params_, *msk, *prepared_)
                                                  : qz_bbg::keygen(params_, *msk, *id);
      if (!key) return std::unexpected(hibe::to_error(key.error()));
      candidates.keys.push_back(std::move(*key));
      return {};
    };
    if (auto s = generate_for(idpath_); !s) return std::unexpected(std::move(s.error()));
    for (const std::string& target : history_)
      if (auto s = generate_for(target); !s) return std::unexpected(std::move(s.error()));
  }

  // KemUnwrapFailed means this key does not match, so the next key is tried. Any other failure
  // ends decryption at once, and when no key is left the result is NotEntitled.
  for (const qz_bbg::PrivateKey& key : candidates.keys) {
    auto plaintext = qz_bbg::seal::open_with_aad(key, ciphertext, aad);
    if (plaintext) return std::move(*plaintext);
    if (plaintext.error().kind() != qz_bbg::BbgError::Kind::KemUnwrapFailed)
      return std::unexpected(hibe::to_error(plaintext.error()));
  }
  return std::unexpected(Error(Error::NotEntitled{hibe::kScheme}));
}

}  // namespace qz_core::cipher
