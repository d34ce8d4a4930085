#pragma once
// Internal to qz_core_py: the pieces of the `Runtime` class that live in
// files of their own, in the order of the method table.
#include <optional>
#include <string>
#include <vector>

#include "qz_core/runtime/types.hpp"
#include "qz_py/args.hpp"
#include "qz_py/extract.hpp"
#include "qz_py/python.hpp"
#include "qz_py/ref.hpp"

namespace qz_core_py::detail {

// An optional str argument: none when absent or None.
inline std::optional<std::string> optional_str(const qz_py::Args& a, std::size_t i) {
  if (a.is_none(i)) return std::nullopt;
  return std::string(qz_py::to_str(a[i], a.name(i)));
}

// read, read_with_verify, read_raw, secure_read.
std::vector<PyMethodDef> read_method_defs();
// admin_add_agent_runtime.
std::vector<PyMethodDef> agent_method_defs();
// add_recipient, revoke_recipient, revoked_count, recipients.
std::vector<PyMethodDef> recipient_method_defs();
// vault_link, vault_unlink.
std::vector<PyMethodDef> vault_method_defs();

// admin_state.
std::vector<PyMethodDef> admin_state_method_defs();
// The dicts of Runtime.recipients, built like admin_state's records: a leaf
// index stays an exact int over the whole unsigned 64-bit range.
qz_py::Ref roster_list(const std::vector<qz_core::RecipientEntry>& entries);

// export, absorb.
std::vector<PyMethodDef> package_method_defs();

}  // namespace qz_core_py::detail
