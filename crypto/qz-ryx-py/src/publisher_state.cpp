// The `PublisherState` class: the secret side of one ryx publisher.
//
// Order of work in each method: the arguments are bound, the borrow of the
// object is taken, the arguments are converted, the state is checked, and
// only then is the scheme called. Taking the borrow first means Python code
// run by a conversion (an `aad` sequence, an `__index__`) that calls back
// into the same object meets the borrow error instead of a state in motion.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "qz_base/codec.hpp"
#include "qz_py/callable.hpp"
#include "qz_py/extract.hpp"
#include "qz_ryx/reader.hpp"
#include "qz_ryx/tree.hpp"
#include "qz_ryx_py/classes.hpp"
#include "qz_ryx_py/errors.hpp"

namespace qz_ryx_py {

// Gives the scheme state held by the object, or raises RuntimeError with kConsumedMessage once
// rotate() has emptied it. Methods that read or change the state call this after taking their
// borrow and converting their arguments, so a consumed object fails only once those earlier steps
// have passed.
const qz_ryx::PublisherState& live_state(const PyPublisherState& obj) {
  if (!obj.state) qz_py::raise(PyExc_RuntimeError, kConsumedMessage);
  return *obj.state;
}

// Mutable twin of the overload above, with the same check. mint, revoke_kit, revoke_by_leaf and
// rotate use it under an exclusive borrow, because they change the state or take it apart.
qz_ryx::PublisherState& live_state(PyPublisherState& obj) {
  if (!obj.state) qz_py::raise(PyExc_RuntimeError, kConsumedMessage);
  return *obj.state;
}

namespace {

using qz_py::Args;
using qz_py::Ref;

// None stands for "no associated data" and gives an empty vector, so aad=None and an empty
// bytes-like value reach encrypt_with_aad in the same form. Any other value is copied into the
// returned vector by to_bytes_like, with the argument's name used for the error.
std::vector<std::uint8_t> optional_aad(const Args& a, std::size_t i) {
  if (a.is_none(i)) return {};
  return qz_py::to_bytes_like(a[i], a.name(i));
}

// ---- constructor and static constructor ----

Ref construct(PyTypeObject*, const Args& a) {
  // No borrow is taken because there is no existing object yet. A None seed lets create() pick its
  // own master seed; any other value must convert as bytes and be exactly 32 long.
  if (a.is_none(0)) return qz_py::new_instance<PyPublisherState>(qz_ryx::PublisherState::create());
  const std::span<const std::uint8_t> seed = qz_py::to_bytes(a[0], a.name(0));
  // The length is checked before first<32>() because that fixed-extent view needs at least 32
  // bytes. A 31-byte seed raises ValueError "seed must be exactly 32 bytes, got 31", and a 33-byte
  // one is refused too rather than cut short.
  if (seed.size() != 32) qz_py::raise(PyExc_ValueError, "seed must be exactly 32 bytes, got " + std::to_string(seed.size()));
  return qz_py::new_instance<PyPublisherState>(qz_ryx::PublisherState::create(seed.first<32>()));
}

// Static, so it has no self and no borrow. A blob that the scheme rejects becomes a Python
// exception through value_or_raise, and no instance is made for it.
Ref from_bytes(PyObject*, const Args& a) {
  const std::span<const std::uint8_t> bytes = qz_py::to_bytes(a[0], a.name(0));
  return qz_py::new_instance<PyPublisherState>(value_or_raise(qz_ryx::PublisherState::from_bytes(bytes)));
}

// ---- read-only attributes ----

Ref get_publisher_id(PyObject* self) {
  // The getters take a shared borrow, so they run beside other readers but meet the borrow error
  // while mint, revoke or rotate holds the object. Once rotate() has run, live_state makes them
  // raise the consumed error.
  auto obj = qz_py::borrow_shared<PyPublisherState>(self);
  return qz_py::new_bytes(live_state(*obj).publisher_id());
}
Ref get_epoch(PyObject* self) {
  auto obj = qz_py::borrow_shared<PyPublisherState>(self);
  return qz_py::new_uint(live_state(*obj).epoch());
}
Ref get_issued_count(PyObject* self) {
  auto obj = qz_py::borrow_shared<PyPublisherState>(self);
  return qz_py::new_uint(live_state(*obj).issued_count());
}
Ref get_revoked_count(PyObject* self) {
  auto obj = qz_py::borrow_shared<PyPublisherState>(self);
  return qz_py::new_uint(live_state(*obj).revoked_count());
}
// Build constants: answered also by a consumed object.
Ref get_tree_height(PyObject* self) {
  // The shared borrow is still taken, so this getter behaves like the others while an exclusive
  // method is running. The returned value never touches obj->state.
  auto obj = qz_py::borrow_shared<PyPublisherState>(self);
  return qz_py::new_uint(qz_ryx::TREE_HEIGHT);
}
Ref get_max_leaves(PyObject* self) {
  auto obj = qz_py::borrow_shared<PyPublisherState>(self);
  return qz_py::new_uint(qz_ryx::LEAF_COUNT);
}

// ---- methods ----

Ref mint(PyObject* self, const Args&) {
  // Minting changes the state, hence the exclusive borrow. A refusal from the scheme is raised
  // here, before anything is serialized.
  auto obj = qz_py::borrow_exclusive<PyPublisherState>(self);
  const qz_ryx::ReaderKit kit = value_or_raise(live_state(*obj).mint());
  // The kit leaves memory wiped; only the Python bytes hold it from here.
  const qz_base::SecretBytes wire = value_or_raise(kit.to_bytes());
  // The SecretBytes buffer ends with this call, so the returned bytes object is the only copy of
  // the kit that the caller gets.
  return qz_py::new_bytes(wire.span());
}

Ref revoke_kit(PyObject* self, const Args& a) {
  // The kit bytes are converted after the borrow is taken. Any Python code that runs during the
  // conversion and calls back into this object therefore meets the borrow error instead of a
  // half-done revocation.
  auto obj = qz_py::borrow_exclusive<PyPublisherState>(self);
  const std::span<const std::uint8_t> kit_bytes = qz_py::to_bytes(a[0], a.name(0));
  // A malformed kit is reported before a consumed object.
  const qz_ryx::ReaderKit kit = value_or_raise(qz_ryx::ReaderKit::from_bytes(kit_bytes));
  qz_ryx::PublisherState& state = live_state(*obj);
  // A kit carries only a leaf index and its publisher's id. Without this comparison, a kit from
  // another publisher would revoke the leaf with the same number in this tree.
  if (kit.publisher_id != state.publisher_id()) {
    // The mismatch goes out through raise_ryx_error as an internal-kind error. Both ids are
    // hex-encoded in the message so a caller can see which publishers were involved.
    raise_ryx_error(qz_ryx::Error::internal("revoke: kit publisher_id \"" + qz_base::hex_encode(kit.publisher_id) +
                                            "\" does not match this publisher (\"" +
                                            qz_base::hex_encode(state.publisher_id()) +
                                            "\"); revocation has no effect across publishers."));
  }
  // The scheme's result is checked only for failure; on success the method returns None, like
  // revoke_by_leaf.
  value_or_raise(state.revoke_by_leaf(kit.leaf));
  return qz_py::none();
}

Ref revoke_by_leaf(PyObject* self, const Args& a) {
  auto obj = qz_py::borrow_exclusive<PyPublisherState>(self);
  // to_u64 runs after the exclusive borrow is taken, so an __index__ that tries to rotate or
  // revoke on this object fails with the borrow error.
  const std::uint64_t leaf = qz_py::to_u64(a[0], a.name(0));
  value_or_raise(live_state(*obj).revoke_by_leaf(leaf));
  return qz_py::none();
}

Ref encrypt(PyObject* self, const Args& a) {
  // Encryption needs only a shared borrow, so several readers may hold the object together, while
  // mint, revoke and rotate are refused until it is released.
  auto obj = qz_py::borrow_shared<PyPublisherState>(self);
  const std::span<const std::uint8_t> plaintext = qz_py::to_bytes(a[0], a.name(0));
  // The plaintext and aad are both converted before live_state is called. A bad argument is
  // therefore reported ahead of the consumed error, even on a consumed object.
  const std::vector<std::uint8_t> aad = optional_aad(a, 1);
  const qz_ryx::Ciphertext ct = value_or_raise(live_state(*obj).encrypt_with_aad(plaintext, aad));
  // Serializing the ciphertext can fail as well, and that failure is raised through value_or_raise
  // rather than returning partial bytes.
  return qz_py::new_bytes(value_or_raise(ct.to_bytes()));
}

Ref to_bytes(PyObject* self, const Args&) {
  auto obj = qz_py::borrow_shared<PyPublisherState>(self);
  // The blob holds the whole secret state. Only the returned Python bytes outlive this call; the
  // SecretBytes buffer is dropped at return.
  const qz_base::SecretBytes wire = live_state(*obj).to_bytes();
  return qz_py::new_bytes(wire.span());
}

Ref rotate(PyObject* self, const Args&) {
  auto obj = qz_py::borrow_exclusive<PyPublisherState>(self);
  qz_ryx::PublisherState& state = live_state(*obj);
  // The outcome object is made first, so that nothing can fail between the
  // scheme consuming the state and the outcome holding its successor. A
  // refused rotation (the last epoch) leaves the state in place and usable.
  Ref outcome = qz_py::new_instance<PyRotationOutcome>();
  // The rvalue call hands the state to the scheme. If the scheme refuses, value_or_raise throws
  // here, before the reset below, so the object keeps its state.
  qz_ryx::RotationOutcome rotated = value_or_raise(std::move(state).rotate());
  // From here on live_state raises the consumed message, and repr reports "<consumed by
  // rotate()>". Any later call on this object is refused, as kRotateDoc promises.
  obj->state.reset();
  // The outcome's two optionals start empty and are filled once here. take_active and take_retired
  // each hand one of them out a single time; for example, rotating at epoch 0 yields an active
  // state at epoch 1.
  auto out = qz_py::borrow_exclusive<PyRotationOutcome>(outcome.get());
  out->active.emplace(std::move(rotated.active));
  out->retired.emplace(std::move(rotated.retired));
  return outcome;
}

Ref retire(PyObject* self, const Args& a) {
  // The u64 becomes the snapshot's retired_at_unix_secs. The state stays in place and usable, and
  // the snapshot is a separate RetiredPublisherState object.
  auto obj = qz_py::borrow_shared<PyPublisherState>(self);
  const std::uint64_t at = qz_py::to_u64(a[0], a.name(0));
  return qz_py::new_instance<PyRetiredPublisherState>(live_state(*obj).retire(at));
}

Ref repr(PyObject* self) {
  auto obj = qz_py::borrow_shared<PyPublisherState>(self);
  // This checks obj->state directly instead of going through live_state, so a consumed object
  // still gets a repr rather than an exception.
  if (!obj->state) return qz_py::new_str("PublisherState(<consumed by rotate()>)");
  const qz_ryx::PublisherState& s = *obj->state;
  // The repr shows only the id (64 hex digits for the 32-byte id), the epoch and the two counts,
  // for example "PublisherState(publisher_id=…, epoch=0, issued=1, revoked=0)". No seed or key
  // material is shown.
  return qz_py::new_str("PublisherState(publisher_id=" + qz_base::hex_encode(s.publisher_id()) +
                        ", epoch=" + std::to_string(s.epoch()) + ", issued=" + std::to_string(s.issued_count()) +
                        ", revoked=" + std::to_string(s.revoked_count()) + ")");
}

// ---- definitions ----

constexpr char kClassDoc[] =
    "Publisher-side state.\n\nOwns the master seed, the eagerly-populated node-key cache, and the\n"
    "bookkeeping for issued and revoked readers. Loss = cannot encrypt\nfurther ciphertexts from this publisher. "
    "Leak = catastrophic.";
constexpr char kFromBytesDoc[] =
    "Restore a publisher state from bytes produced by `to_bytes()`.\n\n"
    "Rebuilds the internal node-key cache eagerly (about 500 \u00b5s).";
constexpr char kRotateDoc[] =
    "Rotate to a new epoch. Consumes the state held by this object: every\n"
    "later method call on it raises `RuntimeError`.\n\n"
    "Returns a `RotationOutcome` whose `active` is a fresh `PublisherState`\n"
    "(new master seed, new publisher_id, epoch + 1, no issued or revoked\n"
    "readers) and whose `retired` is the `RetiredPublisherState` of the prior\n"
    "state (master seed, publisher_id, epoch and `retired_at_unix_secs`),\n"
    "kept to decrypt historical ciphertexts.";
constexpr char kRetireDoc[] =
    "Snapshot this state as a `RetiredPublisherState` without rotating.\n\n"
    "For when a newer epoch arrives through group-key synchronisation and the\n"
    "new active state is installed separately: the result is the archived\n"
    "form the keystore keeps in its retired-state slot for this epoch,\n"
    "stamped with `retired_at_unix_secs`. Unlike `rotate()`, the state stays\n"
    "in place.";

// The "(seed=None)" text here matches the text_signature that spec() sets for the class.
constexpr qz_py::Constructor kNew{"PublisherState", "(seed=None)", nullptr, &construct};

// Each Getter joins a qualified attribute name and its docstring to a handler. The six below
// become the class's getsets in spec().
constexpr qz_py::Getter kPublisherId{"PublisherState.publisher_id",
                                     "32-byte publisher identifier. Stable for the lifetime of the\n"
                                     "publisher (derived from the master seed).",
                                     nullptr, &get_publisher_id};
constexpr qz_py::Getter kEpoch{"PublisherState.epoch",
                               "Current epoch counter. Starts at 0; increments on every\nsuccessful `rotate()`.",
                               nullptr, &get_epoch};
constexpr qz_py::Getter kIssuedCount{"PublisherState.issued_count", "Number of currently-active reader kits.",
                                     nullptr, &get_issued_count};
constexpr qz_py::Getter kRevokedCount{"PublisherState.revoked_count", "Number of revoked reader kits.", nullptr,
                                      &get_revoked_count};
constexpr qz_py::Getter kTreeHeight{"PublisherState.tree_height",
                                    "Tree height for this configuration (always TREE_HEIGHT).", nullptr,
                                    &get_tree_height};
constexpr qz_py::Getter kMaxLeaves{"PublisherState.max_leaves", "Maximum readers this publisher can ever mint.",
                                   nullptr, &get_max_leaves};

// In the text signatures, "$self" marks instance methods. from_bytes lists no self because spec()
// registers it as static.
constexpr qz_py::Method kMint{"PublisherState.mint", "($self)", "Mint a fresh reader kit.", nullptr, &mint};
constexpr qz_py::Method kRevokeKit{"PublisherState.revoke_kit", "($self, kit_bytes)",
                                   "Revoke a reader by their kit bytes. Idempotent.", nullptr, &revoke_kit};
constexpr qz_py::Method kRevokeByLeaf{"PublisherState.revoke_by_leaf", "($self, leaf)",
                                      "Revoke a reader by leaf index directly. Idempotent.", nullptr,
                                      &revoke_by_leaf};
constexpr qz_py::Method kEncrypt{"PublisherState.encrypt", "($self, plaintext, aad=None)",
                                 "Encrypt `plaintext` for all currently-active readers. Returns\n"
                                 "serialized ciphertext bytes.",
                                 nullptr, &encrypt};
constexpr qz_py::Method kToBytes{"PublisherState.to_bytes", "($self)",
                                 "Serialize this publisher state for persistence. Treat as secret.", nullptr,
                                 &to_bytes};
constexpr qz_py::Method kFromBytes{"PublisherState.from_bytes", "(bytes)", kFromBytesDoc, nullptr, &from_bytes};
constexpr qz_py::Method kRotate{"PublisherState.rotate", "($self)", kRotateDoc, nullptr, &rotate};
constexpr qz_py::Method kRetire{"PublisherState.retire", "($self, retired_at_unix_secs)", kRetireDoc, nullptr,
                                &retire};

}  // namespace
}  // namespace qz_ryx_py

// No member runs under the panic guard: a panic reaches Python as the
// binding layer's own BaseException-derived panic class.
qz_py::TypeSpec qz_py::PyClass<qz_ryx_py::PyPublisherState>::spec() {
  using namespace qz_ryx_py;
  TypeSpec s;
  // The dotted name places the class in the ryx._core module as Python sees it.
  s.name = "ryx._core.PublisherState";
  s.doc = kClassDoc;
  s.text_signature = "(seed=None)";
  s.getsets = {getter_def<kPublisherId>(), getter_def<kEpoch>(),      getter_def<kIssuedCount>(),
               getter_def<kRevokedCount>(), getter_def<kTreeHeight>(), getter_def<kMaxLeaves>()};
  s.methods = {method_def<kMint>(),    method_def<kRevokeKit>(),          method_def<kRevokeByLeaf>(),
               method_def<kEncrypt>(), method_def<kToBytes>(),            method_def<kFromBytes>(METH_STATIC),
               method_def<kRotate>(),  method_def<kRetire>()};
  s.constructor = constructor_slot<kNew>();
  // The repr slot is the one path that reports a consumed object without raising.
  s.repr = unary_slot<nullptr, &repr>();
  return s;
}
