#pragma once
// Python classes whose instances carry one C++ value.
//
// For a payload type T, specialise
//
//   template <> struct qz_py::PyClass<T> { static qz_py::TypeSpec spec(); };
//
// `type_object<T>()` creates the class from that spec once per process (a
// heap type from PyType_FromSpec, not subclassable), `new_instance<T>(...)`
// makes an instance with T constructed in place, and `borrow_shared<T>` /
// `borrow_exclusive<T>` check an object's type and take its borrow flag for
// the duration of a call. The instance's T is destroyed when the
// interpreter frees the object.
#include <atomic>
#include <cstddef>
#include <memory>
#include <new>
#include <utility>
#include <vector>

#include "qz_py/guard.hpp"
#include "qz_py/ref.hpp"

namespace qz_py {

struct TypeSpec {
  const char* name = nullptr;            // qualified: "qz_core._core.Runtime" gives __module__ "qz_core._core"
  const char* doc = nullptr;             // class docstring, or nullptr for none
  const char* text_signature = nullptr;  // "(seed=None)" for a class with a constructor
  std::vector<PyMethodDef> methods;      // in table order
  std::vector<PyGetSetDef> getsets;      // in table order
  newfunc constructor = nullptr;         // nullptr: calling the class raises TypeError
  reprfunc repr = nullptr;
};

template <class T>
struct PyClass;  // static TypeSpec spec();

namespace detail {

template <class T>
struct Object {
  PyObject_HEAD
  BorrowFlag borrow;
  bool constructed;
  alignas(T) unsigned char storage[sizeof(T)];

  T& value() noexcept { return *std::launder(reinterpret_cast<T*>(storage)); }
};

// Allocation through the interpreter aligns to 16 bytes.
template <class T>
constexpr bool kPayloadFits = alignof(T) <= 16;

// Creates the heap type: basic size `basicsize`, the PyType_Spec's tables copied to
// process-lifetime storage, `dealloc` as the destructor slot. Throws
// ErrorAlreadySet when the interpreter refuses.
PyObject* make_type(const TypeSpec& spec, int basicsize, destructor dealloc);

// Frees an instance after its payload is gone (tp_free, then the instance's
// reference to its heap type).
void free_instance(PyObject* self) noexcept;

template <class T>
void dealloc(PyObject* self) noexcept {
  auto* obj = reinterpret_cast<Object<T>*>(self);
  if (obj->constructed) {
    obj->constructed = false;
    obj->value().~T();
  }
  obj->borrow.~BorrowFlag();
  free_instance(self);
}

// Interpreter-lock-protected once-cell of the type object.
template <class T>
inline std::atomic<PyObject*> type_cell{nullptr};

[[noreturn]] void raise_wrong_self(PyObject* self, PyTypeObject* expected);

}  // namespace detail

// The class of payload T, created on first use and kept for the process.
template <class T>
PyTypeObject* type_object() {
  static_assert(detail::kPayloadFits<T>, "payload alignment exceeds what the interpreter's allocator provides");
  PyObject* type = detail::type_cell<T>.load(std::memory_order_acquire);
  if (type == nullptr) {
    PyObject* made = detail::make_type(PyClass<T>::spec(), static_cast<int>(sizeof(detail::Object<T>)),
                                       &detail::dealloc<T>);
    PyObject* expected = nullptr;
    if (detail::type_cell<T>.compare_exchange_strong(expected, made, std::memory_order_acq_rel)) {
      type = made;
    } else {
      Py_DECREF(made);  // made by a nested first use; keep the first
      type = expected;
    }
  }
  return reinterpret_cast<PyTypeObject*>(type);
}

// Whether `obj` is an instance of T's class.
template <class T>
bool is_instance(PyObject* obj) {
  return Py_TYPE(obj) == type_object<T>();
}

// A new instance holding T(args...). If T's constructor throws, the half-made
// object is released without running ~T.
template <class T, class... A>
Ref new_instance(A&&... args) {
  PyTypeObject* type = type_object<T>();
  auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
  Ref obj = Ref::checked(alloc(type, 0));
  auto* raw = reinterpret_cast<detail::Object<T>*>(obj.get());
  new (&raw->borrow) BorrowFlag();
  raw->constructed = false;
  new (raw->storage) T(std::forward<A>(args)...);
  raw->constructed = true;
  return obj;
}

// The payload of `self` under a shared or exclusive borrow, released when
// the handle goes. A `self` of another type raises TypeError.
template <class T>
class Shared {
 public:
  explicit Shared(PyObject* self) : obj_(checked(self)), borrow_(obj_->borrow, self) {}
  const T& operator*() const { return obj_->value(); }
  const T* operator->() const { return &obj_->value(); }

 private:
  static detail::Object<T>* checked(PyObject* self) {
    if (self == nullptr || !is_instance<T>(self)) detail::raise_wrong_self(self, type_object<T>());
    return reinterpret_cast<detail::Object<T>*>(self);
  }
  detail::Object<T>* obj_;
  SharedBorrow borrow_;
};

template <class T>
class Exclusive {
 public:
  explicit Exclusive(PyObject* self) : obj_(checked(self)), borrow_(obj_->borrow, self) {}
  T& operator*() const { return obj_->value(); }
  T* operator->() const { return &obj_->value(); }

 private:
  static detail::Object<T>* checked(PyObject* self) {
    if (self == nullptr || !is_instance<T>(self)) detail::raise_wrong_self(self, type_object<T>());
    return reinterpret_cast<detail::Object<T>*>(self);
  }
  detail::Object<T>* obj_;
  ExclusiveBorrow borrow_;
};

template <class T>
Shared<T> borrow_shared(PyObject* self) {
  return Shared<T>(self);
}
template <class T>
Exclusive<T> borrow_exclusive(PyObject* self) {
  return Exclusive<T>(self);
}

}  // namespace qz_py
