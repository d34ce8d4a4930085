/*
 * Turns one engine chain conflict into a fresh Python dict. The "kind" text comes first, then the
 * fields of whichever of the three handled variants the conflict holds. Optional hashes become
 * None, and numbers become Python ints.
 */
#include "qz_core_py/conflicts.hpp"

#include <variant>

namespace qz_core_py {

namespace {

using qz_py::Ref;

// A refusal throws ErrorAlreadySet with the interpreter's error still set, and the half-built dict
// is released by its Ref.
void set(PyObject* dict, const char* key, const Ref& value) {
  if (PyDict_SetItemString(dict, key, value.get()) != 0) throw qz_py::ErrorAlreadySet();
}

}  // namespace

// Every dict gets "kind". A variant outside the three branches below yields a dict holding only
// that key.
Ref conflict_to_py(const qz_core::admin_cache::ChainConflict& conflict) {
  using namespace qz_core::admin_cache;
  Ref dict = Ref::checked(PyDict_New());
  PyObject* d = dict.get();
  set(d, "kind", qz_py::new_str(conflict_kind(conflict)));
  if (const auto* c = std::get_if<LeafReuseAttempt>(&conflict)) {
    set(d, "group", qz_py::new_str(c->group));
    set(d, "leaf_index", qz_py::new_uint(c->leaf_index));
    set(d, "attempted_row_hash", qz_py::new_str(c->attempted_row_hash));
    set(d, "originally_revoked_at_row_hash",
        c->originally_revoked_at_row_hash ? qz_py::new_str(*c->originally_revoked_at_row_hash) : qz_py::none());
  } else if (const auto* c = std::get_if<SameCoordinateFork>(&conflict)) {
    set(d, "did", qz_py::new_str(c->did));
    set(d, "event_type", qz_py::new_str(c->event_type));
    set(d, "sequence", qz_py::new_uint(c->sequence));
    set(d, "row_hash_a", qz_py::new_str(c->row_hash_a));
    set(d, "row_hash_b", qz_py::new_str(c->row_hash_b));
  } else if (const auto* c = std::get_if<RotationConflict>(&conflict)) {
    set(d, "group", qz_py::new_str(c->group));
    set(d, "generation", qz_py::new_uint(c->generation));
    set(d, "previous_kit_sha256_a", qz_py::new_str(c->previous_kit_sha256_a));
    set(d, "previous_kit_sha256_b", qz_py::new_str(c->previous_kit_sha256_b));
  }
  return dict;
}

}  // namespace qz_core_py
