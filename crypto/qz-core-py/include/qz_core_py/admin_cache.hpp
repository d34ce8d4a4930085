#pragma once
// The `AdminStateCache` class of `core`: one engine cache behind a mutex of
// its own. Instances come only from `Runtime.admin_cache`; calling the
// class raises TypeError.
#include "qz_base/sync.hpp"
#include "qz_core/admin_cache.hpp"
#include "qz_py/callable.hpp"
#include "qz_py/type.hpp"

namespace qz_core_py {

struct PyAdminStateCache {
  explicit PyAdminStateCache(qz_core::admin_cache::AdminStateCache c) : cache("AdminStateCache mutex", std::move(c)) {}
  qz_base::PoisonMutex<qz_core::admin_cache::AdminStateCache> cache;
};

// The Runtime method that makes one ("admin_cache($self)").
PyMethodDef runtime_admin_cache_method_def();

}  // namespace qz_core_py

template <>
struct qz_py::PyClass<qz_core_py::PyAdminStateCache> {
  static TypeSpec spec();
};
