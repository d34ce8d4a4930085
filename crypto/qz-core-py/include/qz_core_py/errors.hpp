#pragma once
// The exception classes of the `core` submodule and the one mapping from
// engine errors to Python exceptions.
#include <string>
#include <utility>

#include "qz_core/error.hpp"
#include "qz_py/python.hpp"

namespace qz_core_py {

// The three exception classes, each created once per process on first use
// ("_core." qualified names, base Exception, no docstring). Borrowed.
PyObject* qz_runtime_error();
PyObject* not_entitled();
PyObject* not_a_publisher();

// The panic guard of `core` members: a qz_py::Method or Getter naming this
// as its guard reports a panic as QzRuntimeError
// "internal error (panic): <panic text>".
inline PyObject* panic_guard() { return qz_runtime_error(); }

// A Python exception to raise: its class (borrowed, lives for the process)
// and its one str argument.
struct PyError {
  PyObject* type;
  std::string message;
};

// The mapping of each engine error kind to its class and message.
PyError err_to_py(qz_core::Error error);

// Sets the mapped exception and throws qz_py::ErrorAlreadySet.
[[noreturn]] void raise_engine_error(qz_core::Error error);

// The value of a successful engine call, or the mapped exception.
template <class T>
T value_or_raise(qz_core::Result<T>&& result) {
  if (!result) raise_engine_error(std::move(result.error()));
  return std::move(*result);
}
inline void value_or_raise(qz_core::Status&& status) {
  if (!status) raise_engine_error(std::move(status.error()));
}

}  // namespace qz_core_py
