// The results of ending a publisher epoch: `RotationOutcome` (what
// `PublisherState.rotate` returns) and `RetiredPublisherState` (the archived
// state of one past epoch, with its kind-4 wire form).
#include <cstdint>
#include <span>
#include <string>

#include "qz_base/codec.hpp"
#include "qz_py/callable.hpp"
#include "qz_py/extract.hpp"
#include "qz_ryx_py/classes.hpp"
#include "qz_ryx_py/errors.hpp"

namespace qz_ryx_py {
namespace {

using qz_py::Args;
using qz_py::Ref;

// ---- RotationOutcome ----

// Each half is moved into its new object only once that object's memory
// exists, so a failed allocation leaves the outcome as it was.
Ref take_active(PyObject* self) {
  // Reading the attribute empties it, so the getter needs an exclusive borrow. A second read
  // raises RuntimeError instead of giving a second reference to the same active state.
  auto obj = qz_py::borrow_exclusive<PyRotationOutcome>(self);
  if (!obj->active) qz_py::raise(PyExc_RuntimeError, "rotation outcome's active state has already been consumed");
  Ref out = qz_py::new_instance<PyPublisherState>(std::move(obj->active));
  // A moved-from std::optional stays engaged, so without this reset the check above would pass
  // again and hand out a moved-from state.
  obj->active.reset();
  return out;
}

Ref take_retired(PyObject* self) {
  auto obj = qz_py::borrow_exclusive<PyRotationOutcome>(self);
  if (!obj->retired) qz_py::raise(PyExc_RuntimeError, "rotation outcome's retired state has already been consumed");
  Ref out = qz_py::new_instance<PyRetiredPublisherState>(std::move(*obj->retired));
  // The reset is needed here for the same reason: moving the value out leaves the optional
  // engaged.
  obj->retired.reset();
  return out;
}

constexpr char kOutcomeDoc[] =
    "Result of `PublisherState.rotate()`.\n\n"
    "`active` and `retired` each hand over what they hold exactly once;\n"
    "reading either again raises `RuntimeError`. This keeps the new active\n"
    "state from being held through two Python references.";

// Both halves are exposed as attributes rather than methods, but each read moves a value out;
// kOutcomeDoc tells callers that each can be read only once.
constexpr qz_py::Getter kActive{"RotationOutcome.active",
                                "Pull the new active state out of the outcome. Single-use.", nullptr, &take_active};
constexpr qz_py::Getter kRetired{"RotationOutcome.retired",
                                 "Pull the retired state snapshot out of the outcome. Single-use.", nullptr,
                                 &take_retired};

// ---- RetiredPublisherState ----

Ref get_publisher_id(PyObject* self) {
  // The retired state is held by value and is never emptied, so these getters have no consumed
  // check.
  auto obj = qz_py::borrow_shared<PyRetiredPublisherState>(self);
  return qz_py::new_bytes(obj->state.publisher_id);
}
Ref get_epoch(PyObject* self) {
  auto obj = qz_py::borrow_shared<PyRetiredPublisherState>(self);
  return qz_py::new_uint(obj->state.epoch);
}
Ref get_retired_at(PyObject* self) {
  auto obj = qz_py::borrow_shared<PyRetiredPublisherState>(self);
  return qz_py::new_uint(obj->state.retired_at_unix_secs);
}

Ref retired_to_bytes(PyObject* self, const Args&) {
  auto obj = qz_py::borrow_shared<PyRetiredPublisherState>(self);
  // The wire form carries the retired master seed. The returned bytes are the only copy that
  // outlives the call.
  const qz_base::SecretBytes wire = obj->state.to_bytes();
  return qz_py::new_bytes(wire.span());
}

Ref retired_from_bytes(PyObject*, const Args& a) {
  const std::span<const std::uint8_t> bytes = qz_py::to_bytes(a[0], a.name(0));
  // Static restore with no self and no borrow. A blob the scheme rejects is raised through
  // value_or_raise, so no instance is made.
  return qz_py::new_instance<PyRetiredPublisherState>(
      value_or_raise(qz_ryx::RetiredPublisherState::from_bytes(bytes)));
}

// The master seed never appears here.
Ref retired_repr(PyObject* self) {
  auto obj = qz_py::borrow_shared<PyRetiredPublisherState>(self);
  const qz_ryx::RetiredPublisherState& s = obj->state;
  // The output looks like "RetiredPublisherState(publisher_id=…, epoch=2,
  // retired_at_unix_secs=…)". These are the same three values the getters expose.
  return qz_py::new_str("RetiredPublisherState(publisher_id=" + qz_base::hex_encode(s.publisher_id) +
                        ", epoch=" + std::to_string(s.epoch) +
                        ", retired_at_unix_secs=" + std::to_string(s.retired_at_unix_secs) + ")");
}

constexpr char kRetiredDoc[] =
    "Frozen snapshot of a publisher state that has been retired by a\nrotation. Carries enough material to decrypt "
    "historical ciphertexts\nminted under it (via the existing reader-kit path) and to identify\nit on disk "
    "(publisher_id + epoch).";

constexpr qz_py::Getter kPublisherId{"RetiredPublisherState.publisher_id",
                                     "32-byte publisher_id this state served under.", nullptr, &get_publisher_id};
constexpr qz_py::Getter kEpoch{"RetiredPublisherState.epoch", "Epoch this state was active under (0, 1, 2, ...).",
                               nullptr, &get_epoch};
constexpr qz_py::Getter kRetiredAt{"RetiredPublisherState.retired_at_unix_secs",
                                   "Wall-clock UTC seconds at which this state was retired.", nullptr,
                                   &get_retired_at};
constexpr qz_py::Method kToBytes{"RetiredPublisherState.to_bytes", "($self)",
                                 "Serialize for on-disk persistence. Treat as secret.", nullptr, &retired_to_bytes};
constexpr qz_py::Method kFromBytes{"RetiredPublisherState.from_bytes", "(bytes)",
                                   "Restore from bytes previously produced by `to_bytes()`.", nullptr,
                                   &retired_from_bytes};

}  // namespace
}  // namespace qz_ryx_py

// Neither class has a constructor: instances come from rotate(), retire()
// and from_bytes() only. No member runs under the panic guard.
qz_py::TypeSpec qz_py::PyClass<qz_ryx_py::PyRotationOutcome>::spec() {
  using namespace qz_ryx_py;
  TypeSpec s;
  s.name = "ryx._core.RotationOutcome";
  s.doc = kOutcomeDoc;
  s.getsets = {getter_def<kActive>(), getter_def<kRetired>()};
  return s;
}

qz_py::TypeSpec qz_py::PyClass<qz_ryx_py::PyRetiredPublisherState>::spec() {
  using namespace qz_ryx_py;
  TypeSpec s;
  s.name = "ryx._core.RetiredPublisherState";
  s.doc = kRetiredDoc;
  s.getsets = {getter_def<kPublisherId>(), getter_def<kEpoch>(), getter_def<kRetiredAt>()};
  // With METH_STATIC, RetiredPublisherState.from_bytes is called on the class, like
  // PublisherState.from_bytes.
  s.methods = {method_def<kToBytes>(), method_def<kFromBytes>(METH_STATIC)};
  s.repr = unary_slot<nullptr, &retired_repr>();
  return s;
}
