#pragma once
// Functions, methods, getters and constructors written as plain C++
// functions and exposed through the interpreter's calling conventions.
//
// A definition is a constant with static storage:
//
//   Ref emit(PyObject* self, const qz_py::Args& args);
//   constexpr qz_py::Method kEmit{"Runtime.emit",
//       "($self, level, event_type, fields, sign=None)", kEmitDoc,
//       &qz_core_py::qz_runtime_error, &emit};
//   ... qz_py::method_def<kEmit>() ...
//
// The text signature gives the parameter names for argument binding and
// becomes the docstring header "emit($self, ...)\n--\n\n", from which the
// interpreter derives `__text_signature__` (and `__doc__` from the rest, or
// None when there is no text).
//
// Order of one call: bind the arguments (errors before anything runs), then
// the body, under the panic guard when the definition names a guard class.
#include <string>
#include <string_view>

#include "qz_py/args.hpp"
#include "qz_py/guard.hpp"
#include "qz_py/ref.hpp"

namespace qz_py {

// Returns the class that the panic guard raises (borrowed); nullptr in a
// definition means the body runs without the guard.
using GuardClass = PyObject* (*)();

struct Method {
  const char* qualname;   // "Runtime.emit"; the part after the last dot is the Python name
  const char* signature;  // "($self, level, ...)"; no "$self" for module functions and static methods
  const char* doc;        // text after the signature, or nullptr
  GuardClass guard;
  Ref (*body)(PyObject* self, const Args& args);  // self: the instance, the module or NULL
};

struct Getter {
  const char* qualname;  // "PublisherState.epoch"
  const char* doc;       // or nullptr
  GuardClass guard;
  Ref (*body)(PyObject* self);
};

struct Constructor {
  const char* qualname;   // "PublisherState"
  const char* signature;  // "(seed=None)"
  GuardClass guard;
  Ref (*body)(PyTypeObject* type, const Args& args);
};

// A string that lives as long as the process (definitions handed to the
// interpreter point into it).
const char* keep_text(std::string text);
// "name(sig)\n--\n\n" + doc, kept for the process.
const char* doc_with_signature(std::string_view name, std::string_view signature, const char* doc);
// The last dot-separated component of a qualified name.
std::string_view short_name(std::string_view qualname);

namespace detail {

inline PyObject* guard_class(GuardClass g) { return g == nullptr ? nullptr : g(); }

template <const Method& M>
const Signature& method_signature() {
  static const Signature sig = Signature::parse(M.qualname, M.signature);
  return sig;
}

template <const Method& M>
PyObject* fastcall(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
  return boundary([&]() -> Ref {
    const Args bound = bind(method_signature<M>(), args, nargs, kwnames);
    return guarded(guard_class(M.guard), [&] { return M.body(self, bound); });
  });
}

template <const Getter& G>
PyObject* get(PyObject* self, void*) noexcept {
  return boundary([&]() -> Ref { return guarded(guard_class(G.guard), [&] { return G.body(self); }); });
}

template <const Constructor& C>
PyObject* construct(PyTypeObject* type, PyObject* args, PyObject* kwargs) noexcept {
  return boundary([&]() -> Ref {
    static const Signature sig = Signature::parse(C.qualname, C.signature);
    const Args bound = bind(sig, args, kwargs);
    return guarded(guard_class(C.guard), [&] { return C.body(type, bound); });
  });
}

template <GuardClass G, Ref (*Body)(PyObject*)>
PyObject* unary(PyObject* self) noexcept {
  return boundary([&]() -> Ref { return guarded(guard_class(G), [&] { return Body(self); }); });
}

}  // namespace detail

// The method-table entry of `M` (METH_FASTCALL | METH_KEYWORDS plus
// `extra_flags`, e.g. METH_STATIC).
template <const Method& M>
PyMethodDef method_def(int extra_flags = 0) {
  const std::string_view name = short_name(M.qualname);
  return PyMethodDef{keep_text(std::string(name)),
                     reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&detail::fastcall<M>)),
                     METH_FASTCALL | METH_KEYWORDS | extra_flags, doc_with_signature(name, M.signature, M.doc)};
}

template <const Getter& G>
PyGetSetDef getter_def() {
  return PyGetSetDef{keep_text(std::string(short_name(G.qualname))), &detail::get<G>, nullptr,
                     G.doc, nullptr};
}

// A new builtin function object for the module function `M`, whose
// `__module__` is `module_name`.
template <const Method& M>
Ref function(const char* module_name) {
  static PyMethodDef def = method_def<M>();
  Ref name = new_str(module_name);
  return Ref::checked(PyCFunction_NewEx(&def, nullptr, name.get()));
}

// The tp_new slot of a class with a constructor.
template <const Constructor& C>
newfunc constructor_slot() {
  return &detail::construct<C>;
}

// A reprfunc-shaped slot (e.g. Py_tp_repr) running `Body` at the boundary.
template <GuardClass G, Ref (*Body)(PyObject*)>
reprfunc unary_slot() {
  return &detail::unary<G, Body>;
}

}  // namespace qz_py
