// The `admin` submodule: kinds(), reduce(envelope), validate_emit(event_type,
// fields). Refusals of the reducer and of the catalog check are ValueError
// with the engine's own texts.
#include "qz_core_py/admin.hpp"

#include <string_view>

#include "qz_core/admin_catalog.hpp"
#include "qz_core/admin_reduce.hpp"
#include "qz_core_py/convert.hpp"
#include "qz_core_py/errors.hpp"
#include "qz_py/callable.hpp"
#include "qz_py/extract.hpp"
#include "qz_py/module.hpp"

namespace qz_core_py::admin {
namespace {

namespace catalog = qz_core::admin_catalog;
using qz_py::Args;
using qz_py::Ref;

// The name of the new submodule, also passed to each of its three functions as their module name.
constexpr char kModuleName[] = "admin";

// A refusal by the interpreter leaves its Python error set and becomes the binding's C++ throw, so
// a caller never carries on with a half-filled dict.
void set_item(const Ref& dict, const char* key, const Ref& value) {
  if (PyDict_SetItemString(dict.get(), key, value.get()) != 0) qz_py::throw_error_already_set();
}

void append(const Ref& list, const Ref& item) {
  if (PyList_Append(list.get(), item.get()) != 0) qz_py::throw_error_already_set();
}

// Builds one dict per catalog kind, in the catalog's order, holding event_type, sign, sync and
// schema. The schema is a list with one two-item [field name, wire type name] list per field, so a
// kind with two fields gives a schema of two pairs.
Ref kinds(PyObject*, const Args&) {
  Ref out = Ref::checked(PyList_New(0));
  for (const catalog::AdminKindSpec& k : catalog::catalog()) {
    Ref schema = Ref::checked(PyList_New(0));
    for (const catalog::AdminFieldSpec& f : k.fields) {
      Ref name = qz_py::new_str(f.name);
      Ref type = qz_py::new_str(catalog::wire_name(f.type));
      Ref pair = Ref::checked(PyList_New(0));
      append(pair, name);
      append(pair, type);
      append(schema, pair);
    }
    Ref entry = Ref::checked(PyDict_New());
    set_item(entry, "event_type", qz_py::new_str(k.event_type));
    set_item(entry, "sign", qz_py::boolean(k.sign));
    set_item(entry, "sync", qz_py::boolean(k.sync));
    set_item(entry, "schema", schema);
    append(out, entry);
  }
  return out;
}

// The envelope must be a dict, or the extractor refuses it under the parameter's name. It is
// converted to JSON, and a non-str key or an unsupported value fails there, before the reducer
// runs. The delta is returned as Python values.
Ref reduce(PyObject*, const Args& a) {
  PyObject* dict = qz_py::to_dict(a[0], a.name(0));
  const qz_core::Json envelope = pydict_to_json(dict);
  auto delta = qz_core::admin_reduce::reduce(envelope);
  if (!delta) qz_py::raise(PyExc_ValueError, delta.error().message());
  return json_to_py(qz_core::admin_reduce::to_json(*delta));
}

// The whole fields dict is converted to JSON before the catalog check, so conversion errors
// surface first. A passing check returns None.
Ref validate_emit(PyObject*, const Args& a) {
  const std::string_view event_type = qz_py::to_str(a[0], a.name(0));
  PyObject* dict = qz_py::to_dict(a[1], a.name(1));
  const qz_core::Json fields = pydict_to_json(dict);
  if (auto checked = catalog::validate_emit(event_type, fields); !checked) {
    qz_py::raise(PyExc_ValueError, checked.error().message());
  }
  return qz_py::none();
}

// Each function names panic_guard, so an engine panic surfaces as QzRuntimeError. None of the
// three carries a docstring.
constexpr qz_py::Method kKinds{"kinds", "()", nullptr, &panic_guard, &kinds};
constexpr qz_py::Method kReduce{"reduce", "(envelope)", nullptr, &panic_guard, &reduce};
constexpr qz_py::Method kValidateEmit{"validate_emit", "(event_type, fields)", nullptr, &panic_guard, &validate_emit};

}  // namespace

// The functions are registered in listing order, and only then is the filled submodule registered
// into core.
void register_module(PyObject* core) {
  Ref module = qz_py::new_module(kModuleName);
  qz_py::register_into(module.get(), qz_py::function<kKinds>(kModuleName));
  qz_py::register_into(module.get(), qz_py::function<kReduce>(kModuleName));
  qz_py::register_into(module.get(), qz_py::function<kValidateEmit>(kModuleName));
  qz_py::register_into(core, module);
}

}  // namespace qz_core_py::admin
