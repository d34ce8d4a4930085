// Assembly of the extension module qz._native: the initialiser, the latch
// that keeps the module to the first interpreter that imported it, and the
// builder that fills it with its submodules.
//
// The engine's process-wide state (perf counters, level threshold, the
// class and exception objects) is shared by every interpreter in the
// process, and the objects are created in the first interpreter; a second
// interpreter could only ever see objects it does not own. So only one
// interpreter may have the module.
#include <atomic>
#include <cstdint>

#include "qz_core_py/module.hpp"
#include "qz_py/guard.hpp"
#include "qz_py/module.hpp"
#include "qz_py/python.hpp"
#include "qz_py/ref.hpp"
#include "qz_hibe_py/module.hpp"
#include "qz_ryx_py/module.hpp"

namespace {

using qz_py::Ref;

// Single-phase initialisation with no per-module state: a later call of the
// initialiser hands back the module built first (the interpreter would
// instead copy a dict for a module whose state size is -1, without asking
// us, also in a second interpreter).
PyModuleDef g_native_def = {
    PyModuleDef_HEAD_INIT,
    "_native",  // m_name
    "",         // m_doc
    0,          // m_size
    nullptr,    // m_methods
    nullptr,    // m_slots
    nullptr,    // m_traverse
    nullptr,    // m_clear
    nullptr,    // m_free
};

// The id of the interpreter that first ran the initialiser; -1 for none.
std::atomic<std::int64_t> g_interpreter{-1};
// The built module, kept for the process once a build succeeds.
qz_py::OnceCell g_module;

constexpr char kSubinterpreterMessage[] =
    "qz._native does not support sub-interpreters: it was first imported by another interpreter of this process";

void set_module_item(PyObject* modules, const char* key, const Ref& value) {
  if (PyObject_SetItem(modules, Ref(qz_py::new_str(key)).get(), value.get()) != 0) qz_py::throw_error_already_set();
}

// Fills `native` with its submodules and publishes them in sys.modules.
void make_def(PyObject* native) {
  Ref core = qz_core_py::build_module();
  qz_py::register_into(native, core);

  Ref ryx = qz_ryx_py::build_module();
  qz_py::register_into(native, ryx);
  Ref hibe = qz_hibe_py::build_module();
  qz_py::register_into(native, hibe);

  Ref sys = Ref::checked(PyImport_ImportModule("sys"));
  Ref modules = Ref::checked(PyObject_GetAttrString(sys.get(), "modules"));
  set_module_item(modules.get(), "qz._native.core", core);
  set_module_item(modules.get(), "qz._native.ryx", ryx);
  set_module_item(modules.get(), "qz._native.hibe", hibe);
  // core.admin is always there by now; should reading it fail anyway, the
  // module is still usable without this key, so the error is dropped.
  Ref admin = Ref::steal(PyObject_GetAttrString(core.get(), "admin"));
  if (admin) {
    set_module_item(modules.get(), "qz._native.core.admin", admin);
  } else {
    PyErr_Clear();
  }
}

Ref init_module() {
  PyInterpreterState* interp = PyInterpreterState_Get();
  const std::int64_t id = PyInterpreterState_GetID(interp);
  if (id < 0) {
    if (PyErr_Occurred() == nullptr) qz_py::raise(PyExc_SystemError, "cannot read the current interpreter's id");
    qz_py::throw_error_already_set();
  }
  std::int64_t expected = -1;
  if (!g_interpreter.compare_exchange_strong(expected, id) && expected != id)
    qz_py::raise(PyExc_ImportError, kSubinterpreterMessage);

  if (PyObject* built = g_module.peek()) return Ref::borrow(built);
  Ref native = Ref::checked(PyModule_Create2(&g_native_def, PYTHON_API_VERSION));
  make_def(native.get());
  // The cell takes its own reference; a failed build leaves it empty.
  return Ref::borrow(g_module.get([&] { return native; }));
}

}  // namespace

PyMODINIT_FUNC PyInit__native(void) {
  return qz_py::boundary([] { return init_module(); });
}
