#pragma once
// The `admin` submodule of `core`: the admin event catalog, its check and
// the admin event reducer, by exactly the rules the engine emits and
// replays with.
#include "qz_py/python.hpp"

namespace qz_core_py::admin {

// Creates the module "admin" with `kinds`, `reduce` and `validate_emit`
// (in this order, each `__module__` "admin") and registers it into `core`.
// Throws qz_py::ErrorAlreadySet when the interpreter refuses a step.
// (`register` itself is a C++ keyword.)
void register_module(PyObject* core);

}  // namespace qz_core_py::admin
