/*
 * Creates the three exception classes of `core` lazily and maps each engine error variant to a
 * class and message. raise_engine_error raises the mapped pair through qz_py::raise.
 */
#include "qz_core_py/errors.hpp"

#include <variant>

#include "qz_py/module.hpp"
#include "qz_py/ref.hpp"

namespace qz_core_py {
namespace {

// Each cell holds one class, made on the first call of its accessor and returned unchanged on
// every later call.
qz_py::OnceCell g_qz_runtime_error;
qz_py::OnceCell g_not_entitled;
qz_py::OnceCell g_not_a_publisher;

}  // namespace

PyObject* qz_runtime_error() {
  return g_qz_runtime_error.get(
      [] { return qz_py::new_exception_class("_core.QzRuntimeError", PyExc_Exception); });
}

PyObject* not_entitled() {
  return g_not_entitled.get([] { return qz_py::new_exception_class("_core.NotEntitled", PyExc_Exception); });
}

PyObject* not_a_publisher() {
  return g_not_a_publisher.get(
      [] { return qz_py::new_exception_class("_core.NotAPublisher", PyExc_Exception); });
}

// std::visit needs an overload for every payload alternative, so an engine error kind with no line
// here fails to compile. Map keeps the whole error: some kinds use the engine's full message(),
// while others build their text from payload fields. For example, Malformed with what "header" and
// reason "too short" gives ValueError "malformed header: too short".
PyError err_to_py(qz_core::Error error) {
  using E = qz_core::Error;
  struct Map {
    const E& error;
    // Configuration and data faults are the caller's: ValueError. Several
    // kinds drop the engine's own prefix so Python sees the bare text.
    PyError operator()(const E::InvalidConfig& e) const { return {PyExc_ValueError, e.reason}; }
    PyError operator()(const E::Malformed& e) const {
      return {PyExc_ValueError, std::string("malformed ") + e.what + ": " + e.reason};
    }
    // NotEntitled carries only the group name as its text. NotAPublisher joins the group and the
    // reason with ": ".
    PyError operator()(const E::NotEntitled& e) const { return {not_entitled(), e.group}; }
    PyError operator()(const E::NotAPublisher& e) const { return {not_a_publisher(), e.group + ": " + e.reason}; }
    // Exactly OSError, made from the text alone: no errno-based subclass.
    PyError operator()(const E::Io& e) const { return {PyExc_OSError, e.error.text()}; }
    // JSON, cipher, Ryx, not-implemented, internal, entry and keystore faults all become
    // QzRuntimeError with the engine's full message.
    PyError operator()(const E::Json&) const { return {qz_runtime_error(), error.message()}; }
    PyError operator()(const E::Yaml& e) const { return {PyExc_ValueError, e.message}; }
    PyError operator()(const E::MissingEnvVar&) const { return {PyExc_ValueError, error.message()}; }
    PyError operator()(const E::MalformedEnvVar&) const { return {PyExc_ValueError, error.message()}; }
    PyError operator()(const E::Cipher&) const { return {qz_runtime_error(), error.message()}; }
    PyError operator()(const E::Ryx&) const { return {qz_runtime_error(), error.message()}; }
    PyError operator()(const E::NotImplemented&) const { return {qz_runtime_error(), error.message()}; }
    PyError operator()(const E::Internal&) const { return {qz_runtime_error(), error.message()}; }
    PyError operator()(const E::ReservedGroupName&) const { return {PyExc_ValueError, error.message()}; }
    PyError operator()(const E::EntryFailed&) const { return {qz_runtime_error(), error.message()}; }
    PyError operator()(const E::KeystoreDiverged&) const { return {qz_runtime_error(), error.message()}; }
  };
  return std::visit(Map{error}, error.payload());
}

// Takes the error by value and moves it into the mapping. qz_py::raise throws, so control never
// returns.
void raise_engine_error(qz_core::Error error) {
  PyError e = err_to_py(std::move(error));
  qz_py::raise(e.type, e.message);
}

}  // namespace qz_core_py
