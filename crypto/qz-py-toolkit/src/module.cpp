/*
 * Builds modules and what they export. register_into sets an attribute and appends its name to the
 * module's __all__, creating the list on first use, so __all__ keeps registration order. Exception
 * classes come from PyErr_NewException.
 */
#include "qz_py/module.hpp"

#include <string>

#include "qz_base/panic.hpp"

namespace qz_py {

void register_into(PyObject* module, std::string_view name, const Ref& obj) {
  // A NULL value would delete the attribute instead of setting it.
  if (!obj) throw_error_already_set();
  Ref key = new_str(name);
  Ref all = Ref::steal(PyObject_GetAttrString(module, "__all__"));
  // Only a missing __all__ is tolerated; any other lookup error is re-raised.
  if (!all) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw_error_already_set();
    PyErr_Clear();
    all = Ref::checked(PyList_New(0));
    if (PyObject_SetAttrString(module, "__all__", all.get()) != 0) throw_error_already_set();
  }
  if (PyList_Append(all.get(), key.get()) != 0) throw_error_already_set();
  if (PyObject_SetAttr(module, key.get(), obj.get()) != 0) throw_error_already_set();
}

void register_into(PyObject* module, const Ref& obj) {
  Ref name = Ref::checked(PyObject_GetAttrString(obj.get(), "__name__"));
  register_into(module, utf8(name.get()), obj);
}

Ref new_module(const char* name) { return Ref::checked(PyModule_New(name)); }

Ref new_exception_class(const char* qualified_name, PyObject* base) {
  PyObject* cls = PyErr_NewException(qualified_name, base, nullptr);
  // Failing to create an exception class is treated as a panic, not a Python error.
  if (cls == nullptr) {
    PyErr_Clear();
    qz_base::panic(std::string("failed to create the exception class ") + qualified_name);
  }
  return Ref::steal(cls);
}

}  // namespace qz_py
