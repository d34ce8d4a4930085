// The admin verbs of the `Runtime` class: the recipients of a ryx publisher
// group (add, revoke, count), the roster replayed from the logs, and the
// vault links. The engine does the work; this file converts arguments and
// results.
#include <optional>
#include <string>
#include <vector>

#include "qz_core_py/errors.hpp"
#include "qz_core_py/runtime.hpp"
#include "qz_py/callable.hpp"
#include "qz_py/extract.hpp"
#include "runtime_methods.hpp"

namespace qz_core_py {
namespace {

using qz_py::Args;
using qz_py::Ref;
using detail::optional_str;

// Adds a recipient. group and out_path are required strs, and recipient_did is None or absent
// unless given. The engine's leaf index is returned through PyLong_FromUnsignedLongLong, so it
// stays exact over the whole unsigned 64-bit range.
Ref add_recipient(PyObject* self, const Args& a) {
  const auto rt = qz_py::borrow_shared<PyRuntime>(self);
  const std::string_view group = qz_py::to_str(a[0], a.name(0));
  // out_path is copied into a std::string here, while group stays a view into the Python str that
  // the caller's argument keeps alive.
  const std::string out_path(qz_py::to_str(a[1], a.name(1)));
  const std::optional<std::string> recipient_did = optional_str(a, 2);
  const std::uint64_t leaf = value_or_raise(rt->runtime->admin_add_recipient(group, out_path, recipient_did));
  return Ref::checked(PyLong_FromUnsignedLongLong(leaf));
}

Ref revoke_recipient(PyObject* self, const Args& a) {
  const auto rt = qz_py::borrow_shared<PyRuntime>(self);
  const std::string_view group = qz_py::to_str(a[0], a.name(0));
  // to_u64 converts the leaf index, and a conversion error names the leaf_index argument.
  const std::uint64_t leaf = qz_py::to_u64(a[1], a.name(1));
  value_or_raise(rt->runtime->admin_revoke_recipient(group, leaf));
  return qz_py::none();
}

// The engine's count is returned as an unsigned Python int; an unknown group raises only if the
// engine reports an error.
Ref revoked_count(PyObject* self, const Args& a) {
  const auto rt = qz_py::borrow_shared<PyRuntime>(self);
  const std::string_view group = qz_py::to_str(a[0], a.name(0));
  return Ref::checked(PyLong_FromUnsignedLongLong(value_or_raise(rt->runtime->admin_revoked_count(group))));
}

Ref recipients(PyObject* self, const Args& a) {
  const auto rt = qz_py::borrow_shared<PyRuntime>(self);
  const std::string_view group = qz_py::to_str(a[0], a.name(0));
  // A null slot, meaning the argument was not passed, counts as False without calling to_bool.
  const bool include_revoked = a[1] != nullptr && qz_py::to_bool(a[1], a.name(1));
  const std::vector<qz_core::RecipientEntry> entries =
      value_or_raise(rt->runtime->recipients(group, include_revoked));
  // roster_list builds each entry with the interned keys that admin_state uses, so the keys match
  // those of its recipient records.
  return detail::roster_list(entries);
}

Ref vault_link(PyObject* self, const Args& a) {
  const auto rt = qz_py::borrow_shared<PyRuntime>(self);
  const std::string_view vault_did = qz_py::to_str(a[0], a.name(0));
  const std::string_view project_id = qz_py::to_str(a[1], a.name(1));
  // None is returned whether or not the engine emitted an event, because an open link with the
  // same values is a no-op.
  value_or_raise(rt->runtime->vault_link(vault_did, project_id));
  return qz_py::none();
}

Ref vault_unlink(PyObject* self, const Args& a) {
  const auto rt = qz_py::borrow_shared<PyRuntime>(self);
  const std::string_view vault_did = qz_py::to_str(a[0], a.name(0));
  const std::string_view project_id = qz_py::to_str(a[1], a.name(1));
  // reason is nullopt when it is absent or None; the engine receives it unchanged.
  const std::optional<std::string> reason = optional_str(a, 2);
  value_or_raise(rt->runtime->vault_unlink(vault_did, project_id, reason));
  return qz_py::none();
}

constexpr char kAddRecipientDoc[] =
    "Mint a ryx reader kit for `group`, write it to `out_path` and return\n"
    "the new reader's leaf index.\n"
    "\n"
    "A qz.recipient.added event carrying the leaf index, the DID and the\n"
    "kit's SHA-256 is appended to the log, so that readers can rebuild the\n"
    "recipient map.";
constexpr char kRevokeRecipientDoc[] = "Revoke the ryx reader at `leaf_index` in `group`.";
constexpr char kRevokedCountDoc[] = "Return how many recipients are currently revoked in the group's ryx state.";

constexpr char kRecipientsDoc[] =
    "Return the current roster of `group` by replaying the log: a list of\n"
    "dicts with the keys leaf_index, recipient_identity, minted_at,\n"
    "kit_sha256, revoked and revoked_at. Revoked readers follow the active\n"
    "ones when `include_revoked` is True.";
constexpr char kVaultLinkDoc[] =
    "Emit a signed qz.vault.linked event for `vault_did` and `project_id`.\n"
    "\n"
    "Idempotent: while the same link is open nothing is emitted. Returns\n"
    "None either way.";
constexpr char kVaultUnlinkDoc[] = "Emit a signed qz.vault.unlinked event and return None.";

// Every method in this file runs under panic_guard.
constexpr qz_py::GuardClass kGuarded = &panic_guard;

constexpr qz_py::Method kAddRecipient{"Runtime.add_recipient", "($self, group, out_path, recipient_did=None)",
                                      kAddRecipientDoc, kGuarded, &add_recipient};
constexpr qz_py::Method kRevokeRecipient{"Runtime.revoke_recipient", "($self, group, leaf_index)",
                                         kRevokeRecipientDoc, kGuarded, &revoke_recipient};
constexpr qz_py::Method kRevokedCount{"Runtime.revoked_count", "($self, group)", kRevokedCountDoc, kGuarded,
                                      &revoked_count};
constexpr qz_py::Method kRecipients{"Runtime.recipients", "($self, group, include_revoked=False)", kRecipientsDoc,
                                    kGuarded, &recipients};
constexpr qz_py::Method kVaultLink{"Runtime.vault_link", "($self, vault_did, project_id)", kVaultLinkDoc, kGuarded,
                                   &vault_link};
constexpr qz_py::Method kVaultUnlink{"Runtime.vault_unlink", "($self, vault_did, project_id, reason=None)",
                                     kVaultUnlinkDoc, kGuarded, &vault_unlink};

}  // namespace

namespace detail {

// The order of this list is the order of these methods within the Runtime method table.
std::vector<PyMethodDef> recipient_method_defs() {
  using qz_py::method_def;
  return {method_def<kAddRecipient>(), method_def<kRevokeRecipient>(), method_def<kRevokedCount>(),
          method_def<kRecipients>()};
}

// These follow the admin_state method in the table built by PyClass<PyRuntime>::spec.
std::vector<PyMethodDef> vault_method_defs() {
  using qz_py::method_def;
  return {method_def<kVaultLink>(), method_def<kVaultUnlink>()};
}

}  // namespace detail
}  // namespace qz_core_py
