/*
 * Implements the HIBE value types: identities checked label by label and paired with SHA-256 label
 * scalars, public parameters with a shared cache for e(g1, g2), and master and private keys with
 * their byte codecs. Each parser runs a Reader over its input that fails with one Malformed error
 * named after the form, reads points through the codec checks and demands that the input end
 * exactly where the form does. Secret points are wiped from temporaries once copied, and the key
 * types wipe their own points when destroyed or overwritten.
 */
#include "qz_bbg/key.hpp"

#include <algorithm>
#include <atomic>
#include <mutex>

#include "gt_fixed_base.hpp"
#include "qz_base/ossl.hpp"
#include "qz_base/panic.hpp"

namespace qz_bbg {

namespace detail {

// Values that depend on the parameters only and change no output: computed
// on first need, shared by every copy of the parameters.
struct ParamsCache {
  // Makes concurrent first callers of pow_g1_g2 compute the pairing once.
  std::once_flag pairing_once;
  GT pairing{GT::identity()};  // e(g1, g2)
  // Counts pow_g1_g2 calls; only the first call skips the table.
  std::atomic<unsigned> uses{0};
  std::once_flag table_once;
  // Built on the second use; call_once orders its construction before any caller that passed
  // table_once reads it.
  std::unique_ptr<GtFixedBase> table;
};

}  // namespace detail

// ---- identities ----

namespace identity {

Scalar hash_to_scalar(ByteView label) {
  const qz_base::Digest32 digest = qz_base::sha256(label);
  return Scalar::from_digest_be(digest);
}

Status validate_label(ByteView label) {
  if (label.empty()) return std::unexpected(BbgError::invalid_label("empty label"));
  if (label.size() > kMaxLabelLen) return std::unexpected(BbgError::invalid_label("label too long"));
  const auto is_dot = [](std::uint8_t c) { return c == '.'; };
  // Catches "." and ".." only; "..." has three bytes and passes this check.
  if (label.size() <= 2 && std::ranges::all_of(label, is_dot))
    return std::unexpected(BbgError::invalid_label("traversal label"));
  // Whitespace here is ASCII tab, LF, FF, CR and space only; a label ending in U+00A0 (bytes C2
  // A0) passes.
  const auto is_blank = [](std::uint8_t c) { return c == 0x09 || c == 0x0A || c == 0x0C || c == 0x0D || c == 0x20; };
  if (is_blank(label.front()) || is_blank(label.back()))
    return std::unexpected(BbgError::invalid_label("leading or trailing whitespace"));
  // Catches NUL, LF, CR and both slashes anywhere, including inside the label where the whitespace
  // check does not look.
  const auto is_delimiter = [](std::uint8_t c) { return c == 0x00 || c == 0x0A || c == 0x0D || c == '/' || c == '\\'; };
  if (std::ranges::any_of(label, is_delimiter))
    return std::unexpected(BbgError::invalid_label("label contains path or line delimiter"));
  return {};
}

}  // namespace identity

Result<Identity> Identity::try_from_path(std::span<const Label> labels) {
  // The count is checked before any label, so 256 valid labels give DepthExceeded rather than a
  // label error.
  if (labels.size() > kMaxLabels) return std::unexpected(BbgError::depth_exceeded());
  for (const Label& l : labels)
    if (auto ok = identity::validate_label(l); !ok) return std::unexpected(ok.error());
  // The labels are copied because the caller keeps the span; from_labels adds the scalars.
  return from_labels(std::vector<Label>(labels.begin(), labels.end()));
}

Result<Identity> Identity::try_from_str_path(std::string_view path) {
  if (path.empty()) return std::unexpected(BbgError::invalid_path("empty path"));
  // Every segment is checked for emptiness before the labels are counted.
  std::vector<Label> labels;
  std::size_t start = 0;
  while (true) {
    const std::size_t slash = path.find('/', start);
    // With no further slash the segment runs to the end of the path.
    const std::string_view seg = path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    // "a//b", "/a" and "a/" each produce an empty segment and fail here, before any label rule
    // runs.
    if (seg.empty()) return std::unexpected(BbgError::invalid_path("empty path segment"));
    labels.emplace_back(seg.begin(), seg.end());
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  // Segment count and label rules are left to try_from_path, so "a/ b" fails as InvalidLabel.
  return try_from_path(labels);
}

// One scalar per label, in order; an empty list gives the depth-0 identity.
Identity Identity::from_labels(std::vector<Label> labels) {
  Identity id;
  id.scalars_.reserve(labels.size());
  for (const Label& l : labels) id.scalars_.push_back(identity::hash_to_scalar(l));
  id.labels_ = std::move(labels);
  return id;
}

Result<Identity> Identity::try_child(ByteView label) const {
  // The label is checked before the depth, so an invalid label at depth 255 reports InvalidLabel.
  if (auto ok = identity::validate_label(label); !ok) return std::unexpected(ok.error());
  if (labels_.size() >= kMaxLabels) return std::unexpected(BbgError::depth_exceeded());
  // Works on a copy, so this identity is left unchanged.
  Identity child = *this;
  child.labels_.emplace_back(label.begin(), label.end());
  child.scalars_.push_back(identity::hash_to_scalar(label));
  return child;
}

// ---- codecs ----

namespace codec {

Result<G1> read_g1(std::span<const std::uint8_t, 48> bytes, const char* name) {
  auto p = G1::from_compressed(bytes);
  if (!p) return std::unexpected(BbgError::malformed(name));
  return *p;
}

Result<G2> read_g2(std::span<const std::uint8_t, 96> bytes, const char* name) {
  auto p = G2::from_compressed(bytes);
  if (!p) return std::unexpected(BbgError::malformed(name));
  return *p;
}

qz_base::SecretArray<576> gt_bytes(const GT& value) {
  // The plain stack array is wiped once its bytes are in the SecretArray.
  std::array<std::uint8_t, 576> raw = value.to_bytes();
  qz_base::SecretArray<576> out{std::span<const std::uint8_t, 576>(raw)};
  qz_base::secure_wipe(raw.data(), raw.size());
  return out;
}

}  // namespace codec

namespace {

// A bounds-checked reader over a byte form; every failure is the same
// Malformed error.
class Reader {
 public:
  Reader(ByteView bytes, const char* name) : bytes_(bytes), name_(name) {}

  // u8, u16 and take do not check bounds themselves; each caller checks has first, which keeps
  // pos_ within bytes_ and stops this subtraction from wrapping.
  bool has(std::size_t n) const { return bytes_.size() - pos_ >= n; }
  bool at_end() const { return pos_ == bytes_.size(); }
  BbgError error() const { return BbgError::malformed(name_); }

  std::uint8_t u8() { return bytes_[pos_++]; }
  std::uint16_t u16() {
    // Big-endian: bytes 0x01 0x02 read as 258.
    const auto v = static_cast<std::uint16_t>((bytes_[pos_] << 8) | bytes_[pos_ + 1]);
    pos_ += 2;
    return v;
  }
  ByteView take(std::size_t n) {
    ByteView v = bytes_.subspan(pos_, n);
    pos_ += n;
    return v;
  }
  Result<G1> g1() {
    // A short input and a bad point both end as the same Malformed error carrying this reader's
    // name.
    if (!has(48)) return std::unexpected(error());
    return codec::read_g1(take(48).first<48>(), name_);
  }
  Result<G2> g2() {
    if (!has(96)) return std::unexpected(error());
    return codec::read_g2(take(96).first<96>(), name_);
  }

 private:
  ByteView bytes_;
  const char* name_;
  std::size_t pos_ = 0;
};

template <std::size_t N>
void append(Bytes& out, const std::array<std::uint8_t, N>& a) {
  out.insert(out.end(), a.begin(), a.end());
}

// Version and depth bytes (2), two compressed G1 points (2 x 48) and two G2 points (2 x 96): 2 +
// 96 + 192 = 290.
constexpr std::size_t kParamsFixedLen = 290;

}  // namespace

// ---- public parameters ----

PublicParams::PublicParams(const G1& g, const G1& g1, const G2& g2, const G2& g3, std::vector<G2> h)
    : g_(g), g1_(g1), g2_(g2), g3_(g3), h_(std::move(h)), cache_(std::make_shared<detail::ParamsCache>()) {
  // The length must be nonzero and fit the single depth byte of the byte form.
  if (h_.empty() || h_.size() > kMaxLabels) qz_base::panic("public parameters need 1 to 255 level points");
}

Result<PublicParams> PublicParams::from_bytes(ByteView bytes) {
  constexpr const char* kName = "PublicParams";
  Reader in(bytes, kName);
  // has(2) covers both the version byte and the depth byte read next.
  if (!in.has(2) || in.u8() != kVersion) return std::unexpected(in.error());
  const std::uint8_t max_depth = in.u8();
  // A zero depth would break the constructor's invariant and panic, so it is refused here as
  // Malformed instead.
  if (max_depth == 0) return std::unexpected(in.error());
  auto g = in.g1();
  if (!g) return std::unexpected(g.error());
  auto g1 = in.g1();
  if (!g1) return std::unexpected(g1.error());
  auto g2 = in.g2();
  if (!g2) return std::unexpected(g2.error());
  auto g3 = in.g2();
  if (!g3) return std::unexpected(g3.error());
  std::vector<G2> h;
  h.reserve(max_depth);
  for (unsigned k = 0; k < max_depth; ++k) {
    auto p = in.g2();
    if (!p) return std::unexpected(p.error());
    h.push_back(*p);
  }
  // Trailing bytes after the last level point are refused, so the parse is an exact fit.
  if (!in.at_end()) return std::unexpected(in.error());
  return PublicParams(*g, *g1, *g2, *g3, std::move(h));
}

Bytes PublicParams::to_bytes() const {
  Bytes out;
  // For example, max_depth 3 gives 290 + 288 = 578 bytes.
  out.reserve(kParamsFixedLen + 96 * h_.size());
  out.push_back(kVersion);
  out.push_back(max_depth());
  append(out, g_.to_compressed());
  append(out, g1_.to_compressed());
  append(out, g2_.to_compressed());
  append(out, g3_.to_compressed());
  for (const G2& p : h_) append(out, p.to_compressed());
  return out;
}

G2 PublicParams::identity_base(std::span<const Scalar> scalars) const {
  G2 base = g3_;
  // Scalars beyond max_depth are ignored, and a shorter identity uses only the first h points; an
  // empty span returns g3.
  const std::size_t n = std::min(scalars.size(), h_.size());
  // Identity scalars are hashes of public labels: the variable-time
  // product is safe here, and faster.
  for (std::size_t k = 0; k < n; ++k) base = base + h_[k].mul_public(scalars[k]);
  return base;
}

PreparedIdentity PublicParams::prepare(Identity id) const {
  const G2 base = identity_base(id.scalars());
  return PreparedIdentity(std::move(id), base);
}

GT PublicParams::pow_g1_g2(const Scalar& s) const {
  detail::ParamsCache& c = *cache_;
  // Later callers block until the pairing is set, and it is never computed twice.
  std::call_once(c.pairing_once, [&] { c.pairing = qz_bls12_381::pairing(g1_, g2_); });
  // A parameter set used once (a one-shot call) does not pay for the table.
  if (c.uses.fetch_add(1, std::memory_order_relaxed) == 0) return c.pairing.pow(s);
  std::call_once(c.table_once, [&] { c.table = std::make_unique<detail::GtFixedBase>(c.pairing); });
  return c.table->pow(s);
}

// ---- master key ----

MasterKey::~MasterKey() { qz_base::secure_wipe(&point, sizeof(point)); }

Result<MasterKey> MasterKey::from_bytes(ByteView bytes) {
  constexpr const char* kName = "MasterKey";
  Reader in(bytes, kName);
  // has(97) checks the full length up front, so the point read cannot fail for length; excess
  // bytes are caught at at_end.
  if (!in.has(kMasterKeyLen) || in.u8() != kVersion) return std::unexpected(in.error());
  auto p = in.g2();
  if (!p) return std::unexpected(p.error());
  MasterKey key(*p);
  // The key holds its own copy; the copy left in the expected value is wiped before that value is
  // destroyed.
  qz_base::secure_wipe(&*p, sizeof(G2));
  // Returning here destroys the built key, whose destructor wipes its point.
  if (!in.at_end()) return std::unexpected(in.error());
  return key;
}

qz_base::SecretBytes MasterKey::to_bytes() const {
  // Version byte followed by the 96-byte compressed point.
  qz_base::SecretBytes out(kMasterKeyLen);
  out.data()[0] = kVersion;
  std::array<std::uint8_t, 96> p = point.to_compressed();
  std::copy(p.begin(), p.end(), out.data() + 1);
  qz_base::secure_wipe(p.data(), p.size());
  return out;
}

// ---- private keys ----

void PrivateKey::wipe() noexcept {
  qz_base::secure_wipe(&a0, sizeof(a0));
  qz_base::secure_wipe(&a1, sizeof(a1));
  // Only the points are wiped; labels are public, and the vector storage is then released by its
  // owner.
  if (!b.empty()) qz_base::secure_wipe(b.data(), b.size() * sizeof(G2));
}

PrivateKey::~PrivateKey() { wipe(); }

PrivateKey& PrivateKey::operator=(const PrivateKey& o) {
  if (this != &o) {
    // Old secret points are wiped before new values overwrite them, so they do not linger in
    // reused memory.
    wipe();
    identity = o.identity;
    a0 = o.a0;
    a1 = o.a1;
    b = o.b;
  }
  return *this;
}

PrivateKey& PrivateKey::operator=(PrivateKey&& o) {
  if (this != &o) {
    wipe();
    identity = std::move(o.identity);
    // Points are copied, not moved, so the source keeps its a0 and a1 until its own destructor
    // wipes them.
    a0 = o.a0;
    a1 = o.a1;
    b = std::move(o.b);
  }
  return *this;
}

Result<PrivateKey> PrivateKey::from_bytes(ByteView bytes) {
  constexpr const char* kName = "PrivateKey";
  Reader in(bytes, kName);
  if (!in.has(2) || in.u8() != kVersion) return std::unexpected(in.error());
  // Label count byte, then for each label a 2-byte big-endian length and its bytes.
  const std::uint8_t n = in.u8();
  std::vector<Label> labels;
  labels.reserve(n);
  for (unsigned i = 0; i < n; ++i) {
    if (!in.has(2)) return std::unexpected(in.error());
    // Any length from 0 to 65535 is taken as it stands.
    const std::uint16_t len = in.u16();
    if (!in.has(len)) return std::unexpected(in.error());
    const ByteView label = in.take(len);
    labels.emplace_back(label.begin(), label.end());
  }
  auto a0 = in.g2();
  if (!a0) return std::unexpected(a0.error());
  auto a1 = in.g1();
  if (!a1) return std::unexpected(a1.error());
  if (!in.has(1)) return std::unexpected(in.error());
  // The count of delegation components, 0 to 255.
  const std::uint8_t m = in.u8();
  // The key owns the points from here, so that an early return wipes them.
  PrivateKey key(Identity{}, *a0, *a1, {});
  qz_base::secure_wipe(&*a0, sizeof(G2));
  qz_base::secure_wipe(&*a1, sizeof(G1));
  key.b.reserve(m);
  for (unsigned i = 0; i < m; ++i) {
    auto p = in.g2();
    if (!p) return std::unexpected(p.error());
    key.b.push_back(*p);
    qz_base::secure_wipe(&*p, sizeof(G2));
  }
  if (!in.at_end()) return std::unexpected(in.error());
  // The identity and its scalars are built only after the whole input has parsed to an exact fit.
  key.identity = Identity::from_labels(std::move(labels));
  return key;
}

qz_base::SecretBytes PrivateKey::to_bytes() const {
  const auto& labels = identity.labels();
  // Counts are written as single bytes, so more than 255 labels or components cannot be encoded.
  if (labels.size() > kMaxLabels || b.size() > kMaxLabels) qz_base::panic("private key exceeds its byte form");
  // Version and label count (2), a0 (96), a1 (48) and the b count (1) make 147; one label "ab" and
  // one b point give 147 + 4 + 96 = 247.
  std::size_t len = 2 + 145 + 96 * b.size();
  for (const Label& l : labels) {
    // A label length is written in two bytes, so it cannot exceed 65535.
    if (l.size() > kMaxLabelLen) qz_base::panic("private key exceeds its byte form");
    len += 2 + l.size();
  }
  qz_base::SecretBytes out(len);
  std::uint8_t* w = out.data();
  *w++ = kVersion;
  *w++ = static_cast<std::uint8_t>(labels.size());
  for (const Label& l : labels) {
    *w++ = static_cast<std::uint8_t>(l.size() >> 8);
    *w++ = static_cast<std::uint8_t>(l.size());
    w = std::copy(l.begin(), l.end(), w);
  }
  // Takes each compressed array by value, copies it into the output and wipes that copy.
  const auto put = [&w](auto arr) {
    w = std::copy(arr.begin(), arr.end(), w);
    qz_base::secure_wipe(arr.data(), arr.size());
  };
  put(a0.to_compressed());
  put(a1.to_compressed());
  *w++ = static_cast<std::uint8_t>(b.size());
  for (const G2& p : b) put(p.to_compressed());
  return out;
}

}  // namespace qz_bbg
