// The `hibe` submodule: the HIBE scheme over byte strings and path texts.
//
// Every function converts all of its arguments first, in parameter order, so
// a wrong type is reported before a malformed value; then it parses and
// checks in a fixed order and the first failure decides. Decoded parameters
// and keys are kept in a small per-process cache (decoded_cache.hpp), so
// that callers passing the same bytes again skip the point decoding and
// subgroup checks; results and errors are those of a fresh decoding. Secret
// results (master and private keys, unwrapped
// content keys) pass through self-wiping containers on their way to Python.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "qz_base/ossl.hpp"
#include "qz_base/utf8.hpp"
#include "qz_bbg/bbg.hpp"
#include "qz_hibe_py/decoded_cache.hpp"
#include "qz_hibe_py/module.hpp"
#include "qz_py/callable.hpp"
#include "qz_py/extract.hpp"
#include "qz_py/module.hpp"

namespace qz_hibe_py {

namespace {

qz_py::OnceCell g_hibe_crypto_error;

}  // namespace

PyObject* hibe_crypto_error() {
  return g_hibe_crypto_error.get(
      [] { return qz_py::new_exception_class("_core.HibeCryptoError", PyExc_Exception); });
}

PyError err_to_py(const qz_bbg::BbgError& error) {
  PyObject* type = error.kind() == qz_bbg::BbgError::Kind::KemUnwrapFailed ? hibe_crypto_error() : PyExc_ValueError;
  return {type, error.message()};
}

namespace {

using qz_py::Args;
using qz_py::Ref;
using Bytes = std::span<const std::uint8_t>;

[[noreturn]] void raise_bbg(const qz_bbg::BbgError& error) {
  const PyError e = err_to_py(error);
  qz_py::raise(e.type, e.message);
}

template <class T>
T ok(qz_bbg::Result<T>&& result) {
  if (!result) raise_bbg(result.error());
  return std::move(*result);
}

Bytes optional_aad(const Args& a, std::size_t i) {
  if (a.is_none(i)) return {};
  return qz_py::to_bytes(a[i], a.name(i));
}

Bytes as_bytes(std::string_view text) { return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}; }

// A handful of authorities and keys is what one process works with; more
// simply decode again.
constexpr std::size_t kCachedParams = 8;
constexpr std::size_t kCachedKeys = 16;

DecodedCache<qz_bbg::PublicParams>& params_cache() {
  static DecodedCache<qz_bbg::PublicParams> cache(kCachedParams);
  return cache;
}

// Destroyed at exit like every static, which wipes the keys it still holds.
DecodedCache<qz_bbg::PrivateKey>& key_cache() {
  static DecodedCache<qz_bbg::PrivateKey> cache(kCachedKeys);
  return cache;
}

std::shared_ptr<const qz_bbg::PublicParams> parse_params(Bytes mpk) {
  return ok(params_cache().get_or_decode(mpk, [](Bytes b) { return qz_bbg::PublicParams::from_bytes(b); }));
}

std::shared_ptr<const qz_bbg::PrivateKey> parse_key(Bytes sk) {
  return ok(key_cache().get_or_decode(sk, [](Bytes b) { return qz_bbg::PrivateKey::from_bytes(b); }));
}

Ref new_key_bytes(const qz_bbg::PrivateKey& key) {
  const qz_base::SecretBytes wire = key.to_bytes();
  return qz_py::new_bytes(wire.span());
}

// ---- the ten functions ----

Ref setup(PyObject*, const Args& a) {
  const std::uint64_t max_depth = qz_py::to_u64(a[0], a.name(0));
  const qz_bbg::SetupOutput out = ok(qz_bbg::setup(max_depth));
  Ref mpk = qz_py::new_bytes(out.params);
  Ref msk = qz_py::new_bytes(out.master_key.span());
  return Ref::checked(PyTuple_Pack(2, mpk.get(), msk.get()));
}

Ref keygen(PyObject*, const Args& a) {
  const Bytes mpk = qz_py::to_bytes(a[0], a.name(0));
  const Bytes msk = qz_py::to_bytes(a[1], a.name(1));
  const std::string_view id_path = qz_py::to_str(a[2], a.name(2));
  const auto params = parse_params(mpk);
  const qz_bbg::MasterKey master = ok(qz_bbg::MasterKey::from_bytes(msk));
  const qz_bbg::Identity id = ok(qz_bbg::Identity::try_from_str_path(id_path));
  return new_key_bytes(ok(qz_bbg::keygen(*params, master, id)));
}

Ref delegate(PyObject*, const Args& a) {
  const Bytes mpk = qz_py::to_bytes(a[0], a.name(0));
  const Bytes parent_sk = qz_py::to_bytes(a[1], a.name(1));
  const std::string_view child_label = qz_py::to_str(a[2], a.name(2));
  const auto params = parse_params(mpk);
  const auto parent = parse_key(parent_sk);
  // The scheme checks the label (and the depth) before deriving anything.
  return new_key_bytes(ok(qz_bbg::delegate(*params, *parent, as_bytes(child_label))));
}

Ref key_id_path(PyObject*, const Args& a) {
  const Bytes sk = qz_py::to_bytes(a[0], a.name(0));
  const auto key = parse_key(sk);
  // A stored key's labels are not checked when it is read; a path handed
  // back to the caller must be one the path parser would accept again.
  const std::vector<qz_bbg::Label>& labels = key->identity.labels();
  ok(qz_bbg::Identity::try_from_path(labels));
  std::string path;
  for (const qz_bbg::Label& label : labels) {
    const std::string_view text(reinterpret_cast<const char*>(label.data()), label.size());
    if (!qz_base::is_utf8(text)) qz_py::raise(PyExc_ValueError, "identity label is not valid UTF-8");
    if (!path.empty()) path += '/';
    path += text;
  }
  return qz_py::new_str(path);
}

Ref kem_wrap(PyObject*, const Args& a) {
  const Bytes mpk = qz_py::to_bytes(a[0], a.name(0));
  const std::string_view id_path = qz_py::to_str(a[1], a.name(1));
  const Bytes cek = qz_py::to_bytes(a[2], a.name(2));
  const auto params = parse_params(mpk);
  if (cek.size() != qz_bbg::kCekLen) qz_py::raise(PyExc_ValueError, "cek must be exactly 32 bytes");
  const qz_bbg::Identity id = ok(qz_bbg::Identity::try_from_str_path(id_path));
  return qz_py::new_bytes(ok(qz_bbg::kem::kem_wrap(*params, id, cek.first<qz_bbg::kCekLen>())));
}

Ref kem_unwrap(PyObject*, const Args& a) {
  const Bytes mpk = qz_py::to_bytes(a[0], a.name(0));
  const Bytes sk = qz_py::to_bytes(a[1], a.name(1));
  const Bytes wrapped = qz_py::to_bytes(a[2], a.name(2));
  // The parameters are checked for form only: unwrapping needs the key alone.
  parse_params(mpk);
  const auto key = parse_key(sk);
  const qz_base::SecretArray<qz_bbg::kCekLen> cek = ok(qz_bbg::kem::kem_unwrap(*key, wrapped));
  return qz_py::new_bytes(cek.span());
}

Ref seal(PyObject*, const Args& a) {
  const Bytes mpk = qz_py::to_bytes(a[0], a.name(0));
  const std::string_view id_path = qz_py::to_str(a[1], a.name(1));
  const Bytes plaintext = qz_py::to_bytes(a[2], a.name(2));
  const Bytes aad = optional_aad(a, 3);
  const auto params = parse_params(mpk);
  const qz_bbg::Identity id = ok(qz_bbg::Identity::try_from_str_path(id_path));
  return qz_py::new_bytes(ok(qz_bbg::seal::seal_with_aad(*params, id, plaintext, aad)));
}

Ref open(PyObject*, const Args& a) {
  const Bytes mpk = qz_py::to_bytes(a[0], a.name(0));
  const Bytes sk = qz_py::to_bytes(a[1], a.name(1));
  const Bytes blob = qz_py::to_bytes(a[2], a.name(2));
  const Bytes aad = optional_aad(a, 3);
  parse_params(mpk);
  const auto key = parse_key(sk);
  return qz_py::new_bytes(ok(qz_bbg::seal::open_with_aad(*key, blob, aad)));
}

// Over the re-encoding of the parsed parameters, so that only a well-formed
// mpk has a fingerprint.
Ref mpk_fingerprint(PyObject*, const Args& a) {
  const Bytes mpk = qz_py::to_bytes(a[0], a.name(0));
  return qz_py::new_bytes(qz_base::sha256(parse_params(mpk)->to_bytes()));
}

Ref mpk_max_depth(PyObject*, const Args& a) {
  const Bytes mpk = qz_py::to_bytes(a[0], a.name(0));
  return qz_py::new_uint(parse_params(mpk)->max_depth());
}

// ---- definitions ----

constexpr char kSetupDoc[] = "Run BBG Setup for a fresh authority. Returns `(mpk_bytes, msk_bytes)`.";
constexpr char kKeygenDoc[] = "Generate the private key for `id_path` (slash-separated) from the msk.";
constexpr char kDelegateDoc[] = "Derive the key for `parent_sk`'s child labelled `child_label` \u2014 no msk.";
constexpr char kKeyIdPathDoc[] = "The slash-separated identity path a private key opens.";
constexpr char kKemWrapDoc[] = "Wrap a 32-byte CEK to `id_path` under the authority's mpk.";
constexpr char kKemUnwrapDoc[] = "Unwrap a wrapped CEK with a key on its identity path.";
constexpr char kSealDoc[] =
    "Seal a full group body to `id_path`: the blob a hibe group stores as its\n"
    "`ciphertext` (fresh CEK + KEM wrap + AES-256-GCM body, single encoding\n"
    "owned by the native library so no front end can ever fork the layout).\n"
    "\n"
    "`aad` (optional) binds additional authenticated data into the body tag:\n"
    "authenticated, not encrypted, not stored. The reader must supply the\n"
    "identical `aad` to open. Omitting it (or passing empty) uses the same wire\n"
    "shape as a plain seal; individual blobs are still randomized.";
constexpr char kOpenDoc[] =
    "Open a sealed group blob with a key on its identity path. If the blob was\n"
    "sealed with `aad`, the same `aad` MUST be supplied here or the open fails.";
constexpr char kMpkFingerprintDoc[] = "SHA-256 fingerprint of an authority's mpk (the manifest `mpk_fp`).";
constexpr char kMpkMaxDepthDoc[] =
    "The maximum identity-path depth an authority's mpk supports. Doubles as\n"
    "a parse check: raises ValueError on malformed mpk bytes.";

// None of them runs under the panic guard (guard class nullptr).
constexpr qz_py::Method kSetup{"setup", "(max_depth)", kSetupDoc, nullptr, &setup};
constexpr qz_py::Method kKeygen{"keygen", "(mpk, msk, id_path)", kKeygenDoc, nullptr, &keygen};
constexpr qz_py::Method kDelegate{"delegate", "(mpk, parent_sk, child_label)", kDelegateDoc, nullptr, &delegate};
constexpr qz_py::Method kKeyIdPath{"key_id_path", "(sk)", kKeyIdPathDoc, nullptr, &key_id_path};
constexpr qz_py::Method kKemWrap{"kem_wrap", "(mpk, id_path, cek)", kKemWrapDoc, nullptr, &kem_wrap};
constexpr qz_py::Method kKemUnwrap{"kem_unwrap", "(mpk, sk, wrapped)", kKemUnwrapDoc, nullptr, &kem_unwrap};
constexpr qz_py::Method kSeal{"seal", "(mpk, id_path, plaintext, aad=None)", kSealDoc, nullptr, &seal};
constexpr qz_py::Method kOpen{"open", "(mpk, sk, blob, aad=None)", kOpenDoc, nullptr, &open};
constexpr qz_py::Method kMpkFingerprint{"mpk_fingerprint", "(mpk)", kMpkFingerprintDoc, nullptr, &mpk_fingerprint};
constexpr qz_py::Method kMpkMaxDepth{"mpk_max_depth", "(mpk)", kMpkMaxDepthDoc, nullptr, &mpk_max_depth};

constexpr char kModuleName[] = "hibe";

}  // namespace

void populate(PyObject* module) {
  using qz_py::register_into;
  register_into(module, qz_py::function<kSetup>(kModuleName));
  register_into(module, qz_py::function<kKeygen>(kModuleName));
  register_into(module, qz_py::function<kDelegate>(kModuleName));
  register_into(module, qz_py::function<kKeyIdPath>(kModuleName));
  register_into(module, qz_py::function<kKemWrap>(kModuleName));
  register_into(module, qz_py::function<kKemUnwrap>(kModuleName));
  register_into(module, qz_py::function<kSeal>(kModuleName));
  register_into(module, qz_py::function<kOpen>(kModuleName));
  register_into(module, qz_py::function<kMpkFingerprint>(kModuleName));
  register_into(module, qz_py::function<kMpkMaxDepth>(kModuleName));
  register_into(module, Ref::borrow(hibe_crypto_error()));
}

Ref build_module() {
  Ref module = qz_py::new_module(kModuleName);
  populate(module.get());
  return module;
}

}  // namespace qz_hibe_py
