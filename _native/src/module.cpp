// Module assembly of qz._native. For now the module only creates itself;
// the submodules are registered here as they arrive.
#include <Python.h>

namespace {

PyModuleDef native_module = {
    PyModuleDef_HEAD_INIT,
    "_native",
    "qz native engine",
    -1,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

PyMODINIT_FUNC PyInit__native(void) { return PyModule_Create(&native_module); }
