#pragma once
// Internal to qz_core_py: the pieces of the `Runtime` class that live in
// files of their own, in the order of the method table.
#include <vector>

#include "qz_py/python.hpp"

namespace qz_core_py::detail {

// read, read_with_verify, read_raw, secure_read.
std::vector<PyMethodDef> read_method_defs();

// admin_state.
std::vector<PyMethodDef> admin_state_method_defs();

// export, absorb.
std::vector<PyMethodDef> package_method_defs();

}  // namespace qz_core_py::detail
