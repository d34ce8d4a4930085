#pragma once
// The module functions of `core`, as new function objects whose
// `__module__` is `module_name`.
#include "qz_py/ref.hpp"

namespace qz_core_py {

qz_py::Ref perf_snapshot_function(const char* module_name);
qz_py::Ref perf_reset_function(const char* module_name);
qz_py::Ref config_load_summary_function(const char* module_name);
// The six manifest and package functions, registered into `module` in
// their order of the module's listing.
void register_package_functions(PyObject* module, const char* module_name);

}  // namespace qz_core_py
