#include "qz_py/type.hpp"

#include <algorithm>
#include <string>

#include "qz_py/callable.hpp"

namespace qz_py::detail {
namespace {

// tp_new of a class without a constructor: instances come only from the
// system (new_instance), never from calling the class.
PyObject* no_constructor(PyTypeObject* type, PyObject*, PyObject*) noexcept {
  Ref name = Ref::steal(PyType_GetName(type));
  if (!name) return nullptr;
  PyErr_Format(PyExc_TypeError, "No constructor defined for %U", name.get());
  return nullptr;
}

}  // namespace

PyObject* make_type(const TypeSpec& spec, int basicsize, destructor dealloc) {
  // The interpreter keeps pointers into the method and getset tables and the
  // name, so they are copied to storage that lives as long as the process.
  auto* methods = new PyMethodDef[spec.methods.size() + 1]{};
  std::copy(spec.methods.begin(), spec.methods.end(), methods);
  auto* getsets = new PyGetSetDef[spec.getsets.size() + 1]{};
  std::copy(spec.getsets.begin(), spec.getsets.end(), getsets);
  const char* name = keep_text(spec.name);

  const char* doc = nullptr;
  if (spec.text_signature != nullptr) {
    doc = doc_with_signature(short_name(name), spec.text_signature, spec.doc);
  } else if (spec.doc != nullptr) {
    doc = spec.doc;
  }

  std::vector<PyType_Slot> slots;
  slots.push_back({Py_tp_dealloc, reinterpret_cast<void*>(dealloc)});
  slots.push_back({Py_tp_new, reinterpret_cast<void*>(spec.constructor != nullptr ? spec.constructor
                                                                                  : &no_constructor)});
  if (!spec.methods.empty()) slots.push_back({Py_tp_methods, methods});
  if (!spec.getsets.empty()) slots.push_back({Py_tp_getset, getsets});
  if (spec.repr != nullptr) slots.push_back({Py_tp_repr, reinterpret_cast<void*>(spec.repr)});
  if (doc != nullptr) slots.push_back({Py_tp_doc, const_cast<char*>(doc)});
  slots.push_back({0, nullptr});

  PyType_Spec type_spec{name, basicsize, 0, Py_TPFLAGS_DEFAULT, slots.data()};
  PyObject* type = PyType_FromSpec(&type_spec);
  if (type == nullptr) throw_error_already_set();
  return type;
}

void free_instance(PyObject* self) noexcept {
  PyTypeObject* type = Py_TYPE(self);
  auto tp_free = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
  tp_free(self);
  Py_DECREF(type);  // instances of heap types own a reference to their type
}

void raise_wrong_self(PyObject* self, PyTypeObject* expected) {
  std::string msg = "descriptor requires a '" + type_name(expected) + "' object but received '";
  msg += self == nullptr ? std::string("NULL") : type_name_of(self);
  msg += "'";
  raise(PyExc_TypeError, msg);
}

}  // namespace qz_py::detail
