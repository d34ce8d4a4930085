#pragma once
// The GroupCipher of a "hibe" group: it seals every payload to the
// installation's own identity path and opens payloads with every private key
// it holds or can derive (its own key, earlier keys, their delegations to its
// own path and to the earlier paths in its history, and fresh keys from the
// master key when the installation holds it).
//
// Key bytes are kept as stored and parsed on every decrypt call; nothing
// derived from a key is cached, so every derived or generated candidate
// carries fresh randomness.
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "qz_base/keyed_hash.hpp"
#include "qz_base/secret.hpp"
#include "qz_bbg/bbg.hpp"
#include "qz_core/cipher/group_cipher.hpp"

namespace qz_core::cipher {

namespace hibe {

// The engine error for a scheme error: Error::Cipher with "hibe: " and the
// scheme's message (a sealing-side AEAD fault is Error::Internal).
Error to_error(const qz_bbg::BbgError& e);

// Parses an identity path; a failure is Error::Cipher carrying the scheme
// error.
[[nodiscard]] Result<qz_bbg::Identity> validate_identity_path(std::string_view text);

// The canonical text of a label list: the labels must pass the label rules
// and be UTF-8, then they are joined with "/".
[[nodiscard]] Result<std::string> identity_to_path(std::span<const qz_bbg::Label> labels);

// The keys collected for one decrypt call, at most one per path text; the
// first key collected for a path wins.
struct Candidates {
  std::unordered_set<std::string, qz_base::KeyedHash, std::equal_to<>> paths;
  std::vector<qz_bbg::PrivateKey> keys;
};

// Appends `key` unless a key for its path is already collected.
[[nodiscard]] Status add_candidate(Candidates& candidates, qz_bbg::PrivateKey key);

// The held key brought to `target`: a copy when it is the target's key, a
// delegation (one label at a time, fresh randomness each) when its path is a
// proper prefix of the target's, none otherwise.
[[nodiscard]] Result<std::optional<qz_bbg::PrivateKey>> derive_from_held(const qz_bbg::PublicParams& params,
                                                           const qz_bbg::PrivateKey& held, std::string_view target);

}  // namespace hibe

class HibeCipher final : public GroupCipher {
 public:
  // Parses the public parameters, then `idpath`, then each history path in
  // order; the first failure is returned and nothing is built. The key bytes
  // are taken over unexamined (their paths are not compared with max_depth
  // either): decrypt reports what is wrong with them.
  [[nodiscard]] static Result<HibeCipher> create(ByteView params, std::string idpath, std::optional<qz_base::SecretBytes> sk,
                                   std::optional<qz_base::SecretBytes> msk, std::vector<std::string> history,
                                   std::vector<qz_base::SecretBytes> previous_sks);

  [[nodiscard]] Result<Bytes> encrypt(ByteView plaintext) const override;
  [[nodiscard]] Result<Bytes> decrypt(ByteView ciphertext) const override;
  std::string_view kind() const override { return "hibe"; }
  // A sealed blob to `idpath`, 234 bytes longer than the plaintext.
  [[nodiscard]] Result<Bytes> encrypt_with_aad(ByteView plaintext, ByteView aad) const override;
  // Collects every candidate key first (any fault in a stored key or a
  // derivation fails the call), then tries them in order.
  [[nodiscard]] Result<Bytes> decrypt_with_aad(ByteView ciphertext, ByteView aad) const override;

  const qz_bbg::PublicParams& params() const { return params_; }
  const std::string& idpath() const { return idpath_; }
  const std::vector<std::string>& history() const { return history_; }

 private:
  HibeCipher(qz_bbg::PublicParams params, std::string idpath, std::optional<qz_base::SecretBytes> sk,
             std::optional<qz_base::SecretBytes> msk, std::vector<std::string> history,
             std::vector<qz_base::SecretBytes> previous_sks, std::optional<qz_bbg::PreparedIdentity> prepared)
      : params_(std::move(params)),
        idpath_(std::move(idpath)),
        history_(std::move(history)),
        previous_sks_(std::move(previous_sks)),
        sk_(std::move(sk)),
        msk_(std::move(msk)),
        prepared_(std::move(prepared)) {}

  [[nodiscard]] Status collect_held(hibe::Candidates& candidates, const qz_base::SecretBytes& key_bytes) const;

  qz_bbg::PublicParams params_;
  std::string idpath_;
  std::vector<std::string> history_;
  std::vector<qz_base::SecretBytes> previous_sks_;
  std::optional<qz_base::SecretBytes> sk_;
  std::optional<qz_base::SecretBytes> msk_;
  // idpath with its identity base, computed once: present when idpath fits
  // within max_depth (otherwise every encrypt fails at the depth check).
  std::optional<qz_bbg::PreparedIdentity> prepared_;
};

}  // namespace qz_core::cipher
