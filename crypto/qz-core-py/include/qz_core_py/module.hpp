#pragma once
// The `core` submodule of qz._native.
#include "qz_py/ref.hpp"

namespace qz_core_py {

// Registers the members of `core` into `module`, in their fixed order:
// Runtime, QzRuntimeError, NotEntitled, NotAPublisher, perf_snapshot,
// perf_reset, config_load_summary, the `admin` submodule (each also
// appended to `__all__`).
// Throws qz_py::ErrorAlreadySet when the interpreter refuses a step.
void populate(PyObject* module);

// A new plain module named "core", filled by `populate`. The caller
// registers it into its parent and publishes it in sys.modules.
qz_py::Ref build_module();

}  // namespace qz_core_py
