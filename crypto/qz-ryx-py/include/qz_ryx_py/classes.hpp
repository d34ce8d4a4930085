#pragma once
// The native payloads of the `ryx` classes, for code that takes these
// objects as arguments (borrow them with qz_py::borrow_shared /
// borrow_exclusive).
#include <optional>

#include "qz_py/type.hpp"
#include "qz_ryx/publisher.hpp"

namespace qz_ryx_py {

// `PublisherState`: the scheme state until `rotate` takes it out; an object
// without one is consumed for good.
struct PyPublisherState {
  std::optional<qz_ryx::PublisherState> state;
};

// `RotationOutcome`: each half is handed out once.
struct PyRotationOutcome {
  std::optional<qz_ryx::PublisherState> active;
  std::optional<qz_ryx::RetiredPublisherState> retired;
};

// `RetiredPublisherState`: immutable once made.
struct PyRetiredPublisherState {
  qz_ryx::RetiredPublisherState state;
};

// Raised as the built-in RuntimeError by every use of a consumed object.
inline constexpr char kConsumedMessage[] =
    "PublisherState has been consumed by rotate(); use the new active state returned in RotationOutcome.active.";

// The object's state, or RuntimeError with kConsumedMessage.
const qz_ryx::PublisherState& live_state(const PyPublisherState& obj);
qz_ryx::PublisherState& live_state(PyPublisherState& obj);

}  // namespace qz_ryx_py

template <>
struct qz_py::PyClass<qz_ryx_py::PyPublisherState> {
  static TypeSpec spec();
};
template <>
struct qz_py::PyClass<qz_ryx_py::PyRotationOutcome> {
  static TypeSpec spec();
};
template <>
struct qz_py::PyClass<qz_ryx_py::PyRetiredPublisherState> {
  static TypeSpec spec();
};
