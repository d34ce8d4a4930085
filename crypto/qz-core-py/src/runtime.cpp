// The `Runtime` class: construction from a configuration file, the device
// identity and main log path, the emit road, the group cipher reload and
// `close`. The reads are in runtime_read.cpp.
#include "qz_core_py/runtime.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "qz_core/perf.hpp"
#include "qz_core_py/admin_cache.hpp"
#include "qz_core_py/convert.hpp"
#include "qz_core_py/errors.hpp"
#include "qz_py/callable.hpp"
#include "qz_py/extract.hpp"
#include "runtime_methods.hpp"

namespace qz_core_py {
namespace {

using qz_core::Json;
using qz_py::Args;
using qz_py::Ref;
using detail::optional_str;

Ref init(PyObject*, const Args& a) {
  const std::string path(qz_py::to_str(a[0], a.name(0)));
  std::shared_ptr<qz_core::Runtime> runtime = value_or_raise(qz_core::Runtime::init_with_options(path));
  return qz_py::new_instance<PyRuntime>(std::move(runtime));
}

Ref did(PyObject* self, const Args&) {
  const auto rt = qz_py::borrow_shared<PyRuntime>(self);
  return qz_py::new_str(rt->runtime->device_key().did());
}

Ref log_path(PyObject* self, const Args&) {
  const auto rt = qz_py::borrow_shared<PyRuntime>(self);
  // Shown as the platform shows a path: invalid UTF-8 becomes U+FFFD. It
  // is the path as the configuration path given to `init` makes it.
  const std::string& path = rt->runtime->as_given().log_path;
  return Ref::checked(PyUnicode_DecodeUTF8(path.data(), static_cast<Py_ssize_t>(path.size()), "replace"));
}

Ref emit(PyObject* self, const Args& a) {
  const auto rt = qz_py::borrow_shared<PyRuntime>(self);
  // Every argument is checked before anything is converted or written.
  const std::string_view level = qz_py::to_str(a[0], a.name(0));
  const std::string_view event_type = qz_py::to_str(a[1], a.name(1));
  PyObject* fields = qz_py::to_dict(a[2], a.name(2));
  std::optional<std::string> timestamp = optional_str(a, 3);
  std::optional<std::string> event_id = optional_str(a, 4);
  const std::optional<bool> sign =
      a.is_none(5) ? std::nullopt : std::optional<bool>(qz_py::to_bool(a[5], a.name(5)));
  PyObject* aad_dict = a.is_none(6) ? nullptr : qz_py::to_dict(a[6], a.name(6));

  using Clock = std::chrono::steady_clock;
  std::optional<Clock::time_point> t0;
  if (qz_core::perf::ENABLED.load(std::memory_order_relaxed)) t0 = Clock::now();
  Json field_map = pydict_to_json(fields);
  const Json aad = aad_dict != nullptr ? pydict_to_json(aad_dict) : Json::object();
  if (t0) qz_core::perf::record("emit:py_dict_marshal", qz_core::perf::elapsed_ns(*t0));

  std::optional<Clock::time_point> t1;
  if (qz_core::perf::ENABLED.load(std::memory_order_relaxed)) t1 = Clock::now();
  std::optional<std::string> line = value_or_raise(rt->runtime->emit_inner(
      level, event_type, std::move(field_map), std::move(timestamp), std::move(event_id), sign, aad));
  Ref result = line ? qz_py::new_bytes(std::string_view(*line)) : qz_py::none();
  if (t1) qz_core::perf::record("emit:py_call_and_wrap", qz_core::perf::elapsed_ns(*t1));
  return result;
}

Ref reload_group_cipher(PyObject* self, const Args& a) {
  const auto rt = qz_py::borrow_shared<PyRuntime>(self);
  const std::string_view group = qz_py::to_str(a[0], a.name(0));
  // The engine leaves an unconfigured group alone, keeps the old cipher on
  // failure and discards a rebuilt publisher state: the recipient verbs
  // keep their own.
  value_or_raise(rt->runtime->reload_group_cipher(group));
  return qz_py::none();
}

// Nothing to do: the engine runtime and its log writers are released with
// the last holder. The instance stays usable.
Ref close(PyObject* self, const Args&) {
  const auto rt = qz_py::borrow_shared<PyRuntime>(self);
  return qz_py::none();
}

constexpr char kEmitDoc[] =
    "Emit one event. `fields` is a Python dict of the event's fields.\n"
    "\n"
    "Returns the envelope line as newline-terminated bytes, so that a\n"
    "Python-side dispatcher can hand it to handlers written in Python\n"
    "without rebuilding it, or None when the log-level threshold filtered\n"
    "the event out. (Returning the line is a change from earlier versions,\n"
    "which returned nothing.)\n"
    "\n"
    "`sign` overrides the configuration's `ceremony.sign` for this one call;\n"
    "None keeps the configured default.";

constexpr char kReloadDoc[] =
    "Rebuild a group's cipher from the keystore files on disk.\n"
    "\n"
    "Call this after an administrative change made outside this runtime's\n"
    "own admin verbs (notably the HIBE admin verbs, which rewrite the\n"
    "group's HIBE key files): the cached cipher would otherwise keep sealing\n"
    "to the old identity path.";

constexpr qz_py::GuardClass kGuarded = &panic_guard;
constexpr qz_py::GuardClass kUnguarded = nullptr;

constexpr qz_py::Method kInit{"Runtime.init", "(yaml_path)", nullptr, kGuarded, &init};
constexpr qz_py::Method kDid{"Runtime.did", "($self)", nullptr, kUnguarded, &did};
constexpr qz_py::Method kLogPath{"Runtime.log_path", "($self)", nullptr, kUnguarded, &log_path};
constexpr qz_py::Method kEmit{"Runtime.emit",
                              "($self, level, event_type, fields, timestamp=None, event_id=None, sign=None, aad=None)",
                              kEmitDoc, kGuarded, &emit};
constexpr qz_py::Method kReload{"Runtime.reload_group_cipher", "($self, group)", kReloadDoc, kGuarded,
                                &reload_group_cipher};
constexpr qz_py::Method kClose{"Runtime.close", "($self)", nullptr, kUnguarded, &close};

}  // namespace
}  // namespace qz_core_py

qz_py::TypeSpec qz_py::PyClass<qz_core_py::PyRuntime>::spec() {
  using namespace qz_core_py;
  TypeSpec s;
  s.name = "qz_core._core.Runtime";
  s.methods = {method_def<kInit>(METH_STATIC), method_def<kDid>(), method_def<kLogPath>(), method_def<kEmit>(),
               method_def<kReload>()};
  for (const PyMethodDef& def : qz_core_py::detail::read_method_defs()) s.methods.push_back(def);
  for (const PyMethodDef& def : qz_core_py::detail::agent_method_defs()) s.methods.push_back(def);
  // The recipient methods follow close, then admin_state, then the vault,
  // export/absorb and cache methods.
  s.methods.push_back(method_def<kClose>());
  for (const PyMethodDef& def : qz_core_py::detail::recipient_method_defs()) s.methods.push_back(def);
  for (const PyMethodDef& def : qz_core_py::detail::admin_state_method_defs()) s.methods.push_back(def);
  for (const PyMethodDef& def : qz_core_py::detail::vault_method_defs()) s.methods.push_back(def);
  for (const PyMethodDef& def : qz_core_py::detail::package_method_defs()) s.methods.push_back(def);
  // The cache method is the last one.
  s.methods.push_back(runtime_admin_cache_method_def());
  return s;
}
