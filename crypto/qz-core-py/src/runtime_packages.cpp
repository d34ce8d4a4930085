// The package verbs of the `Runtime` class: export a package of local
// state, absorb a package into it, and bundle fresh reader kits for an
// agent runtime.
#include <optional>
#include <string>
#include <vector>

#include "qz_core/runtime_export.hpp"
#include "qz_core_py/conflicts.hpp"
#include "qz_core_py/convert.hpp"
#include "qz_core_py/errors.hpp"
#include "qz_core_py/runtime.hpp"
#include "qz_py/callable.hpp"
#include "qz_py/extract.hpp"
#include "runtime_methods.hpp"

namespace qz_core_py {
namespace {

using qz_py::Args;
using qz_py::Ref;
using detail::optional_str;

// A list or tuple (any sequence but a str) of str.
std::vector<std::string> str_list(const Args& a, std::size_t i) {
  // A str is rejected explicitly because it is itself a sequence of one-character strs. An empty
  // list or tuple gives an empty vector.
  PyObject* obj = a[i];
  if (PyUnicode_Check(obj) || !PySequence_Check(obj)) qz_py::raise_type_error(a.name(i), "a sequence of str", obj);
  const Py_ssize_t n = PySequence_Size(obj);
  // PySequence_Size returns -1 with an exception set when the size cannot be read.
  if (n < 0) qz_py::throw_error_already_set();
  std::vector<std::string> out;
  for (Py_ssize_t k = 0; k < n; ++k) {
    // PySequence_GetItem returns a new reference, which Ref::checked owns until the end of the
    // iteration.
    Ref item = Ref::checked(PySequence_GetItem(obj, k));
    out.emplace_back(qz_py::to_str(item.get(), a.name(i)));
  }
  return out;
}

// PyDict_SetItemString copies the key and adds its own reference to value, so the caller's Ref
// stays valid.
void set_item(const Ref& dict, const char* key, const Ref& value) {
  if (PyDict_SetItemString(dict.get(), key, value.get()) != 0) qz_py::throw_error_already_set();
}

// Takes out_path and kind, then the optional to_did, scope, confirm_includes_secrets, groups and
// package_body. groups set to None leaves the option unset, which differs from passing an empty
// list.
Ref export_package(PyObject* self, const Args& a) {
  const auto rt = qz_py::borrow_shared<PyRuntime>(self);
  const std::string out_path(qz_py::to_str(a[0], a.name(0)));
  const std::string kind_text(qz_py::to_str(a[1], a.name(1)));
  qz_core::runtime_export::ExportOptions o;
  o.to_did = optional_str(a, 2);
  o.scope = optional_str(a, 3);
  // An absent argument, meaning a null slot, counts as False.
  o.confirm_includes_secrets = a[4] != nullptr && qz_py::to_bool(a[4], a.name(4));
  if (!a.is_none(5)) o.groups = str_list(a, 5);
  if (!a.is_none(6)) o.package_body = qz_py::to_bytes_like(a[6], a.name(6));
  // The kind is checked only after every other argument has been converted; unknown wire text
  // raises ValueError with the text quoted.
  o.kind = qz_core::qzpkg::kind_from_wire(kind_text);
  if (!o.kind) qz_py::raise(PyExc_ValueError, "unknown manifest kind: " + qz_core::quoted(kind_text));
  // Reader kits addressed to another device travel sealed to it; a bundle
  // kept by this device (no addressee, or itself) stays a private backup.
  if (*o.kind == qz_core::qzpkg::ManifestKind::KitBundle && o.to_did && *o.to_did != rt->runtime->device_key().did()) {
    o.seal_for_recipients = {*o.to_did};
  }
  // A kit bundle addressed to another device is recorded: its receiver is
  // then a device this installation knows.
  const std::string path =
      value_or_raise(qz_core::runtime_export::export_and_record(*rt->runtime, out_path, std::move(o)));
  // Returns the path that the engine reports, which may differ from the out_path string passed in.
  return qz_py::new_str(path);
}

// Every receipt dict has the same keys. derived_state is None when the receipt has none, and
// conflicts is a list that may be empty, converted one entry at a time by conflict_to_py.
Ref receipt_to_py(const qz_core::runtime_export::AbsorbReceipt& r) {
  Ref dict = Ref::checked(PyDict_New());
  set_item(dict, "kind", qz_py::new_str(r.kind));
  set_item(dict, "accepted_count", qz_py::new_uint(r.accepted_count));
  set_item(dict, "deduped_count", qz_py::new_uint(r.deduped_count));
  set_item(dict, "noop", qz_py::boolean(r.noop));
  set_item(dict, "derived_state", r.derived_state ? json_to_py(qz_core::to_json(*r.derived_state)) : qz_py::none());
  Ref conflicts = Ref::checked(PyList_New(0));
  for (const qz_core::admin_cache::ChainConflict& c : r.conflicts) {
    Ref item = conflict_to_py(c);
    if (PyList_Append(conflicts.get(), item.get()) != 0) qz_py::throw_error_already_set();
  }
  set_item(dict, "conflicts", conflicts);
  set_item(dict, "legacy_status", qz_py::new_str(r.legacy_status));
  set_item(dict, "legacy_reason", qz_py::new_str(r.legacy_reason));
  return dict;
}

// Source handling mirrors qzpkg_read: bytes-like is tried first, a str is a path, and any other
// type raises ValueError.
Ref absorb(PyObject* self, const Args& a) {
  const auto rt = qz_py::borrow_shared<PyRuntime>(self);
  PyObject* source = a[0];
  std::optional<std::vector<std::uint8_t>> bytes = qz_py::try_bytes_like(source);
  qz_core::Result<qz_core::runtime_export::AbsorbReceipt> receipt =
      std::unexpected(qz_core::Error::internal("not absorbed"));
  if (bytes) {
    receipt = qz_core::runtime_export::absorb(*rt->runtime, qz_core::qzpkg::PackageSource::from_bytes(*bytes));
  } else if (PyUnicode_Check(source)) {
    std::string path(qz_py::to_str(source, a.name(0)));
    receipt = qz_core::runtime_export::absorb(*rt->runtime, qz_core::qzpkg::PackageSource::from_path(std::move(path)));
  } else {
    qz_py::raise(PyExc_ValueError, "absorb: source must be bytes or a path string");
  }
  return receipt_to_py(value_or_raise(std::move(receipt)));
}

// groups is required here and must be a sequence of str; label is optional. The engine's path for
// the written package is returned as a str.
Ref admin_add_agent_runtime(PyObject* self, const Args& a) {
  const auto rt = qz_py::borrow_shared<PyRuntime>(self);
  const std::string runtime_did(qz_py::to_str(a[0], a.name(0)));
  const std::vector<std::string> groups = str_list(a, 1);
  const std::string out_path(qz_py::to_str(a[2], a.name(2)));
  const std::optional<std::string> label = optional_str(a, 3);
  const std::string path = value_or_raise(
      qz_core::runtime_export::admin_add_agent_runtime(*rt->runtime, runtime_did, groups, out_path, label));
  return qz_py::new_str(path);
}

constexpr char kAgentDoc[] =
    "Mint ryx reader kits for `runtime_did` in every named group and in\n"
    "\"qz.agents\", then write exactly those kits as one `kit_bundle` package,\n"
    "sealed to `runtime_did`, at `out_path` and return its path. `label`,\n"
    "when given, is written beside the package as `<out_path>.label`.";

constexpr char kExportDoc[] = "Pack a `.qzpkg` from local ceremony state.";
constexpr char kAbsorbDoc[] = "Apply a `.qzpkg` to local state. `source` may be a path string or bytes.";

constexpr qz_py::Method kExport{
    "Runtime.export",
    "($self, out_path, kind, to_did=None, scope=None, confirm_includes_secrets=False, groups=None, package_body=None)",
    kExportDoc, &panic_guard, &export_package};
constexpr qz_py::Method kAgent{"Runtime.admin_add_agent_runtime", "($self, runtime_did, groups, out_path, label=None)",
                               kAgentDoc, &panic_guard, &admin_add_agent_runtime};
constexpr qz_py::Method kAbsorb{"Runtime.absorb", "($self, source)", kAbsorbDoc, &panic_guard, &absorb};

}  // namespace

namespace detail {

// Placed right after the read methods and before close in the Runtime method table.
std::vector<PyMethodDef> agent_method_defs() { return {qz_py::method_def<kAgent>()}; }

std::vector<PyMethodDef> package_method_defs() {
  using qz_py::method_def;
  return {method_def<kExport>(), method_def<kAbsorb>()};
}

}  // namespace detail
}  // namespace qz_core_py
