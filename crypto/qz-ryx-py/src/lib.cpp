// The `ryx` submodule: reader-side functions over kits and ciphertexts in
// their wire forms, the build constants, and the registration of the whole
// submodule. The functions keep nothing between calls.
#include <cstdint>
#include <span>
#include <vector>

#include "qz_py/callable.hpp"
#include "qz_py/extract.hpp"
#include "qz_py/module.hpp"
#include "qz_ryx/ciphertext.hpp"
#include "qz_ryx/reader.hpp"
#include "qz_ryx/tree.hpp"
#include "qz_ryx_py/classes.hpp"
#include "qz_ryx_py/errors.hpp"
#include "qz_ryx_py/module.hpp"
#include "envelope.hpp"

namespace qz_ryx_py {
namespace {

using qz_py::Args;
using qz_py::Ref;

// Every argument is converted before any parsing, so a type error is
// reported ahead of a malformed artifact; then the kit is parsed before the
// ciphertext, and the first failure decides.
Ref decrypt(PyObject*, const Args& a) {
  const std::span<const std::uint8_t> kit_bytes = qz_py::to_bytes(a[0], a.name(0));
  const std::span<const std::uint8_t> ct_bytes = qz_py::to_bytes(a[1], a.name(1));
  const std::vector<std::uint8_t> aad = a.is_none(2) ? std::vector<std::uint8_t>{}
                                                     : qz_py::to_bytes_like(a[2], a.name(2));
  const qz_ryx::ReaderKit kit = value_or_raise(qz_ryx::ReaderKit::from_bytes(kit_bytes));
  const qz_ryx::Ciphertext ct = value_or_raise(qz_ryx::Ciphertext::from_bytes(ct_bytes));
  return qz_py::new_bytes(value_or_raise(kit.decrypt_with_aad(ct, aad)));
}

// The whole artifact is parsed although one field is returned, so bytes
// that merely start well (truncated, over-long) are refused.
Ref ciphertext_publisher_id(PyObject*, const Args& a) {
  const qz_ryx::Ciphertext ct = value_or_raise(qz_ryx::Ciphertext::from_bytes(qz_py::to_bytes(a[0], a.name(0))));
  return qz_py::new_bytes(ct.publisher_id);
}

Ref kit_publisher_id(PyObject*, const Args& a) {
  const qz_ryx::ReaderKit kit = value_or_raise(qz_ryx::ReaderKit::from_bytes(qz_py::to_bytes(a[0], a.name(0))));
  return qz_py::new_bytes(kit.publisher_id);
}

Ref kit_leaf(PyObject*, const Args& a) {
  const qz_ryx::ReaderKit kit = value_or_raise(qz_ryx::ReaderKit::from_bytes(qz_py::to_bytes(a[0], a.name(0))));
  return qz_py::new_uint(kit.leaf);
}

Ref tree_height(PyObject*, const Args&) { return qz_py::new_uint(qz_ryx::TREE_HEIGHT); }
Ref max_leaves(PyObject*, const Args&) { return qz_py::new_uint(qz_ryx::LEAF_COUNT); }

constexpr char kDecryptDoc[] =
    "Decrypt `ct_bytes` with `kit_bytes`. Returns plaintext bytes.\n\n"
    "Raises `ryx.NotEntitled` if the reader is not entitled to decrypt\n"
    "(revoked, or ciphertext from a different publisher / epoch). Raises\n"
    "`ryx.RyxRuntimeError` for malformed input.";
constexpr char kCiphertextPublisherIdDoc[] =
    "Extract the 32-byte publisher_id from a ciphertext without\n"
    "decrypting. Useful for routing: \"which publisher produced this?\"";

// No function runs under the panic guard (guard class nullptr).
constexpr qz_py::Method kDecrypt{"decrypt", "(kit_bytes, ct_bytes, aad=None)", kDecryptDoc, nullptr, &decrypt};
constexpr qz_py::Method kCiphertextPublisherId{"ciphertext_publisher_id", "(ct_bytes)", kCiphertextPublisherIdDoc,
                                               nullptr, &ciphertext_publisher_id};
constexpr qz_py::Method kKitPublisherId{"kit_publisher_id", "(kit_bytes)",
                                        "Extract the 32-byte publisher_id from a reader kit.", nullptr,
                                        &kit_publisher_id};
constexpr qz_py::Method kKitLeaf{"kit_leaf", "(kit_bytes)", "Extract the leaf index (u64) from a reader kit.", nullptr,
                                 &kit_leaf};
constexpr qz_py::Method kTreeHeight{"tree_height", "()", "Current hard-coded tree height for this build.", nullptr,
                                    &tree_height};
constexpr qz_py::Method kMaxLeaves{"max_leaves", "()", "Maximum number of leaves this build supports.", nullptr,
                                   &max_leaves};

constexpr char kModuleName[] = "ryx";

Ref type_ref(PyTypeObject* type) { return Ref::borrow(reinterpret_cast<PyObject*>(type)); }

}  // namespace

void populate(PyObject* module) {
  using qz_py::register_into;
  register_into(module, type_ref(qz_py::type_object<PyPublisherState>()));
  register_into(module, type_ref(qz_py::type_object<PyRetiredPublisherState>()));
  register_into(module, type_ref(qz_py::type_object<PyRotationOutcome>()));
  register_into(module, qz_py::function<kDecrypt>(kModuleName));
  register_into(module, qz_py::function<kCiphertextPublisherId>(kModuleName));
  register_into(module, qz_py::function<kKitPublisherId>(kModuleName));
  register_into(module, qz_py::function<kKitLeaf>(kModuleName));
  register_into(module, qz_py::function<kTreeHeight>(kModuleName));
  register_into(module, qz_py::function<kMaxLeaves>(kModuleName));
  register_into(module, build_envelope_line_function(kModuleName));
  register_into(module, Ref::borrow(not_entitled()));
  register_into(module, Ref::borrow(ryx_runtime_error()));
}

Ref build_module() {
  Ref module = qz_py::new_module(kModuleName);
  populate(module.get());
  return module;
}

}  // namespace qz_ryx_py
