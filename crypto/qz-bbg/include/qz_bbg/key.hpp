#pragma once
// The values of the HIBE scheme and their byte forms: identities (paths of
// labels) with their label scalars, the public parameters ("mpk"), the master
// key ("msk") and private keys ("sk"), plus the point and pairing-value codecs.
//
// Every byte form but the GT encoding starts with the version byte 0x01 and is
// parsed to an exact fit; every integer in them is big-endian.
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "qz_base/secret.hpp"
#include "qz_bbg/error.hpp"
#include "qz_bls12_381/bls12_381.hpp"

namespace qz_bbg {

using qz_bls12_381::G1;
using qz_bls12_381::G2;
using qz_bls12_381::GT;
using qz_bls12_381::Scalar;

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;
using Label = std::vector<std::uint8_t>;

inline constexpr std::uint8_t kVersion = 0x01;
inline constexpr std::size_t kMaxLabels = 255;
inline constexpr std::size_t kMaxLabelLen = 65535;
inline constexpr std::size_t kMasterKeyLen = 97;

namespace identity {

// SHA-256 of the label's bytes alone, read big-endian and reduced mod r.
Scalar hash_to_scalar(ByteView label);

// The label rules, in their order: empty, too long, "." or "..", leading or
// trailing whitespace, a path or line delimiter anywhere.
[[nodiscard]] Status validate_label(ByteView label);

}  // namespace identity

// A path of labels, root first, with one label scalar per label.
class Identity {
 public:
  Identity() = default;  // depth 0

  // "a/b/c": not empty, no empty segment, 1 to 255 valid labels.
  [[nodiscard]] static Result<Identity> try_from_str_path(std::string_view path);
  // 0 to 255 valid labels.
  [[nodiscard]] static Result<Identity> try_from_path(std::span<const Label> labels);
  // No check at all: only for identities read back from a stored key.
  static Identity from_labels(std::vector<Label> labels);
  // This identity one level deeper.
  [[nodiscard]] Result<Identity> try_child(ByteView label) const;

  const std::vector<Label>& labels() const { return labels_; }
  const std::vector<Scalar>& scalars() const { return scalars_; }
  std::size_t depth() const { return labels_.size(); }

 private:
  std::vector<Label> labels_;
  std::vector<Scalar> scalars_;
};

namespace detail {
struct ParamsCache;
}

// An identity with its base(ID) computed once, for repeated sealing to (or
// key generation for) the same path. Valid only with the parameters that
// prepared it.
class PreparedIdentity {
 public:
  const Identity& identity() const { return identity_; }
  const G2& base() const { return base_; }

 private:
  friend class PublicParams;
  PreparedIdentity(Identity id, const G2& base) : identity_(std::move(id)), base_(base) {}
  Identity identity_;
  G2 base_;
};

// The master public key. Immutable; copies share the cache of e(g1, g2).
class PublicParams {
 public:
  // max_depth is the length of h, which must be 1 to 255 (a broken
  // invariant panics: callers build h from a checked depth).
  PublicParams(const G1& g, const G1& g1, const G2& g2, const G2& g3, std::vector<G2> h);

  [[nodiscard]] static Result<PublicParams> from_bytes(ByteView bytes);
  Bytes to_bytes() const;  // 290 + 96 * max_depth bytes

  std::uint8_t max_depth() const { return static_cast<std::uint8_t>(h_.size()); }
  const G1& g() const { return g_; }
  const G1& g1() const { return g1_; }
  const G2& g2() const { return g2_; }
  const G2& g3() const { return g3_; }
  const std::vector<G2>& h() const { return h_; }

  // base(ID) = g3 + sum of h_k * I_k, k from 1 while both lists last.
  G2 identity_base(std::span<const Scalar> scalars) const;
  PreparedIdentity prepare(Identity id) const;

  // e(g1, g2)^s. The pairing is computed once per parameter set; from the
  // second call on, a fixed-base table of it makes the power cheap.
  GT pow_g1_g2(const Scalar& s) const;

 private:
  G1 g_, g1_;
  G2 g2_, g3_;
  std::vector<G2> h_;
  std::shared_ptr<detail::ParamsCache> cache_;
};

// The master secret: g2 * alpha. Wiped when released.
struct MasterKey {
  G2 point;

  explicit MasterKey(const G2& p) : point(p) {}
  MasterKey(const MasterKey&) = default;
  MasterKey& operator=(const MasterKey&) = default;
  ~MasterKey();

  [[nodiscard]] static Result<MasterKey> from_bytes(ByteView bytes);  // exactly 97 bytes
  qz_base::SecretBytes to_bytes() const;
};

// A private key for one identity: a0 = msk + base(ID) * r, a1 = g * r, and
// the delegation components b (h_k * r for the levels below the key).
// Wiped when released.
struct PrivateKey {
  Identity identity;
  G2 a0;
  G1 a1;
  std::vector<G2> b;

  PrivateKey(Identity id, const G2& a0_, const G1& a1_, std::vector<G2> b_)
      : identity(std::move(id)), a0(a0_), a1(a1_), b(std::move(b_)) {}
  PrivateKey(const PrivateKey&) = default;
  PrivateKey(PrivateKey&&) = default;
  PrivateKey& operator=(const PrivateKey&);
  PrivateKey& operator=(PrivateKey&&);
  ~PrivateKey();

  // The identity is taken as stored: labels are not checked here.
  [[nodiscard]] static Result<PrivateKey> from_bytes(ByteView bytes);
  qz_base::SecretBytes to_bytes() const;

 private:
  void wipe() noexcept;
};

namespace codec {

// One compressed point, canonical and in the prime-order subgroup (the point
// at infinity included); any failure is Malformed carrying `name`.
[[nodiscard]] Result<G1> read_g1(std::span<const std::uint8_t, 48> bytes, const char* name);
[[nodiscard]] Result<G2> read_g2(std::span<const std::uint8_t, 96> bytes, const char* name);

// The twelve base-field coefficients of a GT value, 48 bytes big-endian each
// (c0.c0.c0, c0.c0.c1, c0.c1.c0, ..., c1.c2.c1): 576 bytes.
qz_base::SecretArray<576> gt_bytes(const GT& value);

}  // namespace codec

}  // namespace qz_bbg
