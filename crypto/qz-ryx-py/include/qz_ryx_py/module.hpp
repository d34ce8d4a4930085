#pragma once
// The `ryx` submodule of qz._native.
#include "qz_py/ref.hpp"

namespace qz_ryx_py {

// Registers the members of `ryx` into `module`, in their fixed order:
// PublisherState, RetiredPublisherState, RotationOutcome, decrypt,
// ciphertext_publisher_id, kit_publisher_id, kit_leaf, tree_height,
// max_leaves, build_envelope_line, NotEntitled, RyxRuntimeError (each also
// appended to `__all__`). Throws qz_py::ErrorAlreadySet when the interpreter refuses a
// step.
void populate(PyObject* module);

// A new plain module named "ryx", filled by `populate`. The caller registers
// it into its parent and publishes it in sys.modules.
qz_py::Ref build_module();

}  // namespace qz_ryx_py
