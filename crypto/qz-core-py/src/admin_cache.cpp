// The `AdminStateCache` class and `Runtime.admin_cache`.
//
// Every member holds the instance's mutex while it works on the engine
// cache and lets go of it before it builds Python objects or raises: a
// Python error is then never an unwinding through the mutex, and only a
// panic inside the engine poisons it.
#include "qz_core_py/admin_cache.hpp"

#include <optional>
#include <string>
#include <vector>

#include "qz_core_py/conflicts.hpp"
#include "qz_core_py/convert.hpp"
#include "qz_core_py/errors.hpp"
#include "qz_core_py/runtime.hpp"
#include "qz_py/extract.hpp"

namespace qz_core_py {
namespace {

using qz_core::Json;
using qz_core::admin_cache::AdminStateCache;
using qz_core::admin_cache::ChainConflict;
using qz_py::Args;
using qz_py::Ref;

// Borrows the instance as shared, locks its mutex and runs fn on the engine cache. The guard drops
// when this returns, so every caller builds Python objects and raises only after the lock is
// released. The const_cast is needed because the shared borrow gives a const view, while locking
// needs a mutable mutex.
template <class F>
auto with_cache(PyObject* self, F&& fn) {
  const auto obj = qz_py::borrow_shared<PyAdminStateCache>(self);
  auto& mutex = const_cast<PyAdminStateCache&>(*obj).cache;
  auto guard = mutex.lock();
  return fn(*guard);
}

// A new list of the converted items.
template <class T>
Ref list_of(const std::vector<T>& items, Ref (*convert)(const T&)) {
  // A failed append throws with the Python error set, and the partly filled list is released by
  // its Ref.
  Ref list = Ref::checked(PyList_New(0));
  for (const T& item : items) {
    Ref value = convert(item);
    if (PyList_Append(list.get(), value.get()) != 0) throw qz_py::ErrorAlreadySet();
  }
  return list;
}

Ref at_offset(PyObject* self) {
  return qz_py::new_uint(with_cache(self, [](AdminStateCache& c) { return c.at_offset(); }));
}

// A cache with no head row hash gives None.
Ref head_row_hash(PyObject* self) {
  const std::optional<std::string> head = with_cache(self, [](AdminStateCache& c) { return c.head_row_hash(); });
  return head ? qz_py::new_str(*head) : qz_py::none();
}

// The conflicts are copied out under the lock and converted one by one with conflict_to_py once it
// is released.
Ref head_conflicts(PyObject* self) {
  const std::vector<ChainConflict> conflicts =
      with_cache(self, [](AdminStateCache& c) { return c.head_conflicts(); });
  return list_of(conflicts, &conflict_to_py);
}

Ref diverged(PyObject* self, const Args&) {
  return qz_py::boolean(with_cache(self, [](AdminStateCache& c) { return c.diverged(); }));
}

// The Result is carried out of the lock and only then unpacked, so an engine error is raised with
// the mutex free. On success the refresh's unsigned value becomes a Python int.
Ref refresh(PyObject* self, const Args&) {
  auto grown = with_cache(self, [](AdminStateCache& c) { return c.refresh(); });
  return qz_py::new_uint(value_or_raise(std::move(grown)));
}

Ref state(PyObject* self, const Args&) {
  auto doc = with_cache(self, [](AdminStateCache& c) { return c.state(); });
  return json_to_py(value_or_raise(std::move(doc)));
}

// include_revoked is False when the caller leaves it out. The cache is synced from the runtime and
// then read within one lock hold. If the sync fails, its error is returned at once and recipients
// is never consulted. The group text is copied into a std::string before locking.
Ref recipients(PyObject* self, const Args& a) {
  const std::string group(qz_py::to_str(a[0], a.name(0)));
  const bool include_revoked = a[1] == nullptr ? false : qz_py::to_bool(a[1], a.name(1));
  auto records = with_cache(self, [&](AdminStateCache& c) -> qz_core::Result<std::vector<Json>> {
    if (auto r = c.sync_from_runtime(); !r) return std::unexpected(std::move(r.error()));
    return c.recipients(group, include_revoked);
  });
  const std::vector<Json> kept = value_or_raise(std::move(records));
  return list_of(kept, &json_to_py);
}

// Builds a new engine cache over this instance's shared engine runtime. A construction failure is
// raised as the mapped engine exception.
Ref admin_cache(PyObject* self, const Args&) {
  const auto rt = qz_py::borrow_shared<PyRuntime>(self);
  AdminStateCache cache = value_or_raise(AdminStateCache::for_runtime(rt->runtime));
  return qz_py::new_instance<PyAdminStateCache>(std::move(cache));
}

// Guarded members report an engine panic as QzRuntimeError. at_offset, head_row_hash and diverged
// name no guard.
constexpr qz_py::GuardClass kGuarded = &panic_guard;
constexpr qz_py::GuardClass kUnguarded = nullptr;

constexpr qz_py::Getter kAtOffset{"AdminStateCache.at_offset", nullptr, kUnguarded, &at_offset};
constexpr qz_py::Getter kHeadRowHash{"AdminStateCache.head_row_hash", nullptr, kUnguarded, &head_row_hash};
constexpr qz_py::Getter kHeadConflicts{"AdminStateCache.head_conflicts", nullptr, kGuarded, &head_conflicts};
constexpr qz_py::Method kDiverged{"AdminStateCache.diverged", "($self)", nullptr, kUnguarded, &diverged};
constexpr qz_py::Method kRefresh{"AdminStateCache.refresh", "($self)", nullptr, kGuarded, &refresh};
constexpr qz_py::Method kState{"AdminStateCache.state", "($self)", nullptr, kGuarded, &state};
constexpr qz_py::Method kRecipients{"AdminStateCache.recipients", "($self, group, include_revoked=False)", nullptr,
                                    kGuarded, &recipients};
constexpr qz_py::Method kAdminCache{"Runtime.admin_cache", "($self)",
                                    "Construct an `AdminStateCache` backed by this runtime.", kGuarded,
                                    &admin_cache};

}  // namespace

// The method definition of Runtime.admin_cache, exposed for the table of the Runtime class.
PyMethodDef runtime_admin_cache_method_def() { return qz_py::method_def<kAdminCache>(); }

}  // namespace qz_core_py

// The class is exposed with three read-only properties and four methods, under the qualified name
// "qz_core._core.AdminStateCache".
qz_py::TypeSpec qz_py::PyClass<qz_core_py::PyAdminStateCache>::spec() {
  using namespace qz_core_py;
  TypeSpec s;
  s.name = "qz_core._core.AdminStateCache";
  s.getsets = {getter_def<kAtOffset>(), getter_def<kHeadRowHash>(), getter_def<kHeadConflicts>()};
  s.methods = {method_def<kDiverged>(), method_def<kRefresh>(), method_def<kState>(), method_def<kRecipients>()};
  return s;
}
