#pragma once
// Modules and what is registered into them.
#include <atomic>
#include <string_view>

#include "qz_py/ref.hpp"

namespace qz_py {

// Registers `obj` into `module` under `name`: appends the name to the
// module's `__all__` (a list made by the first registration) and then sets
// the attribute, so `__all__` lists the names in registration order.
// Throws ErrorAlreadySet when the interpreter refuses a step.
void register_into(PyObject* module, std::string_view name, const Ref& obj);
// The same under the object's own `__name__` (a function's name, a class's
// or exception class's name, a module's name).
void register_into(PyObject* module, const Ref& obj);

// A plain module object made by name alone (no definition, state or
// initialiser; its __doc__ is None).
Ref new_module(const char* name);

// A process-wide cell for one Python object, filled once under the
// interpreter lock (deliberately without a C++ static-initialisation lock:
// the maker runs Python code, which may let another thread in). The object
// is kept for the rest of the process.
class OnceCell {
 public:
  template <class Make>
  PyObject* get(Make&& make) {
    PyObject* value = value_.load(std::memory_order_acquire);
    if (value != nullptr) return value;
    Ref made = make();
    PyObject* expected = nullptr;
    if (value_.compare_exchange_strong(expected, made.get(), std::memory_order_acq_rel)) return made.release();
    return expected;  // filled meanwhile by a nested call; ours is dropped
  }
  PyObject* peek() const { return value_.load(std::memory_order_acquire); }

 private:
  std::atomic<PyObject*> value_{nullptr};
};

// A new exception class from a qualified name ("_core.QzRuntimeError"),
// base `base` and no docstring or class dictionary. The interpreter refusing
// is a panic.
Ref new_exception_class(const char* qualified_name, PyObject* base);

}  // namespace qz_py
