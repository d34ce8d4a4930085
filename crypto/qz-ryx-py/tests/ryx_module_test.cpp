// The `ryx` submodule as Python sees it: built in-process by
// qz_ryx_py::build_module() and imported as "ryx".
#include "embed.hpp"
#include "qz_core_py/errors.hpp"
#include "qz_py/module.hpp"
#include "qz_ryx_py/module.hpp"

using qz_py::Ref;

namespace {

// Fixture whose only job is one-time setup. Every test body is a Python snippet run through
// EXPECT_PY against the modules installed here. Each snippet builds its own PublisherState
// objects, so tests share modules but never publisher state.
class RyxModule : public ::testing::Test {
 protected:
  // GoogleTest calls this once, before the first RyxModule test. "ryx" and "core" must be
  // installed before any snippet runs, since the snippets import those names. "ryxtest" must be
  // installed before the script below looks it up in sys.modules.
  static void SetUpTestSuite() {
    // The build and install calls can throw qz_py::ErrorAlreadySet with a Python error pending;
    // the catch below reports that error instead of letting it escape the setup.
    try {
      // Builds the extension in-process and installs it under "ryx", so `import ryx` in each
      // snippet finds this module object.
      qz_py_test::install_module("ryx", qz_ryx_py::build_module());
      // core's exception class of the same qualified name, to tell them apart.
      Ref core = qz_py::new_module("core");
      // A bare module named "core" gets qz_core_py's NotEntitled exception registered into it.
      // ExceptionClasses imports it to show that the ryx exception is a separate class.
      qz_py::register_into(core.get(), Ref::borrow(qz_core_py::not_entitled()));
      qz_py_test::install_module("core", core);
      // Shared helpers for the snippets.
      Ref helpers = qz_py::new_module("ryxtest");
      // Installed empty. The script below fills it through sys.modules['ryxtest'], so later
      // snippets can `from ryxtest import raises, CONSUMED`.
      qz_py_test::install_module("ryxtest", helpers);
      // raises() checks the exact exception type, so a subclass fails the assert. It then
      // optionally checks the full message or a prefix, returns the exception, and raises
      // AssertionError if the call succeeds. CONSUMED is the message every state-needing member
      // raises after rotate(); RotateConsumesTheObject pins its length at 106 characters.
      // ASSERT_EQ compares run()'s returned text with an empty string, so any returned text stops
      // the setup.
      ASSERT_EQ(qz_py_test::run(R"py(
import sys
h = sys.modules['ryxtest']
def raises(call, exc, text=None, startswith=None):
    try:
        call()
    except BaseException as e:
        assert type(e) is exc, (type(e), exc, str(e))
        assert text is None or str(e) == text, (str(e), text)
        assert startswith is None or str(e).startswith(startswith), (str(e), startswith)
        return e
    raise AssertionError('nothing raised, expected ' + exc.__name__)
h.raises = raises
h.CONSUMED = ('PublisherState has been consumed by rotate(); use the new active state returned in '
              'RotationOutcome.active.')
)py"),
                "");
    } catch (const qz_py::ErrorAlreadySet&) {
      // PyErr_Print writes the pending Python traceback to stderr and clears the error indicator,
      // so no stale exception is left in the interpreter.
      PyErr_Print();
      // Marks the setup as failed with a fixed message; the traceback printed just above carries
      // the detail.
      FAIL() << "building the ryx module failed";
    }
  }
};

// Pins the module's public surface: __all__ in order, classes reporting module 'ryx._core' while
// functions report 'ryx', each __text_signature__, and member order as vars() yields it.
// RetiredPublisherState and RotationOutcome have no text signature, consistent with neither being
// constructible from Python. from_bytes lacks $self and is called on the class.
TEST_F(RyxModule, RegistrationOrderNamesAndSignatures) {
  // Docstrings are compared verbatim, embedded newlines included, so rewrapping any docstring text
  // in the binding breaks this assertion.
  EXPECT_PY(R"py(
import inspect, ryx
assert ryx.__name__ == 'ryx' and ryx.__doc__ is None
assert ryx.__all__ == ['PublisherState', 'RetiredPublisherState', 'RotationOutcome', 'decrypt',
                       'ciphertext_publisher_id', 'kit_publisher_id', 'kit_leaf', 'tree_height', 'max_leaves',
                       'build_envelope_line', 'NotEntitled', 'RyxRuntimeError'], ryx.__all__

for cls in (ryx.PublisherState, ryx.RetiredPublisherState, ryx.RotationOutcome):
    assert cls.__module__ == 'ryx._core' and cls.__qualname__ == cls.__name__, cls

P, R = ryx.PublisherState, ryx.RetiredPublisherState
signatures = [
    (P, '(seed=None)'),
    (R, None), (ryx.RotationOutcome, None),
    (ryx.decrypt, '(kit_bytes, ct_bytes, aad=None)'),
    (ryx.ciphertext_publisher_id, '(ct_bytes)'),
    (ryx.kit_publisher_id, '(kit_bytes)'),
    (ryx.kit_leaf, '(kit_bytes)'),
    (ryx.tree_height, '()'),
    (ryx.max_leaves, '()'),
    (P.mint, '($self)'),
    (P.revoke_kit, '($self, kit_bytes)'),
    (P.revoke_by_leaf, '($self, leaf)'),
    (P.encrypt, '($self, plaintext, aad=None)'),
    (P.to_bytes, '($self)'),
    (P.from_bytes, '(bytes)'),
    (P.rotate, '($self)'),
    (P.retire, '($self, retired_at_unix_secs)'),
    (R.to_bytes, '($self)'),
    (R.from_bytes, '(bytes)'),
]
for obj, sig in signatures:
    assert obj.__text_signature__ == sig, (obj, obj.__text_signature__, sig)
assert str(inspect.signature(ryx.decrypt)) == '(kit_bytes, ct_bytes, aad=None)'
for f in (ryx.decrypt, ryx.tree_height):
    assert f.__module__ == 'ryx'

assert [n for n in vars(P) if not n.startswith('__')] == [
    'mint', 'revoke_kit', 'revoke_by_leaf', 'encrypt', 'to_bytes', 'from_bytes', 'rotate', 'retire',
    'publisher_id', 'epoch', 'issued_count', 'revoked_count', 'tree_height', 'max_leaves'], list(vars(P))
assert [n for n in vars(R) if not n.startswith('__')] == [
    'to_bytes', 'from_bytes', 'publisher_id', 'epoch', 'retired_at_unix_secs'], list(vars(R))
assert [n for n in vars(ryx.RotationOutcome) if not n.startswith('__')] == ['active', 'retired']

docs = [
    (ryx.decrypt, 'Decrypt `ct_bytes` with `kit_bytes`. Returns plaintext bytes.\n\nRaises `ryx.NotEntitled` if '
     'the reader is not entitled to decrypt\n(revoked, or ciphertext from a different publisher / epoch). Raises\n'
     '`ryx.RyxRuntimeError` for malformed input.'),
    (ryx.ciphertext_publisher_id, 'Extract the 32-byte publisher_id from a ciphertext without\ndecrypting. '
     'Useful for routing: "which publisher produced this?"'),
    (ryx.kit_leaf, 'Extract the leaf index (u64) from a reader kit.'),
    (P, 'Publisher-side state.\n\nOwns the master seed, the eagerly-populated node-key cache, and the\n'
        'bookkeeping for issued and revoked readers. Loss = cannot encrypt\nfurther ciphertexts from this '
        'publisher. Leak = catastrophic.'),
    (P.epoch, 'Current epoch counter. Starts at 0; increments on every\nsuccessful `rotate()`.'),
    (P.encrypt, 'Encrypt `plaintext` for all currently-active readers. Returns\nserialized ciphertext bytes.'),
    (ryx.RotationOutcome.active, 'Pull the new active state out of the outcome. Single-use.'),
    (R.retired_at_unix_secs, 'Wall-clock UTC seconds at which this state was retired.'),
    (R.to_bytes, 'Serialize for on-disk persistence. Treat as secret.'),
]
for obj, doc in docs:
    assert obj.__doc__ == doc, (obj, obj.__doc__)
)py");
}

// Both ryx exceptions are plain Exception subclasses with module '_core' and no docstring.
// ryx.NotEntitled shares its name with core's but is a distinct class. The nested try checks both
// directions: the inner except for the other class must not fire, and the outer except for the
// raised class must catch it.
TEST_F(RyxModule, ExceptionClasses) {
  EXPECT_PY(R"py(
import core, ryx
for cls, name in [(ryx.NotEntitled, 'NotEntitled'), (ryx.RyxRuntimeError, 'RyxRuntimeError')]:
    assert cls.__name__ == name and cls.__qualname__ == name and cls.__module__ == '_core', cls
    assert cls.__bases__ == (Exception,) and cls.__doc__ is None

# Same qualified name as core's NotEntitled, but another class: neither
# catches the other.
assert ryx.NotEntitled is not core.NotEntitled
assert not issubclass(ryx.NotEntitled, core.NotEntitled) and not issubclass(core.NotEntitled, ryx.NotEntitled)
for raised, caught in [(ryx.NotEntitled, core.NotEntitled), (core.NotEntitled, ryx.NotEntitled)]:
    try:
        try:
            raise raised('x')
        except caught:
            raise AssertionError('caught by the other class')
    except raised:
        pass
)py");
}

// The seed alone determines the publisher. The same 32 bytes, positional or keyword, give the same
// id and identical to_bytes(), and a bytes subclass is accepted. No seed, or None, draws a random
// one. Only 32-byte bytes pass: a wrong length is a ValueError naming the length, and a non-bytes
// type is a TypeError. A fresh state reports epoch 0, nothing issued or revoked, height 8 and 256
// leaves, that is 2**8.
TEST_F(RyxModule, SeedDeterminesPublisher) {
  EXPECT_PY(R"py(
import ryx
from ryxtest import raises
P = ryx.PublisherState
seed = bytes(range(32))
a, b = P(bytes(range(32))), P(seed=seed)
assert a.publisher_id.hex() == 'd7d11af3d677df9d8d0cf1eb2a4bb6f5ada725a6e913187b65571fa3e1496d67'
assert a.publisher_id == b.publisher_id and a.to_bytes() == b.to_bytes()
assert P(type('B', (bytes,), {})(seed)).publisher_id == a.publisher_id
r1, r2 = P(), P(None)
assert r1.publisher_id != r2.publisher_id and r1.publisher_id != a.publisher_id
assert (a.epoch, a.issued_count, a.revoked_count, a.tree_height, a.max_leaves) == (0, 0, 0, 8, 256)
assert repr(a) == 'PublisherState(publisher_id=%s, epoch=0, issued=0, revoked=0)' % a.publisher_id.hex()

for arg, exc, text in [
    (bytes(31), ValueError, 'seed must be exactly 32 bytes, got 31'),
    (bytes(33), ValueError, 'seed must be exactly 32 bytes, got 33'),
    (b'', ValueError, 'seed must be exactly 32 bytes, got 0'),
    (bytearray(32), TypeError, "PublisherState() argument 'seed' must be bytes, not bytearray"),
    ('x' * 32, TypeError, "PublisherState() argument 'seed' must be bytes, not str"),
]:
    raises(lambda: P(arg), exc, text)
raises(lambda: P(seed, 1), TypeError, 'PublisherState() takes from 0 to 1 positional arguments but 2 were given')
raises(lambda: P(sed=seed), TypeError, "PublisherState() got an unexpected keyword argument 'sed'")
)py");
}

// Minting numbers leaves from 0 in order, so three kits get leaves 0, 1 and 2, each carrying the
// publisher id. Encrypting the same plaintext twice gives different bytes. Associated data must
// match exactly: bytes, bytearray and int sequences with equal values are interchangeable. Any
// mismatch, missing aad included, fails as NotEntitled with the same text a foreign kit gets, so
// callers cannot tell the cases apart.
TEST_F(RyxModule, MintEncryptDecrypt) {
  // Kind bytes seen here: a ciphertext is 0x1 and a kit 0x2. So decrypt(ct, ct) fails on the kit
  // argument, which is parsed first, and decrypt(kit, kit) fails on the ciphertext. Dropping the
  // last byte or appending one both make an artifact malformed, so lengths are checked exactly.
  EXPECT_PY(R"py(
import ryx
from ryxtest import raises
ps = ryx.PublisherState(bytes(range(32)))
kits = [ps.mint() for _ in range(3)]
assert [ryx.kit_leaf(k) for k in kits] == [0, 1, 2] and {len(k) for k in kits} == {1881}
assert ps.issued_count == 3
pid = ps.publisher_id
assert all(ryx.kit_publisher_id(k) == pid for k in kits)

ct = ps.encrypt(b'hello')
assert ryx.ciphertext_publisher_id(ct) == pid
assert ps.encrypt(b'hello') != ct  # fresh key and nonce each time
# No associated data: absent, None, empty bytes and empty list are the same.
for kw in [{}, {'aad': None}, {'aad': b''}, {'aad': []}]:
    for k in kits:
        assert ryx.decrypt(k, ct, **kw) == b'hello', kw
for aad in (None, b''):
    assert ryx.decrypt(kits[0], ps.encrypt(b'x', aad)) == b'x'
assert ryx.decrypt(ct_bytes=ps.encrypt(b'', aad=b'x'), kit_bytes=kits[1], aad=b'x') == b''

# With associated data: bytes, bytearray, list and tuple of ints are read alike.
ct_x = ps.encrypt(plaintext=b'secret', aad=[120])
for aad in (b'x', bytearray(b'x'), [120], (120,)):
    assert ryx.decrypt(kits[2], ct_x, aad) == b'secret'
for aad in (None, b'', b'y', b'xx'):
    raises(lambda: ryx.decrypt(kits[2], ct_x, aad), ryx.NotEntitled, 'reader not entitled')

# Another publisher's kit, or another epoch's: not entitled, the same text.
other = ryx.PublisherState().mint()
raises(lambda: ryx.decrypt(other, ct), ryx.NotEntitled, 'reader not entitled')

# Malformed artifacts: the scheme's text, artifact named; the kit is parsed first.
raises(lambda: ryx.decrypt(ct, ct), ryx.RyxRuntimeError, startswith='malformed reader_kit wire data: wrong kind byte 0x1')
raises(lambda: ryx.decrypt(kits[0], kits[0]), ryx.RyxRuntimeError,
       startswith='malformed ciphertext wire data: wrong kind byte 0x2; expected 0x1')
raises(lambda: ryx.decrypt(b'', b''), ryx.RyxRuntimeError, startswith='malformed reader_kit wire data: ')
for f, good, artifact in [(ryx.kit_leaf, kits[0], 'reader_kit'), (ryx.kit_publisher_id, kits[0], 'reader_kit'),
                          (ryx.ciphertext_publisher_id, ct, 'ciphertext')]:
    for bad in (good[:-1], good + b'\0'):
        raises(lambda: f(bad), ryx.RyxRuntimeError, startswith='malformed %s wire data: ' % artifact)
)py");
}

// Revoking by kit or by leaf moves leaves out of issued_count into revoked_count: three minted and
// two revoked gives (1, 2), and repeats change nothing. Revocation affects only ciphertexts
// encrypted afterwards; revoked kits still open older ones. Any leaf 0..255 can be revoked, even
// an unminted one, so 255 raises revoked_count alone. Leaf 256 fails inside the scheme, while -1
// fails earlier, in the u64 argument conversion, with OverflowError.
TEST_F(RyxModule, Revocation) {
  // A foreign kit is refused with both ids named in hex, and a bare three-byte kit header is
  // malformed; neither alters the counts checked at the end.
  EXPECT_PY(R"py(
import ryx
from ryxtest import raises
ps = ryx.PublisherState()
k0, k1, k2 = ps.mint(), ps.mint(), ps.mint()
before = ps.encrypt(b'old')

ps.revoke_kit(k0)
ps.revoke_by_leaf(leaf=1)
assert (ps.issued_count, ps.revoked_count) == (1, 2)
ps.revoke_kit(kit_bytes=k0); ps.revoke_by_leaf(1)  # idempotent
assert (ps.issued_count, ps.revoked_count) == (1, 2)

after = ps.encrypt(b'new')
for k in (k0, k1):
    raises(lambda: ryx.decrypt(k, after), ryx.NotEntitled, 'reader not entitled')
    assert ryx.decrypt(k, before) == b'old'
assert ryx.decrypt(k2, after) == b'new'

# A leaf never minted can be revoked; one beyond the tree cannot.
ps.revoke_by_leaf(255)
assert (ps.issued_count, ps.revoked_count) == (1, 3)
for leaf in (256, 2**64 - 1):
    raises(lambda: ps.revoke_by_leaf(leaf), ryx.RyxRuntimeError,
           'internal invariant violated: revoke_by_leaf: leaf LeafIndex(%d) is out of range for a height-8 tree '
           '(max leaf index is 255).' % leaf)
raises(lambda: ps.revoke_by_leaf(-1), OverflowError,
       "PublisherState.revoke_by_leaf() argument 'leaf' is out of range (0 to 18446744073709551615)")

# Another publisher's kit changes nothing and names both ids.
stranger = ryx.PublisherState()
foreign = stranger.mint()
raises(lambda: ps.revoke_kit(foreign), ryx.RyxRuntimeError,
       'internal invariant violated: revoke: kit publisher_id "%s" does not match this publisher ("%s"); '
       'revocation has no effect across publishers.' % (stranger.publisher_id.hex(), ps.publisher_id.hex()))
raises(lambda: ps.revoke_kit(b'\xb7\x01\x02'), ryx.RyxRuntimeError, startswith='malformed reader_kit wire data: ')
assert (ps.issued_count, ps.revoked_count) == (1, 3)
)py");
}

// All 256 leaves mint in order 0..255. Revoking leaf 3 afterwards does not free it for reuse: mint
// still fails with the exhaustion message, twice in a row. The failed mints leave the counts at
// (255, 1): 256 issued minus the one revoked.
TEST_F(RyxModule, TreeExhaustion) {
  EXPECT_PY(R"py(
import ryx
from ryxtest import raises
ps = ryx.PublisherState()
leaves = [ryx.kit_leaf(ps.mint()) for _ in range(256)]
assert leaves == list(range(256)) and ps.issued_count == 256
ps.revoke_by_leaf(3)
text = ('tree exhausted: all 256 leaves of a height-8 tree have been issued. In v0.1 the tree height is '
        'hard-coded \u2014 raising the cap requires changing TREE_HEIGHT and rebuilding. Or rotate the epoch '
        'to start a fresh tree.')
for _ in range(2):
    raises(ps.mint, ryx.RyxRuntimeError, text)
assert (ps.issued_count, ps.revoked_count) == (255, 1)
)py");
}

// to_bytes() captures id, epoch, counts and the next leaf. With leaves 0 and 1 minted, each
// restored copy mints leaf 2, and so does the original afterwards, since the copies are
// independent. Revoking unminted leaf 200 still counts toward the restored revoked_count of 2.
// from_bytes works from the class or an instance, rejects a kit by its kind byte (0x2 against the
// state's 0x3), and accepts only bytes.
TEST_F(RyxModule, StateBytesRoundTrip) {
  EXPECT_PY(R"py(
import ryx
from ryxtest import raises
ps = ryx.PublisherState()
k0, _ = ps.mint(), ps.mint()
ps.revoke_kit(k0); ps.revoke_by_leaf(200)
blob = ps.to_bytes()
for restored in (ryx.PublisherState.from_bytes(blob), ps.from_bytes(bytes=blob)):
    assert type(restored) is ryx.PublisherState and restored is not ps
    assert (restored.publisher_id, restored.epoch, restored.issued_count, restored.revoked_count) == \
        (ps.publisher_id, 0, 1, 2)
    assert restored.to_bytes() == blob and repr(restored) == repr(ps)
    assert ryx.kit_leaf(restored.mint()) == 2
assert ryx.kit_leaf(ps.mint()) == 2

raises(lambda: ryx.PublisherState.from_bytes(blob[:-1]), ryx.RyxRuntimeError,
       startswith='malformed publisher_state wire data: ')
raises(lambda: ryx.PublisherState.from_bytes(k0), ryx.RyxRuntimeError,
       startswith='malformed publisher_state wire data: wrong kind byte 0x2; expected 0x3')
raises(lambda: ryx.PublisherState.from_bytes(bytearray(blob)), TypeError,
       "PublisherState.from_bytes() argument 'bytes' must be bytes, not bytearray")
)py");
}

// rotate() moves the state into a RotationOutcome and leaves ps a shell, on which every
// state-needing member raises RuntimeError with CONSUMED. Arguments are parsed before that check,
// so a junk kit reports malformed data instead. tree_height, max_leaves, repr and from_bytes need
// no state and still answer. The active state starts at epoch 1 with a new id and an empty tree.
// Kits and ciphertexts from different epochs never decrypt each other, but old kits still open old
// ciphertexts. The retire time is read during rotate(), between t0 and t1.
TEST_F(RyxModule, RotateConsumesTheObject) {
  EXPECT_PY(R"py(
import time, ryx
from ryxtest import raises, CONSUMED
ps = ryx.PublisherState()
old_kit = ps.mint()
old_ct = ps.encrypt(b'history')
pid, blob = ps.publisher_id, ps.to_bytes()
t0 = int(time.time())
out = ps.rotate()
t1 = int(time.time())
assert type(out) is ryx.RotationOutcome and repr(out).startswith('<ryx._core.RotationOutcome object at ')

# Every member that needs the state refuses with the consumed message, given
# valid arguments; the build constants and repr still answer.
for call in [lambda: ps.publisher_id, lambda: ps.epoch, lambda: ps.issued_count, lambda: ps.revoked_count,
             ps.mint, lambda: ps.revoke_kit(old_kit), lambda: ps.revoke_by_leaf(0), lambda: ps.encrypt(b'x'),
             ps.to_bytes, ps.rotate, lambda: ps.retire(0)]:
    raises(call, RuntimeError, CONSUMED)
assert len(CONSUMED) == 106
raises(lambda: ps.revoke_kit(b'junk'), ryx.RyxRuntimeError, startswith='malformed reader_kit wire data: ')
assert (ps.tree_height, ps.max_leaves) == (8, 256)
assert repr(ps) == 'PublisherState(<consumed by rotate()>)'
assert ps.from_bytes(blob).publisher_id == pid

active = out.active
assert type(active) is ryx.PublisherState
assert (active.epoch, active.issued_count, active.revoked_count) == (1, 0, 0) and active.publisher_id != pid
new_ct = active.encrypt(b'fresh')
raises(lambda: ryx.decrypt(old_kit, new_ct), ryx.NotEntitled, 'reader not entitled')
new_kit = active.mint()
assert ryx.kit_leaf(new_kit) == 0 and ryx.decrypt(new_kit, new_ct) == b'fresh'
raises(lambda: ryx.decrypt(new_kit, old_ct), ryx.NotEntitled, 'reader not entitled')
assert ryx.decrypt(old_kit, old_ct) == b'history'

retired = out.retired
assert type(retired) is ryx.RetiredPublisherState
assert (retired.publisher_id, retired.epoch) == (pid, 0) and t0 <= retired.retired_at_unix_secs <= t1
assert active.rotate().retired.epoch == 1
)py");
}

// Each of active and retired can be read once, in either order. A second read raises RuntimeError
// naming the half already taken, and assigning raises AttributeError. Outcomes dropped unread or
// half read must not fail. Neither RotationOutcome nor RetiredPublisherState has a Python
// constructor.
TEST_F(RyxModule, RotationOutcomeHandsOutOnce) {
  EXPECT_PY(R"py(
import ryx
from ryxtest import raises
A = "rotation outcome's active state has already been consumed"
R = "rotation outcome's retired state has already been consumed"
for order in (('active', 'retired'), ('retired', 'active')):
    out = ryx.PublisherState().rotate()
    for name in order:
        first = getattr(out, name)
        assert first is not None
        raises(lambda: getattr(out, name), RuntimeError, A if name == 'active' else R)
    assert first is not None
    raises(lambda: setattr(out, 'active', None), AttributeError)

# An outcome dropped unread, or half read, releases what it holds.
ryx.PublisherState().rotate()
ryx.PublisherState().rotate().retired
raises(ryx.RotationOutcome, TypeError, 'No constructor defined for RotationOutcome')
raises(ryx.RetiredPublisherState, TypeError, 'No constructor defined for RetiredPublisherState')
)py");
}

// Offsets 35..38 follow from a 3-byte header (magic, version, kind) plus the 32-byte seed. Writing
// 0xff four times sets the epoch to 2**32 - 1, the largest u32. rotate() then refuses with
// RyxRuntimeError instead of wrapping to 0. Unlike a successful rotate, it leaves the object
// unconsumed: mint, encrypt, decrypt and retire() all still work at that epoch.
TEST_F(RyxModule, RefusedRotationAtLastEpochKeepsTheState) {
  EXPECT_PY(R"py(
import ryx
from ryxtest import raises
ps = ryx.PublisherState(bytes(range(32)))
blob = bytearray(ps.to_bytes())
blob[35:39] = b'\xff\xff\xff\xff'  # epoch, after the header and the seed
last = ryx.PublisherState.from_bytes(bytes(blob))
assert last.epoch == 2**32 - 1
raises(last.rotate, ryx.RyxRuntimeError,
       'internal invariant violated: rotate: epoch counter would overflow u32; this requires ~4 billion rotations '
       'on a single publisher \u2014 refuse rather than wrap.')
# The state stays in place and usable.
assert last.epoch == 2**32 - 1 and last.publisher_id == ps.publisher_id
kit = last.mint()
assert ryx.decrypt(kit, last.encrypt(b'still here')) == b'still here'
assert last.retire(5).epoch == 2**32 - 1
)py");
}

// retire() copies out a RetiredPublisherState and leaves the source usable. retired_at_unix_secs
// takes the full u64 range, and -1 is refused with OverflowError. The wire form is 79 bytes: 3
// header bytes (magic 0xb7, version 1, kind 0x4), the seed, the publisher id, a 4-byte epoch and
// an 8-byte time, both big-endian, so 0x0102030405060708 serializes as bytes 1..8. from_bytes does
// not recompute the id from the seed, and epoch bytes ff ff ff fe read back as 2**32 - 2.
TEST_F(RyxModule, RetiredStateCodec) {
  // Errors are tried on a correct-length blob with one byte patched. When both magic and kind are
  // wrong, the magic is reported, so the header is checked magic, then version, then kind. Wrong
  // lengths, empty included, report the length against 79.
  EXPECT_PY(R"py(
import ryx
from ryxtest import raises
R = ryx.RetiredPublisherState
seed = bytes(range(100, 132))
ps = ryx.PublisherState(seed)
r = ps.retire(retired_at_unix_secs=0)
assert (r.publisher_id, r.epoch, r.retired_at_unix_secs) == (ps.publisher_id, 0, 0)
assert ps.epoch == 0 and ps.mint()  # retire leaves the state usable
assert ps.retire(2**64 - 1).retired_at_unix_secs == 2**64 - 1
raises(lambda: ps.retire(-1), OverflowError,
       "PublisherState.retire() argument 'retired_at_unix_secs' is out of range (0 to 18446744073709551615)")

r = ps.retire(0x0102030405060708)
wire = r.to_bytes()
assert wire == b'\xb7\x01\x04' + seed + ps.publisher_id + bytes(4) + bytes(range(1, 9)), wire.hex()
back = R.from_bytes(wire)
assert (back.publisher_id, back.epoch, back.retired_at_unix_secs) == (r.publisher_id, 0, 0x0102030405060708)
assert repr(back) == repr(r) == 'RetiredPublisherState(publisher_id=%s, epoch=0, retired_at_unix_secs=%d)' % (
    ps.publisher_id.hex(), 0x0102030405060708)
assert back.to_bytes() == wire and r.from_bytes(bytes=wire).to_bytes() == wire

# Any content under a correct header is accepted, the publisher id unchecked.
odd = b'\xb7\x01\x04' + bytes(32) + b'\x0a' * 32 + b'\xff\xff\xff\xfe' + bytes(8)
o = R.from_bytes(odd)
assert (o.publisher_id, o.epoch, o.retired_at_unix_secs) == (b'\x0a' * 32, 2**32 - 2, 0)
assert repr(o).startswith('RetiredPublisherState(publisher_id=0a0a')

M = 'malformed retired_publisher_state wire data: '
def patched(i, b):
    w = bytearray(wire); w[i] = b; return bytes(w)
both = bytearray(wire); both[0] = 0; both[2] = 3
for blob, reason in [
    (wire[:78], 'buffer length 78 != expected 79'),
    (wire + b'\0', 'buffer length 80 != expected 79'),
    (b'', 'buffer length 0 != expected 79'),
    (patched(0, 0), 'wrong magic byte 0x0; expected 0xb7'),
    (patched(1, 2), 'unsupported wire version 2; this build supports 1'),
    (patched(2, 3), 'wrong kind byte 0x3; expected 0x4 \u2014 did you pass a publisher_state blob?'),
    (bytes(both), 'wrong magic byte 0x0; expected 0xb7'),
]:
    raises(lambda: R.from_bytes(blob), ryx.RyxRuntimeError, M + reason)
raises(lambda: R.from_bytes(bytearray(wire)), TypeError,
       "RetiredPublisherState.from_bytes() argument 'bytes' must be bytes, not bytearray")
raises(lambda: r.to_bytes(1), TypeError, 'RetiredPublisherState.to_bytes() takes 0 positional arguments but 1 was given')
raises(lambda: setattr(r, 'epoch', 3), AttributeError)
)py");
}

// Neither repr nor str of a live or retired state may contain the seed or a kit's last 32 bytes,
// in lower- or upper-case hex. repr shows only id, epoch and counts.
TEST_F(RyxModule, ReprsShowNoSecrets) {
  EXPECT_PY(R"py(
import ryx
seed = bytes(range(200, 232))
ps = ryx.PublisherState(seed)
kit = ps.mint()
retired = ps.retire(7)
texts = [repr(ps), str(ps), repr(retired), str(retired)]
for t in texts:
    for secret in (seed, kit[-32:]):
        assert secret.hex() not in t and secret.hex().upper() not in t, t
assert repr(ps) == 'PublisherState(publisher_id=%s, epoch=0, issued=1, revoked=0)' % ps.publisher_id.hex()
)py");
}

// Idx.__index__ and Aad.__getitem__ run a callback while the binding converts an argument, and the
// state is already borrowed by then. revoke_by_leaf holds it exclusively, so even reads inside
// fail with READ. encrypt and retire hold it shared: reads and other shared calls go through, but
// any changing call fails with CHANGE. The callback's RuntimeError is what the outer call raises.
// Afterwards the counts and epoch are unchanged and later changing calls succeed, so each borrow
// is released on the error path.
TEST_F(RyxModule, BorrowRules) {
  EXPECT_PY(R"py(
import ryx
from ryxtest import raises
ps = ryx.PublisherState()
kit = ps.mint()
READ = 'PublisherState is in use by a call that changes it and cannot be read now'
CHANGE = 'PublisherState is in use by another call and cannot be changed now'

class Idx:
    def __init__(self, fn): self.fn = fn
    def __index__(self):
        self.fn()
        return 0

class Aad:
    def __init__(self, fn): self.fn = fn
    def __len__(self): return 1
    def __getitem__(self, i):
        if i >= 1: raise IndexError
        self.fn()
        return 120

# Exclusive members meet any re-entrant use; shared ones allow shared re-entry.
raises(lambda: ps.revoke_by_leaf(Idx(lambda: ps.epoch)), RuntimeError, READ)
raises(lambda: ps.revoke_by_leaf(Idx(lambda: repr(ps))), RuntimeError, READ)
raises(lambda: ps.revoke_by_leaf(Idx(ps.mint)), RuntimeError, CHANGE)
raises(lambda: ps.encrypt(b'x', Aad(ps.mint)), RuntimeError, CHANGE)
raises(lambda: ps.encrypt(b'x', Aad(ps.rotate)), RuntimeError, CHANGE)
raises(lambda: ps.retire(Idx(lambda: ps.revoke_by_leaf(9))), RuntimeError, CHANGE)
ct = ps.encrypt(b'x', Aad(lambda: (ps.epoch, ps.to_bytes(), repr(ps))))
assert ps.retire(Idx(lambda: ps.encrypt(b'y'))).retired_at_unix_secs == 0

# Every borrow was released on the error paths, and nothing changed.
assert (ps.issued_count, ps.revoked_count, ps.epoch) == (1, 0, 0)
assert ryx.decrypt(kit, ct, b'x') == b'x'
ps.revoke_by_leaf(0)
assert ps.rotate().active.epoch == 1
)py");
}

// Messages are worded like CPython's own argument errors, with the class name prefixed for
// methods. All arguments are type-checked before any is parsed, so decrypt(b'junk', 'ct') reports
// the str ct_bytes, not the malformed kit. Artifacts, plaintext and seeds accept only bytes; aad
// takes bytes-like objects or int sequences whose items fit 0..255. Calling PublisherState.mint on
// a RotationOutcome is a TypeError. None of the failures changes the state, as the final counts
// show.
TEST_F(RyxModule, ArgumentErrors) {
  EXPECT_PY(R"py(
import ryx
from ryxtest import raises
ps = ryx.PublisherState()
kit = ps.mint()
ct = ps.encrypt(b'x')
T = TypeError
for call, exc, text in [
    (lambda: ryx.tree_height(1), T, 'tree_height() takes 0 positional arguments but 1 was given'),
    (lambda: ryx.max_leaves(x=1), T, "max_leaves() got an unexpected keyword argument 'x'"),
    (lambda: ryx.decrypt(kit), T, "decrypt() missing 1 required positional argument: 'ct_bytes'"),
    (lambda: ryx.decrypt(kit, ct, None, None), T, 'decrypt() takes from 2 to 3 positional arguments but 4 were given'),
    (lambda: ryx.decrypt(bytearray(kit), ct), T, "decrypt() argument 'kit_bytes' must be bytes, not bytearray"),
    (lambda: ryx.decrypt(kit, 'ct'), T, "decrypt() argument 'ct_bytes' must be bytes, not str"),
    (lambda: ryx.decrypt(kit, memoryview(ct)), T, "decrypt() argument 'ct_bytes' must be bytes, not memoryview"),
    (lambda: ryx.decrypt(kit, ct, 'x'), T, "decrypt() argument 'aad' must be bytes-like, not str"),
    (lambda: ryx.decrypt(kit, ct, 5), T, "decrypt() argument 'aad' must be bytes-like, not int"),
    (lambda: ryx.decrypt(kit, ct, [1, 'a']), T, "decrypt() argument 'aad' item 1 must be int, not str"),
    (lambda: ryx.decrypt(kit, ct, [256]), OverflowError, "decrypt() argument 'aad' item 0 is out of range (0 to 255)"),
    # A type error wins over a malformed artifact in an earlier argument.
    (lambda: ryx.decrypt(b'junk', 'ct'), T, "decrypt() argument 'ct_bytes' must be bytes, not str"),
    (lambda: ryx.kit_leaf(None), T, "kit_leaf() argument 'kit_bytes' must be bytes, not NoneType"),
    (lambda: ryx.ciphertext_publisher_id(ct_bytes=bytearray(ct)), T,
     "ciphertext_publisher_id() argument 'ct_bytes' must be bytes, not bytearray"),
    (lambda: ps.encrypt('x'), T, "PublisherState.encrypt() argument 'plaintext' must be bytes, not str"),
    (lambda: ps.encrypt(b'x', aad='x'), T, "PublisherState.encrypt() argument 'aad' must be bytes-like, not str"),
    (lambda: ps.encrypt(b'x', [300]), OverflowError,
     "PublisherState.encrypt() argument 'aad' item 0 is out of range (0 to 255)"),
    (lambda: ps.revoke_kit(bytearray(kit)), T,
     "PublisherState.revoke_kit() argument 'kit_bytes' must be bytes, not bytearray"),
    (lambda: ps.revoke_by_leaf(1.0), T, "PublisherState.revoke_by_leaf() argument 'leaf' must be int, not float"),
    (lambda: ps.revoke_by_leaf(2**64), OverflowError,
     "PublisherState.revoke_by_leaf() argument 'leaf' is out of range (0 to 18446744073709551615)"),
    (lambda: ps.retire(), T, "PublisherState.retire() missing 1 required positional argument: 'retired_at_unix_secs'"),
    (lambda: ps.mint(1), T, 'PublisherState.mint() takes 0 positional arguments but 1 was given'),
    (lambda: ps.rotate(now=1), T, "PublisherState.rotate() got an unexpected keyword argument 'now'"),
    (lambda: ryx.PublisherState.from_bytes(), T, "PublisherState.from_bytes() missing 1 required positional argument: 'bytes'"),
    (lambda: ryx.PublisherState.mint(ryx.PublisherState.from_bytes(ps.to_bytes()).rotate()), T, None),
    (lambda: setattr(ps, 'epoch', 1), AttributeError, None),
]:
    raises(call, exc, text)
assert ps.issued_count == 1 and ps.revoked_count == 0
)py");
}

// work(i) varies its inputs with i, so each call builds new argument objects. The plaintext is i
// bytes long and the aad byte is i % 256. Seeds of i % 31 bytes are always short of 32, so that
// constructor fails on every call. bytes(i) as a retired blob fails on length, except at i = 79,
// where the zero magic byte fails instead. The loop also drives a wrong aad, swapped artifacts,
// mint and a second active read after rotate, a str aad item, and a foreign kit.
TEST_F(RyxModule, CallsDoNotLeakReferences) {
  // Every path, errors included, with fresh argument objects; the count of
  // the interpreter's allocated blocks must not grow with the calls.
  EXPECT_PY(R"py(
import gc, sys, ryx
seed = bytes(range(32))

def work(i):
    ps = ryx.PublisherState(seed)
    kit = ps.mint()
    ct = ps.encrypt(b'p' * i, [i % 256])
    ryx.decrypt(kit, ct, bytearray([i % 256])); ryx.kit_leaf(kit); ryx.kit_publisher_id(kit)
    ryx.ciphertext_publisher_id(ct); ryx.tree_height(); ryx.max_leaves()
    ps.revoke_by_leaf(i % 256); repr(ps); ps.publisher_id; ps.epoch
    r = ps.retire(i); ryx.RetiredPublisherState.from_bytes(r.to_bytes()); repr(r)
    ryx.PublisherState.from_bytes(ps.to_bytes())
    out = ps.rotate(); out.active; out.retired; repr(ps)
    for call in (lambda: ryx.decrypt(kit, ct, b'wrong'), lambda: ryx.decrypt(ct, kit),
                 lambda: ps.mint(), lambda: out.active, lambda: ryx.PublisherState(bytes(i % 31)),
                 lambda: ryx.RetiredPublisherState.from_bytes(bytes(i)), lambda: ryx.decrypt(kit, ct, [str(i)]),
                 lambda: ryx.PublisherState().revoke_kit(kit)):
        try:
            call()
        except Exception:
            pass
)py" + qz_py_test::leak_check(100, 1000));
}

}  // namespace
