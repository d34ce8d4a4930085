// Module functions of `core` over package files and manifests, with no
// Runtime: read and write ".qzpkg" files, normalise a manifest, its signing
// bytes, its signature check, and the list of package kinds.
#include <optional>
#include <string>
#include <vector>

#include "qz_core/qzpkg/manifest.hpp"
#include "qz_core/qzpkg/zip.hpp"
#include "qz_core_py/convert.hpp"
#include "qz_core_py/errors.hpp"
#include "qz_core_py/functions.hpp"
#include "qz_py/callable.hpp"
#include "qz_py/extract.hpp"
#include "qz_py/module.hpp"

namespace qz_core_py {
namespace {

using qz_core::qzpkg::Manifest;
using qz_py::Args;
using qz_py::Ref;

// A manifest wire dict through the engine's parser.
Manifest manifest_from_dict(PyObject* dict) { return value_or_raise(Manifest::from_json(pydict_to_json(dict))); }

// Reads a package from either in-memory bytes or a path. The bytes-like test runs first, so any
// object try_bytes_like accepts is read from memory; only a str is taken as a filesystem path, and
// every other type raises ValueError. The result is a 2-tuple: the manifest as a dict, and a dict
// that maps each body member name to its bytes.
Ref qzpkg_read(PyObject*, const Args& a) {
  PyObject* source = a[0];
  std::optional<std::vector<std::uint8_t>> bytes = qz_py::try_bytes_like(source);
  // The Result starts as an internal error so it holds a value before either branch runs; only a
  // branch that actually reads a package replaces it.
  qz_core::Result<qz_core::qzpkg::Package> read = std::unexpected(qz_core::Error::internal("unread"));
  if (bytes) {
    read = qz_core::qzpkg::zip_read::read_qzpkg(qz_core::qzpkg::PackageSource::from_bytes(*bytes));
  } else if (PyUnicode_Check(source)) {
    std::string path(qz_py::to_str(source, a.name(0)));
    read = qz_core::qzpkg::zip_read::read_qzpkg(qz_core::qzpkg::PackageSource::from_path(std::move(path)));
  } else {
    qz_py::raise(PyExc_ValueError, "qzpkg_read: source must be bytes or a path string");
  }
  // The manifest dict comes from the parsed Manifest's to_json, so the caller gets the engine's
  // normalised form of the manifest.
  qz_core::qzpkg::Package pkg = value_or_raise(std::move(read));
  Ref manifest = json_to_py(pkg.manifest.to_json());
  Ref body = Ref::checked(PyDict_New());
  // PyDict_SetItem does not steal references; key and value keep their own Refs and release them
  // at the end of each iteration.
  for (const auto& [name, content] : pkg.body) {
    Ref key = qz_py::new_str(name);
    Ref value = qz_py::new_bytes(content);
    if (PyDict_SetItem(body.get(), key.get(), value.get()) != 0) qz_py::throw_error_already_set();
  }
  // PyTuple_Pack adds its own references, so the tuple outlives the local manifest and body Refs.
  return Ref::checked(PyTuple_Pack(2, manifest.get(), body.get()));
}

// Writes a package from a path string, a manifest dict and a dict of body files. The manifest is
// parsed before the body is converted, so an invalid manifest raises before anything is read from
// body_files or written to disk.
Ref qzpkg_write(PyObject*, const Args& a) {
  const std::string out_path(qz_py::to_str(a[0], a.name(0)));
  PyObject* manifest_doc = qz_py::to_dict(a[1], a.name(1));
  PyObject* body_files = qz_py::to_dict(a[2], a.name(2));
  const Manifest manifest = manifest_from_dict(manifest_doc);
  qz_core::qzpkg::BodyMembers body;
  Py_ssize_t pos = 0;
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  // PyDict_Next yields borrowed key and value pointers. Each key must be a str and each value must
  // be bytes-like, and a conversion error on either names the body_files argument.
  while (PyDict_Next(body_files, &pos, &key, &value)) {
    std::string name(qz_py::to_str(key, a.name(2)));
    body.insert_or_assign(std::move(name), qz_py::to_bytes_like(value, a.name(2)));
  }
  // Only the error side of the write result is used; on success the function returns the out_path
  // string the caller passed in, re-encoded as a str.
  value_or_raise(qz_core::qzpkg::zip_write::write_qzpkg(out_path, manifest, body));
  return Ref::checked(PyUnicode_FromStringAndSize(out_path.data(), static_cast<Py_ssize_t>(out_path.size())));
}

// Round-trips dict to JSON, to Manifest, to JSON and back to a dict. Anything the engine parser
// rejects raises, and the output is whatever the parser keeps.
Ref manifest_to_dict(PyObject*, const Args& a) {
  return json_to_py(manifest_from_dict(qz_py::to_dict(a[0], a.name(0))).to_json());
}

// Both the parse and signing_bytes can fail, and either failure raises; on success the canonical
// bytes come back as Python bytes.
Ref manifest_signing_bytes(PyObject*, const Args& a) {
  const Manifest manifest = manifest_from_dict(qz_py::to_dict(a[0], a.name(0)));
  return qz_py::new_bytes(value_or_raise(manifest.signing_bytes()));
}

// The verification Result is reduced to a bool, so a signature that fails to verify returns False
// instead of raising. Only a manifest dict that cannot be parsed raises here.
Ref manifest_verify_signature(PyObject*, const Args& a) {
  const Manifest manifest = manifest_from_dict(qz_py::to_dict(a[0], a.name(0)));
  return qz_py::boolean(qz_core::qzpkg::sign::verify_manifest(manifest).has_value());
}

// The list keeps the order of all_kinds() and holds each kind's wire name, the same text
// kind_from_wire accepts in Runtime.export.
Ref manifest_known_kinds(PyObject*, const Args&) {
  Ref list = Ref::checked(PyList_New(0));
  for (qz_core::qzpkg::ManifestKind kind : qz_core::qzpkg::all_kinds()) {
    Ref name = qz_py::new_str(qz_core::qzpkg::wire_name(kind));
    if (PyList_Append(list.get(), name.get()) != 0) qz_py::throw_error_already_set();
  }
  return list;
}

constexpr char kQzpkgReadDoc[] = "Read a `.qzpkg` (path string or bytes) and return `(manifest_dict, body_dict)`.";
constexpr char kQzpkgWriteDoc[] = "Write a `.qzpkg` at `out_path` from a manifest wire dict + body file map.";
constexpr char kManifestToDictDoc[] = "Normalize a manifest wire dict through the engine's manifest parser.";
constexpr char kManifestSigningBytesDoc[] =
    "Return the canonical signing bytes for a manifest wire dict.\n"
    "`manifest_signature_b64` is stripped by the engine.";
constexpr char kManifestVerifySignatureDoc[] =
    "Return True iff the manifest signature verifies against\n"
    "`publisher_identity`.";
constexpr char kManifestKnownKindsDoc[] =
    "List the manifest kinds recognized by the engine: the single source\n"
    "of truth for the kind catalog shared by every implementation.";

// Each Method binds the Python name, the text signature shown to introspection, the docstring, the
// panic_guard wrapper and the handler.
constexpr qz_py::Method kQzpkgRead{"qzpkg_read", "(source)", kQzpkgReadDoc, &panic_guard, &qzpkg_read};
constexpr qz_py::Method kQzpkgWrite{"qzpkg_write", "(out_path, manifest_doc, body_files)", kQzpkgWriteDoc,
                                    &panic_guard, &qzpkg_write};
constexpr qz_py::Method kManifestToDict{"manifest_to_dict", "(manifest_doc)", kManifestToDictDoc, &panic_guard,
                                        &manifest_to_dict};
constexpr qz_py::Method kManifestSigningBytes{"manifest_signing_bytes", "(manifest_doc)", kManifestSigningBytesDoc,
                                              &panic_guard, &manifest_signing_bytes};
constexpr qz_py::Method kManifestVerifySignature{"manifest_verify_signature", "(manifest_doc)",
                                                 kManifestVerifySignatureDoc, &panic_guard,
                                                 &manifest_verify_signature};
constexpr qz_py::Method kManifestKnownKinds{"manifest_known_kinds", "()", kManifestKnownKindsDoc, &panic_guard,
                                            &manifest_known_kinds};

}  // namespace

// The registration order decides the order of the module's attributes, and it differs from the
// order in which the Methods are declared above.
void register_package_functions(PyObject* module, const char* module_name) {
  qz_py::register_into(module, qz_py::function<kManifestKnownKinds>(module_name));
  qz_py::register_into(module, qz_py::function<kManifestToDict>(module_name));
  qz_py::register_into(module, qz_py::function<kManifestSigningBytes>(module_name));
  qz_py::register_into(module, qz_py::function<kManifestVerifySignature>(module_name));
  qz_py::register_into(module, qz_py::function<kQzpkgRead>(module_name));
  qz_py::register_into(module, qz_py::function<kQzpkgWrite>(module_name));
}

}  // namespace qz_core_py
