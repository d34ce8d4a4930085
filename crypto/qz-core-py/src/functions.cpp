// Module functions of `core` that need no Runtime: the loaded
// configuration as a summary dict, and the process-wide perf counters.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qz_base/text_trim.hpp"
#include "qz_core/config.hpp"
#include "qz_core/perf.hpp"
#include "qz_core_py/convert.hpp"
#include "qz_core_py/errors.hpp"
#include "qz_core_py/functions.hpp"
#include "qz_py/callable.hpp"
#include "qz_py/extract.hpp"

namespace qz_core_py {
namespace {

using qz_core::Json;
using qz_py::Args;
using qz_py::Ref;

// An absent text gives None; a present one gives a new str.
Ref optional_text(const std::optional<std::string>& text) {
  return text ? qz_py::new_str(*text) : qz_py::none();
}

// A refusal by the interpreter becomes the binding's C++ throw with the Python error still set.
void set_item(const Ref& dict, const char* key, const Ref& value) {
  if (PyDict_SetItemString(dict.get(), key, value.get()) != 0) qz_py::throw_error_already_set();
}

// An older ceremony key standing in for the vault block: trimmed, and
// absent when nothing is left.
std::optional<std::string> trimmed(const std::optional<std::string>& text) {
  // Example: " abc " gives "abc", while "   " or an absent key gives nullopt.
  if (!text) return std::nullopt;
  const std::string_view t = qz_base::trim_white_space(*text);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

// The vault block as the summary reports it: the configuration's own block
// when it says anything, else the ceremony's older linked_vault keys.
Ref vault_summary(const qz_core::Config& config) {
  const qz_core::Vault& v = config.vault;
  Ref dict = Ref::checked(PyDict_New());
  // The configuration's own block wins when it has a url, is enabled, or was declared at all.
  // autosync is reported true only when the block is also enabled.
  if (v.url || v.enabled || config.vault_declared) {
    set_item(dict, "enabled", qz_py::boolean(v.enabled));
    set_item(dict, "url", optional_text(v.url));
    set_item(dict, "linked_project_id", optional_text(v.linked_project_id));
    set_item(dict, "autosync", qz_py::boolean(v.enabled && v.autosync));
    set_item(dict, "sync_interval_seconds", qz_py::new_uint(v.sync_interval_seconds));
    set_item(dict, "declared", qz_py::boolean(config.vault_declared));
    return dict;
  }
  // Fallback: enabled follows whether a non-blank linked_vault is left after trimming. For
  // example, linked_vault "  " gives enabled False and url None, but autosync True.
  const std::optional<std::string> url = trimmed(config.ceremony.linked_vault);
  set_item(dict, "enabled", qz_py::boolean(url.has_value()));
  set_item(dict, "url", optional_text(url));
  set_item(dict, "linked_project_id", optional_text(trimmed(config.ceremony.linked_project_id)));
  // Present at all, even blank: a blank linked_vault still asked for sync.
  set_item(dict, "autosync", qz_py::boolean(config.ceremony.linked_vault.has_value()));
  // The fallback always reports a 600-second interval and declared False.
  set_item(dict, "sync_interval_seconds", qz_py::new_uint(600));
  set_item(dict, "declared", qz_py::boolean(false));
  return dict;
}

// Loads the configuration from yaml_path and builds the vault summary, then asks the config for
// its field routing, which can fail on its own. A failure of either step is raised as the mapped
// engine exception. Groups and the field map are assembled as JSON first and converted with
// json_to_py.
Ref config_load_summary(PyObject*, const Args& a) {
  const std::string path(qz_py::to_str(a[0], a.name(0)));
  const qz_core::Config config = value_or_raise(qz_core::config::load(path));
  Ref vault = vault_summary(config);
  const qz_core::Config::FieldRouting routing = value_or_raise(config.field_to_groups());

  Json groups = Json::array();
  for (const auto& [name, spec] : config.groups) groups.push_back(name);  // the map is in byte order
  Json field_map = Json::object();
  // Each routed field maps to a list of its group names, in the routing's own order.
  for (const auto& [field, names] : routing) {
    Json list = Json::array();
    for (const std::string& g : names) list.push_back(g);
    field_map[field] = std::move(list);
  }

  // The summary's twelve keys. Scalars are taken straight from the loaded configuration.
  Ref dict = Ref::checked(PyDict_New());
  set_item(dict, "ceremony_id", qz_py::new_str(config.ceremony.id));
  set_item(dict, "cipher", qz_py::new_str(config.ceremony.cipher));
  set_item(dict, "mode", qz_py::new_str(config.ceremony.mode));
  set_item(dict, "sign", qz_py::boolean(config.ceremony.sign));
  set_item(dict, "chain", qz_py::boolean(config.ceremony.chain));
  set_item(dict, "log_path", qz_py::new_str(config.logs.path));
  set_item(dict, "admin_log_location", qz_py::new_str(config.ceremony.admin_log_location));
  set_item(dict, "keystore_path", qz_py::new_str(config.keystore.path));
  set_item(dict, "device_identity", qz_py::new_str(config.device.device_identity));
  set_item(dict, "groups", json_to_py(groups));
  set_item(dict, "field_to_groups", json_to_py(field_map));
  set_item(dict, "vault", vault);
  return dict;
}

// Each sample becomes a (stage, count, total_ns) tuple, and the list keeps the snapshot's order.
Ref perf_snapshot(PyObject*, const Args&) {
  // The table's mutex is released when snapshot() returns, before any
  // Python object is made.
  const std::vector<qz_core::perf::StageSample> samples = qz_core::perf::snapshot();
  Ref out = Ref::checked(PyList_New(0));
  for (const qz_core::perf::StageSample& s : samples) {
    Ref stage = qz_py::new_str(s.stage);
    Ref count = qz_py::new_uint(s.count);
    Ref total = qz_py::new_uint(s.total_ns);
    // PyTuple_Pack takes its own references, so the three Refs release theirs at the end of each
    // iteration.
    Ref tuple = Ref::checked(PyTuple_Pack(3, stage.get(), count.get(), total.get()));
    if (PyList_Append(out.get(), tuple.get()) != 0) qz_py::throw_error_already_set();
  }
  return out;
}

// Clears the engine's process-wide counters and returns None.
Ref perf_reset(PyObject*, const Args&) {
  qz_core::perf::reset();
  return qz_py::none();
}

constexpr char kConfigLoadSummaryDoc[] =
    "Load a ceremony configuration (conventionally \"qz.yaml\") through the engine's\n"
    "configuration loader and return the normalized summary dict (ceremony, paths, groups, vault block).";
constexpr char kPerfSnapshotDoc[] =
    "Snapshot the runtime's per-stage perf counters as a list of\n"
    "`(stage, count, total_ns)` tuples. Empty when `QZ_PERF_TRACE` is\n"
    "unset (no recording happened) \xE2\x80\x94 set the env var BEFORE calling\n"
    "`Runtime.init` to enable.";
constexpr char kPerfResetDoc[] =
    "Reset all perf counters to zero. Use to drop warmup costs before\n"
    "a measurement window.";

// config_load_summary and perf_snapshot name panic_guard, so an engine panic in them surfaces as
// QzRuntimeError.
constexpr qz_py::Method kConfigLoadSummary{"config_load_summary", "(yaml_path)", kConfigLoadSummaryDoc, &panic_guard,
                                           &config_load_summary};
constexpr qz_py::Method kPerfSnapshot{"perf_snapshot", "()", kPerfSnapshotDoc, &panic_guard, &perf_snapshot};
// Unguarded: a poisoned counter table surfaces as the binding's panic.
constexpr qz_py::Method kPerfReset{"perf_reset", "()", kPerfResetDoc, nullptr, &perf_reset};

}  // namespace

// Each factory builds its function object from one of the constant method descriptions above.
Ref perf_snapshot_function(const char* module_name) { return qz_py::function<kPerfSnapshot>(module_name); }
Ref perf_reset_function(const char* module_name) { return qz_py::function<kPerfReset>(module_name); }
Ref config_load_summary_function(const char* module_name) {
  return qz_py::function<kConfigLoadSummary>(module_name);
}

}  // namespace qz_core_py
