/*
 * Wraps CPython calls so that a failure sets a Python exception and throws ErrorAlreadySet.
 * Ref::checked applies this to the constructors for str, bytes and int objects.
 */
#include "qz_py/ref.hpp"

#include <limits>

namespace qz_py {

void throw_error_already_set() {
  // Makes sure an exception is pending whenever ErrorAlreadySet is thrown, so the code that
  // catches it never returns NULL without one.
  if (PyErr_Occurred() == nullptr)
    PyErr_SetString(PyExc_SystemError, "a native call failed without setting an exception");
  throw ErrorAlreadySet{};
}

void set_error(PyObject* type, std::string_view message) noexcept {
  // Invalid UTF-8 in the message is replaced rather than refused, so the intended exception type
  // is still raised.
  PyObject* text = PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()), "replace");
  if (text == nullptr) return;  // the decoder's own error (memory) stays set
  PyErr_SetObject(type, text);
  Py_DECREF(text);
}

void raise(PyObject* type, std::string_view message) {
  set_error(type, message);
  throw_error_already_set();
}

Ref new_str(std::string_view utf8) {
  // Decodes strictly, unlike set_error: invalid UTF-8 raises UnicodeDecodeError.
  return Ref::checked(PyUnicode_DecodeUTF8(utf8.data(), static_cast<Py_ssize_t>(utf8.size()), "strict"));
}

Ref new_bytes(std::span<const std::uint8_t> bytes) {
  return Ref::checked(
      PyBytes_FromStringAndSize(reinterpret_cast<const char*>(bytes.data()), static_cast<Py_ssize_t>(bytes.size())));
}

Ref new_bytes(std::string_view bytes) {
  return Ref::checked(PyBytes_FromStringAndSize(bytes.data(), static_cast<Py_ssize_t>(bytes.size())));
}

Ref new_int(std::int64_t value) { return Ref::checked(PyLong_FromLongLong(value)); }
Ref new_uint(std::uint64_t value) { return Ref::checked(PyLong_FromUnsignedLongLong(value)); }

std::string_view utf8(PyObject* str) {
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(str, &size);
  if (data == nullptr) throw_error_already_set();
  return {data, static_cast<std::size_t>(size)};
}

std::string type_name(PyTypeObject* type) {
  Ref name = Ref::checked(PyType_GetName(type));
  return std::string(utf8(name.get()));
}

}  // namespace qz_py
