// The reads of the `Runtime` class. The engine reads, decrypts, verifies
// and shapes the entries; this file picks the engine reader, adds the
// Python-side keys and converts each entry as soon as it is shaped, so a
// large log is never held twice as a whole.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "qz_core/runtime/read.hpp"
#include "qz_core_py/convert.hpp"
#include "qz_core_py/errors.hpp"
#include "qz_core_py/runtime.hpp"
#include "qz_py/callable.hpp"
#include "qz_py/extract.hpp"
#include "runtime_methods.hpp"

namespace qz_core_py {
namespace {

using qz_core::Json;
using qz_py::Args;
using qz_py::Ref;

// `log_path`: absent or None for the runtime's own main log, else a str.
std::optional<std::string> log_path_arg(const Args& a) {
  if (a.is_none(0)) return std::nullopt;
  return std::string(qz_py::to_str(a[0], a.name(0)));
}

Json valid_block(const qz_core::ValidFlags& flags) {
  Json block = Json::object();
  block["signature"] = flags.signature;
  block["row_hash"] = flags.row_hash;
  block["chain"] = flags.chain;
  return block;
}

Json string_list(const std::vector<std::string>& items) {
  Json list = Json::array();
  for (const std::string& s : items) list.push_back(s);
  return list;
}

void append(const Ref& list, const Ref& item) {
  if (PyList_Append(list.get(), item.get()) != 0) qz_py::throw_error_already_set();
}

// Hands each entry of the given log, or of the runtime's own main log, to
// `sink` as soon as it is read.
void each_entry(const qz_core::Runtime& runtime, const Args& a, const qz_core::read::EntrySink& sink) {
  const std::optional<std::string> path = log_path_arg(a);
  const qz_core::read::ReadContext ctx = qz_core::read::context_of(runtime);
  value_or_raise(path ? qz_core::read::read_from_each(ctx, *path, sink) : qz_core::read::read_raw_each(ctx, sink));
}

Ref read(PyObject* self, const Args& a) {
  const auto rt = qz_py::borrow_shared<PyRuntime>(self);
  Ref out = Ref::checked(PyList_New(0));
  PyKeys keys;
  each_entry(*rt->runtime, a, [&](qz_core::ReadEntry&& entry) {
    append(out, json_to_py(qz_core::read::flatten_raw_entry(std::move(entry)), keys));
  });
  return out;
}

Ref read_with_verify(PyObject* self, const Args& a) {
  const auto rt = qz_py::borrow_shared<PyRuntime>(self);
  const std::optional<std::string> path = log_path_arg(a);
  const qz_core::read::ReadContext ctx = qz_core::read::context_of(*rt->runtime);
  Ref out = Ref::checked(PyList_New(0));
  PyKeys keys;
  const qz_core::read::ValidatedSink sink = [&](qz_core::ReadEntry&& entry, const qz_core::ValidFlags& flags) {
    Json flat = qz_core::read::flatten_raw_entry(std::move(entry));
    flat["_valid"] = valid_block(flags);  // an existing "_valid" keeps its place
    append(out, json_to_py(flat, keys));
  };
  value_or_raise(path ? qz_core::read::read_from_with_validity_each(ctx, *path, sink)
                      : qz_core::read::read_raw_with_validity_each(ctx, sink));
  return out;
}

Ref read_raw(PyObject* self, const Args& a) {
  const auto rt = qz_py::borrow_shared<PyRuntime>(self);
  Ref out = Ref::checked(PyList_New(0));
  PyKeys keys;
  each_entry(*rt->runtime, a, [&](qz_core::ReadEntry&& entry) {
    Ref item = Ref::checked(PyDict_New());
    Ref envelope = json_to_py(entry.envelope, keys);
    if (PyDict_SetItemString(item.get(), "envelope", envelope.get()) != 0) qz_py::throw_error_already_set();
    Ref plaintext = Ref::checked(PyDict_New());
    for (const auto& [group, value] : entry.plaintext) {  // group-name byte order
      Ref key = qz_py::new_str(group);
      Ref converted = json_to_py(value, keys);
      if (PyDict_SetItem(plaintext.get(), key.get(), converted.get()) != 0) qz_py::throw_error_already_set();
    }
    if (PyDict_SetItemString(item.get(), "plaintext", plaintext.get()) != 0) qz_py::throw_error_already_set();
    append(out, item);
  });
  return out;
}

Json secure_record(qz_core::SecureEntry entry) {
  Json record = std::move(entry.fields);
  if (entry.instructions) {
    const qz_core::Instructions& i = *entry.instructions;
    Json block = Json::object();
    block["instruction"] = i.instruction;
    block["use_for"] = i.use_for;
    block["do_not_use_for"] = i.do_not_use_for;
    block["consequences"] = i.consequences;
    block["on_violation_or_error"] = i.on_violation_or_error;
    block["policy"] = i.policy;
    record["instructions"] = std::move(block);
  }
  if (!entry.hidden_groups.empty()) record["_hidden_groups"] = string_list(entry.hidden_groups);
  if (!entry.decrypt_errors.empty()) record["_decrypt_errors"] = string_list(entry.decrypt_errors);
  return record;
}

Ref secure_read(PyObject* self, const Args& a) {
  const auto rt = qz_py::borrow_shared<PyRuntime>(self);
  // Absent means "skip"; None is not a mode and is refused as a type.
  const std::string_view text = a[0] == nullptr ? std::string_view("skip") : qz_py::to_str(a[0], a.name(0));
  const qz_core::SecureReadMode mode = value_or_raise(qz_core::read::parse_secure_read_mode(text));
  std::vector<qz_core::SecureEntry> entries = value_or_raise(qz_core::read::secure_read(
      qz_core::read::context_of(*rt->runtime), mode, qz_core::read::emit_through(*rt->runtime)));
  Ref out = Ref::checked(PyList_New(0));
  for (qz_core::SecureEntry& entry : entries) append(out, json_to_py(secure_record(std::move(entry))));
  return out;
}

constexpr char kReadDoc[] =
    "Read a log as flat dicts, one per entry in log order: the envelope\n"
    "basics (timestamp, event_type, level, did, sequence, event_id), the\n"
    "public fields, and every readable group's decrypted fields at the top\n"
    "level. \"_hidden_groups\" (groups this reader cannot open) and\n"
    "\"_decrypt_errors\" appear only when non-empty.\n"
    "\n"
    "`log_path` names the log to read; None reads this runtime's own log.";
constexpr char kReadWithVerifyDoc[] =
    "Like `read`, plus a \"_valid\" block per entry with the results of the\n"
    "signature, row hash and chain checks, against the named log or this\n"
    "runtime's own log.";
constexpr char kReadRawDoc[] =
    "Read a log in the audit-grade shape: one {\"envelope\": ..., \"plaintext\": ...}\n"
    "dict per entry, the stored envelope beside each group's decrypted\n"
    "plaintext (or its marker).";
constexpr char kSecureReadDoc[] =
    "Read this runtime's own log, verified, as flat dicts, with an optional\n"
    "\"instructions\" block for a caller who holds the `qz.agents` kit.\n"
    "\n"
    "`on_invalid` decides what happens to an entry that fails verification:\n"
    "\"skip\" (default) drops it and records a qz.read.tampered_row_skipped\n"
    "event, \"raise\" raises ValueError, \"forensic\" keeps it with its\n"
    "\"_valid\" block and \"_invalid_reasons\".";

constexpr qz_py::GuardClass kGuarded = &panic_guard;

constexpr qz_py::Method kRead{"Runtime.read", "($self, log_path=None)", kReadDoc, kGuarded, &read};
constexpr qz_py::Method kReadWithVerify{"Runtime.read_with_verify", "($self, log_path=None)", kReadWithVerifyDoc,
                                        kGuarded, &read_with_verify};
constexpr qz_py::Method kReadRaw{"Runtime.read_raw", "($self, log_path=None)", kReadRawDoc, kGuarded, &read_raw};
constexpr qz_py::Method kSecureRead{"Runtime.secure_read", "($self, on_invalid=\"skip\")", kSecureReadDoc, kGuarded,
                                    &secure_read};

}  // namespace

namespace detail {

std::vector<PyMethodDef> read_method_defs() {
  using qz_py::method_def;
  return {method_def<kRead>(), method_def<kReadWithVerify>(), method_def<kReadRaw>(), method_def<kSecureRead>()};
}

}  // namespace detail
}  // namespace qz_core_py
