// Runtime.admin_state: the replayed admin state as plain dicts, built
// straight from the engine's records. Keys are interned once per process;
// integers stay Python ints over the whole unsigned 64-bit range.
#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qz_core_py/errors.hpp"
#include "qz_core_py/runtime.hpp"
#include "qz_py/callable.hpp"
#include "qz_py/extract.hpp"
#include "qz_py/module.hpp"
#include "runtime_methods.hpp"

namespace qz_core_py {
namespace {

using qz_py::Args;
using qz_py::Ref;

// Each enumerator is an index both into kKeyNames and into the interned key tuple, and kKeyCount
// sizes both. A new key needs its name at the same position in kKeyNames, or every later key would
// map to the wrong string.
enum Key : std::size_t {
  kCeremony, kGroups, kRecipients, kRotations, kCoupons, kEnrolments, kVaultLinks,
  kCeremonyId, kCipher, kDeviceIdentity, kCreatedAt,
  kGroup, kPublisherIdentity, kAddedAt,
  kLeafIndex, kRecipientIdentity, kKitSha256, kMintedAt, kActiveStatus, kRevokedAt, kRetiredAt,
  kGeneration, kPreviousKitSha256, kRotatedAt,
  kSlot, kIssuedTo, kIssuedAt,
  kPeerIdentity, kPackageSha256, kStatus, kCompiledAt, kAbsorbedAt,
  kVaultIdentity, kProjectId, kLinkedAt, kUnlinkedAt,
  kRevoked,
  kKeyCount
};

// Same order as Key: kKeyNames[kGroup] is "group", and the rest line up in the same way.
constexpr std::array<const char*, kKeyCount> kKeyNames = {
    "ceremony", "groups", "recipients", "rotations", "coupons", "enrolments", "vault_links",
    "ceremony_id", "cipher", "device_identity", "created_at",
    "group", "publisher_identity", "added_at",
    "leaf_index", "recipient_identity", "kit_sha256", "minted_at", "active_status", "revoked_at", "retired_at",
    "generation", "previous_kit_sha256", "rotated_at",
    "slot", "issued_to", "issued_at",
    "peer_identity", "package_sha256", "status", "compiled_at", "absorbed_at",
    "vault_identity", "project_id", "linked_at", "unlinked_at",
    "revoked"};

// Holds the interned key tuple after the first call to keys() and returns that same tuple on later
// calls.
qz_py::OnceCell g_keys;

// A tuple of the interned keys, made on first use.
PyObject* keys() {
  // The tuple has kKeyCount slots. PyTuple_SetItem steals the reference returned by
  // PyUnicode_InternFromString, so s is not released here, even when SetItem fails.
  return g_keys.get([] {
    Ref tuple = Ref::checked(PyTuple_New(static_cast<Py_ssize_t>(kKeyCount)));
    for (std::size_t i = 0; i < kKeyCount; ++i) {
      PyObject* s = PyUnicode_InternFromString(kKeyNames[i]);
      if (s == nullptr) qz_py::throw_error_already_set();
      if (PyTuple_SetItem(tuple.get(), static_cast<Py_ssize_t>(i), s) != 0) qz_py::throw_error_already_set();
    }
    return tuple;
  });
}

// A dict under construction with the interned keys.
class Dict {
 public:
  // keys_ is borrowed from the tuple that keys() returns; dict_ owns a fresh, empty dict.
  explicit Dict(PyObject* keys) : keys_(keys), dict_(Ref::checked(PyDict_New())) {}

  // PyTuple_GetItem returns a borrowed key, and PyDict_SetItem adds its own references to the key
  // and the value. Returning *this lets the record builders chain their calls.
  Dict& set(Key k, const Ref& value) {
    PyObject* key = PyTuple_GetItem(keys_, static_cast<Py_ssize_t>(k));  // borrowed
    if (key == nullptr || PyDict_SetItem(dict_.get(), key, value.get()) != 0) qz_py::throw_error_already_set();
    return *this;
  }
  Dict& text(Key k, const std::string& v) { return set(k, qz_py::new_str(v)); }
  // An absent optional string becomes None, so every key is present in the dict even when it has
  // no value.
  Dict& text(Key k, const std::optional<std::string>& v) { return set(k, v ? qz_py::new_str(*v) : qz_py::none()); }
  Dict& uint(Key k, std::uint64_t v) { return set(k, qz_py::new_uint(v)); }
  Dict& boolean(Key k, bool v) { return set(k, qz_py::boolean(v)); }

  // take moves the dict out and leaves dict_ empty, so it is called once, as the last step of a
  // chain.
  Ref take() { return std::move(dict_); }

