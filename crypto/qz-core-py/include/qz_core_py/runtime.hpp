#pragma once
// The `Runtime` class of `core`: one shared reference to an engine runtime.
// Instances come only from `Runtime.init`; calling the class raises
// TypeError. Every method takes a shared borrow of the instance.
#include <memory>

#include "qz_core/runtime.hpp"
#include "qz_py/type.hpp"

namespace qz_core_py {

struct PyRuntime {
  std::shared_ptr<qz_core::Runtime> runtime;
};

}  // namespace qz_core_py

template <>
struct qz_py::PyClass<qz_core_py::PyRuntime> {
  static TypeSpec spec();
};
