#pragma once
// Owning references to Python objects and the "a Python error is set"
// exception that carries a failure from deep inside a binding up to the
// call boundary (guard.hpp), where it becomes a NULL return.
//
// Everything here must run with the interpreter lock held.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "qz_py/python.hpp"

namespace qz_py {

// Thrown after a Python exception has been set; the call boundary returns
// NULL and lets the interpreter raise it.
struct ErrorAlreadySet {};

// Throws ErrorAlreadySet. A caller that reaches here without an error set
// (a C API contract broken) gets a SystemError rather than a silent NULL.
[[noreturn]] void throw_error_already_set();

// One strong reference. Moving transfers it, copying takes another one, the
// destructor gives it back.
class Ref {
 public:
  Ref() noexcept = default;
  // Takes over a new reference (may be NULL).
  static Ref steal(PyObject* obj) noexcept { return Ref(obj); }
  // Takes a new reference to a borrowed object (may be NULL).
  static Ref borrow(PyObject* obj) noexcept {
    Py_XINCREF(obj);
    return Ref(obj);
  }
  // Takes over the result of a C API call that returns a new reference or
  // NULL with an exception set; NULL throws ErrorAlreadySet.
  static Ref checked(PyObject* obj) {
    if (obj == nullptr) throw_error_already_set();
    return Ref(obj);
  }

  Ref(const Ref& other) noexcept : obj_(other.obj_) { Py_XINCREF(obj_); }
  Ref(Ref&& other) noexcept : obj_(std::exchange(other.obj_, nullptr)) {}
  Ref& operator=(Ref other) noexcept {
    std::swap(obj_, other.obj_);
    return *this;
  }
  ~Ref() { Py_XDECREF(obj_); }

  PyObject* get() const noexcept { return obj_; }
  explicit operator bool() const noexcept { return obj_ != nullptr; }
  // Hands the reference to the caller (who must release it).
  [[nodiscard]] PyObject* release() noexcept { return std::exchange(obj_, nullptr); }
  void reset() noexcept { Ref().swap(*this); }
  void swap(Ref& other) noexcept { std::swap(obj_, other.obj_); }

 private:
  explicit Ref(PyObject* obj) noexcept : obj_(obj) {}
  PyObject* obj_ = nullptr;
};

// Sets `type` with one str argument and throws ErrorAlreadySet. The text is
// decoded as UTF-8; an invalid sequence becomes U+FFFD rather than a second
// error.
[[noreturn]] void raise(PyObject* type, std::string_view message);
// Sets `type` with one str argument without throwing (for C-level slots).
void set_error(PyObject* type, std::string_view message) noexcept;

// New objects; a failure of the interpreter throws ErrorAlreadySet.
Ref new_str(std::string_view utf8);
Ref new_bytes(std::span<const std::uint8_t> bytes);
Ref new_bytes(std::string_view bytes);
Ref new_int(std::int64_t value);
Ref new_uint(std::uint64_t value);
inline Ref none() { return Ref::borrow(Py_None); }
inline Ref boolean(bool value) { return Ref::borrow(value ? Py_True : Py_False); }

// The UTF-8 text of a str (or subclass). Valid while `str` lives. Lone
// surrogates raise the interpreter's UnicodeEncodeError.
std::string_view utf8(PyObject* str);

// The __name__ of a type or of an object's type.
std::string type_name(PyTypeObject* type);
inline std::string type_name_of(PyObject* obj) { return type_name(Py_TYPE(obj)); }

}  // namespace qz_py
