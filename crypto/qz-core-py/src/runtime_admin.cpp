// The admin verbs of the `Runtime` class: the recipients of a ryx publisher
// group (add, revoke, count) and the vault links. The engine does the work;
// this file converts arguments and results.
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

std::optional<std::string> optional_str(const Args& a, std::size_t i) {
  if (a.is_none(i)) return std::nullopt;
  return std::string(qz_py::to_str(a[i], a.name(i)));
}

Ref add_recipient(PyObject* self, const Args& a) {
  const auto rt = qz_py::borrow_shared<PyRuntime>(self);
  const std::string_view group = qz_py::to_str(a[0], a.name(0));
  const std::string out_path(qz_py::to_str(a[1], a.name(1)));
  const std::optional<std::string> recipient_did = optional_str(a, 2);
  const std::uint64_t leaf = value_or_raise(rt->runtime->admin_add_recipient(group, out_path, recipient_did));
  return Ref::checked(PyLong_FromUnsignedLongLong(leaf));
}

Ref revoke_recipient(PyObject* self, const Args& a) {
  const auto rt = qz_py::borrow_shared<PyRuntime>(self);
  const std::string_view group = qz_py::to_str(a[0], a.name(0));
  const std::uint64_t leaf = qz_py::to_u64(a[1], a.name(1));
  value_or_raise(rt->runtime->admin_revoke_recipient(group, leaf));
  return qz_py::none();
}

Ref revoked_count(PyObject* self, const Args& a) {
  const auto rt = qz_py::borrow_shared<PyRuntime>(self);
  const std::string_view group = qz_py::to_str(a[0], a.name(0));
  return Ref::checked(PyLong_FromUnsignedLongLong(value_or_raise(rt->runtime->admin_revoked_count(group))));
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

constexpr qz_py::GuardClass kGuarded = &panic_guard;

constexpr qz_py::Method kAddRecipient{"Runtime.add_recipient", "($self, group, out_path, recipient_did=None)",
                                      kAddRecipientDoc, kGuarded, &add_recipient};
constexpr qz_py::Method kRevokeRecipient{"Runtime.revoke_recipient", "($self, group, leaf_index)",
                                         kRevokeRecipientDoc, kGuarded, &revoke_recipient};
constexpr qz_py::Method kRevokedCount{"Runtime.revoked_count", "($self, group)", kRevokedCountDoc, kGuarded,
                                      &revoked_count};

}  // namespace

namespace detail {

std::vector<PyMethodDef> recipient_method_defs() {
  using qz_py::method_def;
  return {method_def<kAddRecipient>(), method_def<kRevokeRecipient>(), method_def<kRevokedCount>()};
}

}  // namespace detail
}  // namespace qz_core_py