 private:
  PyObject* keys_;
  Ref dict_;
};

Ref ceremony_dict(PyObject* k, const qz_core::AdminCeremony& c) {
  return Dict(k)
      .text(kCeremonyId, c.ceremony_id)
      .text(kCipher, c.cipher)
      .text(kDeviceIdentity, c.device_identity)
      .text(kCreatedAt, c.created_at)
      .take();
}

Ref record_dict(PyObject* k, const qz_core::AdminGroupRecord& r) {
  return Dict(k)
      .text(kGroup, r.group)
      .text(kCipher, r.cipher)
      .text(kPublisherIdentity, r.publisher_identity)
      .text(kAddedAt, r.added_at)
      .take();
}

// The overloads of record_dict differ only by record type; list_of picks one by the element type
// of the vector.
Ref record_dict(PyObject* k, const qz_core::AdminRecipientRecord& r) {
  return Dict(k)
      .text(kGroup, r.group)
      .uint(kLeafIndex, r.leaf_index)
      .text(kRecipientIdentity, r.recipient_identity)
      .text(kKitSha256, r.kit_sha256)
      .text(kMintedAt, r.minted_at)
      .text(kActiveStatus, r.active_status)
      .text(kRevokedAt, r.revoked_at)
      .text(kRetiredAt, r.retired_at)
      .take();
}

Ref record_dict(PyObject* k, const qz_core::AdminRotation& r) {
  return Dict(k)
      .text(kGroup, r.group)
      .text(kCipher, r.cipher)
      .uint(kGeneration, r.generation)
      .text(kPreviousKitSha256, r.previous_kit_sha256)
      .text(kRotatedAt, r.rotated_at)
      .take();
}

Ref record_dict(PyObject* k, const qz_core::AdminCoupon& r) {
  return Dict(k)
      .text(kGroup, r.group)
      .uint(kSlot, r.slot)
      .text(kRecipientIdentity, r.recipient_identity)
      .text(kIssuedTo, r.issued_to)
      .text(kIssuedAt, r.issued_at)
      .take();
}

Ref record_dict(PyObject* k, const qz_core::AdminEnrolment& r) {
  return Dict(k)
      .text(kGroup, r.group)
      .text(kPeerIdentity, r.peer_identity)
      .text(kPackageSha256, r.package_sha256)
      .text(kStatus, r.status)
      .text(kCompiledAt, r.compiled_at)
      .text(kAbsorbedAt, r.absorbed_at)
      .take();
}

Ref record_dict(PyObject* k, const qz_core::AdminVaultLink& r) {
  return Dict(k)
      .text(kVaultIdentity, r.vault_identity)
      .text(kProjectId, r.project_id)
      .text(kLinkedAt, r.linked_at)
      .text(kUnlinkedAt, r.unlinked_at)
      .take();
}

// A roster entry of Runtime.recipients.
Ref record_dict(PyObject* k, const qz_core::RecipientEntry& e) {
  return Dict(k)
      .uint(kLeafIndex, e.leaf_index)
      .text(kRecipientIdentity, e.recipient_identity)
      .text(kMintedAt, e.minted_at)
      .text(kKitSha256, e.kit_sha256)
      .boolean(kRevoked, e.revoked)
      .text(kRevokedAt, e.revoked_at)
      .take();
}

// Builds a list with one dict per record, in the order of the vector; an empty vector gives an
// empty list.
template <class Record>
Ref list_of(PyObject* k, const std::vector<Record>& records) {
  Ref list = Ref::checked(PyList_New(0));
  for (const Record& r : records) {
    Ref item = record_dict(k, r);
    if (PyList_Append(list.get(), item.get()) != 0) qz_py::throw_error_already_set();
  }
  return list;
}

// A group of None or an absent group asks for the whole state, and a str narrows it. keys() is
// fetched once here and passed to every builder.
Ref admin_state(PyObject* self, const Args& a) {
  const auto rt = qz_py::borrow_shared<PyRuntime>(self);
  std::optional<std::string_view> group;
  if (!a.is_none(0)) group = qz_py::to_str(a[0], a.name(0));
  const qz_core::AdminState state = value_or_raise(rt->runtime->admin_state(group));
  PyObject* k = keys();
  return Dict(k)
      .set(kCeremony, state.ceremony ? ceremony_dict(k, *state.ceremony) : qz_py::none())
      .set(kGroups, list_of(k, state.groups))
      .set(kRecipients, list_of(k, state.recipients))
      .set(kRotations, list_of(k, state.rotations))
      .set(kCoupons, list_of(k, state.coupons))
      .set(kEnrolments, list_of(k, state.enrolments))
      .set(kVaultLinks, list_of(k, state.vault_links))
      .take();
}

constexpr char kAdminStateDoc[] =
    "Return the full local admin state by replaying the log.\n"
    "\n"
    "Same shape as the package-level `admin_state(group=...)`: a dict with the\n"
    "keys \"ceremony\", \"groups\", \"recipients\", \"rotations\", \"coupons\",\n"
    "\"enrolments\" and \"vault_links\". With `group`, the group lists keep only\n"
    "that group's records; the ceremony and the vault links are never narrowed.";

constexpr qz_py::Method kAdminState{"Runtime.admin_state", "($self, group=None)", kAdminStateDoc, &panic_guard,
                                    &admin_state};

}  // namespace

namespace detail {

// A single method, which the method table places right after the recipient methods.
std::vector<PyMethodDef> admin_state_method_defs() { return {qz_py::method_def<kAdminState>()}; }

// Uses the same interned tuple as admin_state, so both methods share one set of keys per process.
qz_py::Ref roster_list(const std::vector<qz_core::RecipientEntry>& entries) { return list_of(keys(), entries); }

}  // namespace detail
}  // namespace qz_core_py
