/*
 * Turns C++ failures into Python exceptions and guards native objects against overlapping calls. A
 * panic is reported either as _core.Panic, created on first use and derived from BaseException so
 * that except Exception does not catch it, or as a class the caller chooses, with an
 * internal-error prefix. BorrowFlag counts shared borrows or holds one exclusive mark.
 * SharedBorrow and ExclusiveBorrow raise RuntimeError naming the owner's type when the flag
 * refuses them.
 */
#include "qz_py/guard.hpp"

#include "qz_base/panic.hpp"
#include "qz_py/module.hpp"

namespace qz_py {
namespace {

OnceCell g_panic_exception;

std::string owner_name(PyObject* owner) {
  Ref name = Ref::steal(PyType_GetName(Py_TYPE(owner)));
  if (name) {
    Py_ssize_t size = 0;
    if (const char* text = PyUnicode_AsUTF8AndSize(name.get(), &size)) return std::string(text, size);
  }
  // Clears any error from the lookup so the RuntimeError built from this name is the exception
  // raised, falling back to "object".
  PyErr_Clear();
  return "object";
}

}  // namespace

PyObject* panic_exception() {
  return g_panic_exception.get([] { return new_exception_class("_core.Panic", PyExc_BaseException); });
}

void set_panic_error(std::exception_ptr payload) noexcept {
  try {
    const std::string message = qz_base::panic_message(payload);
    PyObject* cls = nullptr;
    try {
      cls = panic_exception();
    } catch (...) {
      // The interpreter cannot even make the class: report what we can.
      PyErr_Clear();
      cls = PyExc_SystemError;
    }
    set_error(cls, message);
  } catch (...) {
    // Not even the message could be built.
    PyErr_NoMemory();
  }
}

void set_guarded_panic_error(PyObject* cls, std::exception_ptr payload) noexcept {
  try {
    set_error(cls, "internal error (panic): " + qz_base::panic_message(payload));
  } catch (...) {
    PyErr_NoMemory();
  }
}

bool BorrowFlag::try_shared() noexcept {
  std::intptr_t cur = state_.load(std::memory_order_relaxed);
  // Retries while concurrent changes make the swap fail, and gives up only once an exclusive
  // borrow holds the flag.
  while (cur != kExclusive) {
    if (state_.compare_exchange_weak(cur, cur + 1, std::memory_order_acquire, std::memory_order_relaxed)) return true;
  }
  return false;
}

bool BorrowFlag::try_exclusive() noexcept {
  // Succeeds only from 0, that is with no shared or exclusive borrow outstanding.
  std::intptr_t expected = 0;
  return state_.compare_exchange_strong(expected, kExclusive, std::memory_order_acquire, std::memory_order_relaxed);
}

SharedBorrow::SharedBorrow(BorrowFlag& flag, PyObject* owner) : flag_(&flag) {
  if (!flag.try_shared())
    raise(PyExc_RuntimeError, owner_name(owner) + " is in use by a call that changes it and cannot be read now");
}

ExclusiveBorrow::ExclusiveBorrow(BorrowFlag& flag, PyObject* owner) : flag_(&flag) {
  if (!flag.try_exclusive())
    raise(PyExc_RuntimeError, owner_name(owner) + " is in use by another call and cannot be changed now");
}

}  // namespace qz_py
