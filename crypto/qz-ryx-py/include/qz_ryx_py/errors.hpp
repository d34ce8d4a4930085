#pragma once
// The exception classes of the `ryx` submodule and the one mapping from
// scheme errors to Python exceptions.
#include <string>
#include <utility>

#include "qz_py/python.hpp"
#include "qz_ryx/result.hpp"

namespace qz_ryx_py {

// The two exception classes, each created once per process on first use
// ("_core." qualified names, base Exception, no docstring). Borrowed.
// `not_entitled()` is a class of its own: core's NotEntitled has the same
// qualified name but neither catches the other.
PyObject* not_entitled();
PyObject* ryx_runtime_error();

// A Python exception to raise: its class (borrowed, lives for the process)
// and its one str argument.
struct PyError {
  PyObject* type;
  std::string message;
};

// Not entitled becomes NotEntitled("reader not entitled") (the scheme's long
// text names the possible causes, which a reader-facing error should not
// spell out); every other kind is RyxRuntimeError with the scheme's text.
PyError err_to_py(qz_ryx::Error error);

// Sets the mapped exception and throws qz_py::ErrorAlreadySet.
[[noreturn]] void raise_ryx_error(qz_ryx::Error error);

// The value of a successful scheme call, or the mapped exception.
template <class T>
T value_or_raise(qz_ryx::Result<T>&& result) {
  if (!result) raise_ryx_error(std::move(result.error()));
  return std::move(*result);
}
inline void value_or_raise(qz_ryx::Status&& status) {
  if (!status) raise_ryx_error(std::move(status.error()));
}

}  // namespace qz_ryx_py
