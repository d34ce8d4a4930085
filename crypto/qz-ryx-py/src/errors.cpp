/*
 * Makes the submodule's two exception classes on first request, each cached in its own OnceCell,
 * and maps a scheme error onto one of them; raise_ryx_error builds the PyError through err_to_py
 * and hands its class and message to qz_py::raise.
 */
#include "qz_ryx_py/errors.hpp"

#include "qz_py/module.hpp"
#include "qz_py/ref.hpp"

namespace qz_ryx_py {
namespace {

qz_py::OnceCell g_not_entitled;
qz_py::OnceCell g_ryx_runtime_error;

}  // namespace

PyObject* not_entitled() {
  return g_not_entitled.get([] { return qz_py::new_exception_class("_core.NotEntitled", PyExc_Exception); });
}

PyObject* ryx_runtime_error() {
  return g_ryx_runtime_error.get(
      [] { return qz_py::new_exception_class("_core.RyxRuntimeError", PyExc_Exception); });
}

PyError err_to_py(qz_ryx::Error error) {
  if (error.kind() == qz_ryx::Error::Kind::NotEntitled) return {not_entitled(), "reader not entitled"};
  return {ryx_runtime_error(), error.message()};
}

void raise_ryx_error(qz_ryx::Error error) {
  PyError e = err_to_py(std::move(error));
  qz_py::raise(e.type, e.message);
}

}  // namespace qz_ryx_py
