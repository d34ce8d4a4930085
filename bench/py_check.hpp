#pragma once
// For benchmarks that call into the interpreter: takes a new reference, or on
// a Python error prints the traceback and aborts the run.
#include <cstdlib>

#include "qz_py/ref.hpp"

namespace qz_bench {

inline qz_py::Ref check(PyObject* obj) {
  if (obj == nullptr) {
    PyErr_Print();
    std::abort();
  }
  return qz_py::Ref::steal(obj);
}

}  // namespace qz_bench
