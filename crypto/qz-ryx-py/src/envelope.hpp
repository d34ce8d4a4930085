#pragma once
// The envelope fast path's module function, for registration by the `ryx`
// submodule.
#include "qz_py/ref.hpp"

namespace qz_ryx_py {

// A new builtin function object for `build_envelope_line`, whose
// `__module__` is `module_name`.
qz_py::Ref build_envelope_line_function(const char* module_name);

}  // namespace qz_ryx_py
