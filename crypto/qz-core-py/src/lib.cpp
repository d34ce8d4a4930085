// Registration of the `core` submodule.
#include "qz_core_py/admin.hpp"
#include "qz_core_py/admin_cache.hpp"
#include "qz_core_py/errors.hpp"
#include "qz_core_py/functions.hpp"
#include "qz_core_py/module.hpp"
#include "qz_core_py/runtime.hpp"
#include "qz_py/module.hpp"

namespace qz_core_py {
namespace {

constexpr char kModuleName[] = "core";

}  // namespace

// Registration order is the module's attribute order: classes, then the
// exception classes, then the functions, and the `admin` submodule last.
void populate(PyObject* module) {
  using qz_py::Ref;
  using qz_py::register_into;
  register_into(module, Ref::borrow(reinterpret_cast<PyObject*>(qz_py::type_object<PyRuntime>())));
  register_into(module, Ref::borrow(reinterpret_cast<PyObject*>(qz_py::type_object<PyAdminStateCache>())));
  register_into(module, Ref::borrow(qz_runtime_error()));
  register_into(module, Ref::borrow(not_entitled()));
  register_into(module, Ref::borrow(not_a_publisher()));
  register_into(module, perf_snapshot_function(kModuleName));
  register_into(module, perf_reset_function(kModuleName));
  register_package_functions(module, kModuleName);
  register_into(module, config_load_summary_function(kModuleName));
  admin::register_module(module);
}

qz_py::Ref build_module() {
  qz_py::Ref module = qz_py::new_module(kModuleName);
  populate(module.get());
  return module;
}

}  // namespace qz_core_py
