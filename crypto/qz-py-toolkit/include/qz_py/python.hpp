#pragma once
// The one way the bindings include the interpreter's headers: always against
// the stable ABI of CPython 3.11, so that one built module serves every later
// interpreter version.
#ifndef Py_LIMITED_API
#error "qz_py: Py_LIMITED_API must be defined (0x030B0000) before Python.h is included"
#endif
#define PY_SSIZE_T_CLEAN
#include <Python.h>
