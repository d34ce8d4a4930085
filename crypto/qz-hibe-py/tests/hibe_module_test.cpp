// The `hibe` submodule as Python sees it: built in-process by
// qz_hibe_py::build_module() and imported as "hibe".
#include "embed.hpp"
#include "qz_hibe_py/module.hpp"
#include "qz_py/module.hpp"

using qz_py::Ref;

namespace {

// Fixture shared by every test below: the suite builds the `hibe` module once, installs it, and
// fills a separate `hibetest` module with one authority, its keys and a `raises` helper. The tests
// then import those names from `hibetest` instead of repeating the pairing-group work per test.
class HibeModule : public ::testing::Test {
 protected:
  // Runs once, before the first test of the suite. It builds and installs `hibe` before the script
  // runs, because the script imports it. The script stores a depth-3 mpk and msk, keys for 'a' and
  // 'a/b' from the master key, a key for 'a/b/c' delegated from the 'a/b' key, and the
  // unwrap-failure message.
  static void SetUpTestSuite() {
    // `build_module` and `populate` throw qz_py::ErrorAlreadySet when the interpreter refuses a
    // step. The handler below turns that into a suite failure that shows the pending Python error.
    try {
      // Built by the same `build_module` a parent module would use, so the tests see exactly the
      // registration order, signatures and docstrings that `populate` produces.
      qz_py_test::install_module("hibe", qz_hibe_py::build_module());
      // A plain, empty module. The script reaches it through sys.modules['hibetest'] and sets its
      // attributes, so that later snippets can write `from hibetest import mpk, ...`.
      Ref helpers = qz_py::new_module("hibetest");
      qz_py_test::install_module("hibetest", helpers);
      // One authority of depth 3 and keys along a/b/c, shared by the tests
      // (each key costs real pairing-group work).
      ASSERT_EQ(qz_py_test::run(R"py(
import sys, hibe
h = sys.modules['hibetest']
def raises(call, exc, text=None):
    try:
        call()
    except BaseException as e:
        assert type(e) is exc, (type(e), exc, str(e))
        assert text is None or (str(e) == text and e.args == (text,)), (str(e), e.args, text)
        return e
    raise AssertionError('nothing raised, expected ' + exc.__name__)
h.raises = raises
h.mpk, h.msk = hibe.setup(3)
h.sk_a = hibe.keygen(h.mpk, h.msk, 'a')
h.sk_ab = hibe.keygen(h.mpk, h.msk, 'a/b')
h.sk_abc = hibe.delegate(h.mpk, h.sk_ab, 'c')
h.UNWRAP = 'KEM unwrap failed (wrong-path key or tampered ciphertext)'
)py"),
                "");
    } catch (const qz_py::ErrorAlreadySet&) {
      // Prints the pending Python exception and its traceback to sys.stderr and clears the error
      // indicator, so it does not leak into later interpreter calls.
      PyErr_Print();
      // FAIL returns from SetUpTestSuite at once, so the shared authority and keys are left unset.
      FAIL() << "building the hibe module failed";
    }
  }
};

// Checks what `populate` registers. `__all__` must list the eleven names in its fixed order, and
// each function must carry its text signature, module 'hibe' and its own name. HibeCryptoError
// takes its module '_core' and its name from the dotted class name passed when the class is
// created.
TEST_F(HibeModule, RegistrationSignaturesAndExceptionClass) {
  // `hibe.__doc__ is None` holds because `build_module` creates a plain module and sets no
  // docstring.
  EXPECT_PY(R"py(
import inspect, hibe
assert hibe.__name__ == 'hibe' and hibe.__doc__ is None
names = ['setup', 'keygen', 'delegate', 'key_id_path', 'kem_wrap', 'kem_unwrap', 'seal', 'open',
         'mpk_fingerprint', 'mpk_max_depth', 'HibeCryptoError']
assert hibe.__all__ == names, hibe.__all__
signatures = {
    'setup': '(max_depth)', 'keygen': '(mpk, msk, id_path)', 'delegate': '(mpk, parent_sk, child_label)',
    'key_id_path': '(sk)', 'kem_wrap': '(mpk, id_path, cek)', 'kem_unwrap': '(mpk, sk, wrapped)',
    'seal': '(mpk, id_path, plaintext, aad=None)', 'open': '(mpk, sk, blob, aad=None)',
    'mpk_fingerprint': '(mpk)', 'mpk_max_depth': '(mpk)',
}
for name, sig in signatures.items():
    f = getattr(hibe, name)
    assert f.__text_signature__ == sig, (name, f.__text_signature__)
    assert str(inspect.signature(f)) == sig
    assert f.__module__ == 'hibe' and f.__name__ == name
assert hibe.delegate.__doc__ == "Derive the key for `parent_sk`'s child labelled `child_label` \u2014 no msk."
assert hibe.open.__doc__ == ('Open a sealed group blob with a key on its identity path. If the blob was\n'
                            'sealed with `aad`, the same `aad` MUST be supplied here or the open fails.')
assert hibe.seal.__doc__.startswith('Seal a full group body to `id_path`: the blob a hibe group stores as its\n')
assert hibe.seal.__doc__.endswith('shape as a plain seal; individual blobs are still randomized.')

E = hibe.HibeCryptoError
assert E.__name__ == 'HibeCryptoError' and E.__qualname__ == 'HibeCryptoError' and E.__module__ == '_core'
assert E.__bases__ == (Exception,) and E.__doc__ is None
)py");
}

// Fixes the wire sizes and the round trips. The numbers are linked: an mpk is 578 bytes at depth 3
// and 386 at depth 1, so each extra level adds 96 bytes. A sealed blob is 234 bytes plus the
// plaintext length (234 empty, 235 for b'm'). Inside the blob, bytes 1..205 are a 205-byte wrapped
// CEK.
TEST_F(HibeModule, SizesAndRoundTrips) {
  // The fingerprint equals SHA-256 of the raw mpk, which shows that re-encoding the parsed
  // parameters reproduces the input exactly. The tamper loop flips bytes 145, 152, …, 201 of a
  // wrapped CEK, and each flip must end in HibeCryptoError rather than ValueError.
  EXPECT_PY(R"py(
import hashlib, hibe
from hibetest import mpk, msk, sk_a, sk_ab, sk_abc, raises, UNWRAP
assert (len(mpk), len(msk), msk[0]) == (578, 97, 1)
assert len(sk_ab) == 249 and len(sk_abc) == 156
assert hibe.key_id_path(sk_ab) == 'a/b' and hibe.key_id_path(sk_abc) == 'a/b/c'
assert hibe.mpk_max_depth(mpk) == 3
assert hibe.mpk_fingerprint(mpk) == hashlib.sha256(mpk).digest() == hibe.mpk_fingerprint(mpk)

# Sealed to a/b/c: opened by the delegated key and by a key made from the
# master key for the same path; not by an ancestor (no delegation on open),
# nor without the AAD or with another one.
blob = hibe.seal(mpk, 'a/b/c', b'm', aad=b't')
assert len(blob) == 235 and blob[0] == 1
sk_abc2 = hibe.keygen(mpk, msk, 'a/b/c')
assert sk_abc2 != sk_abc and len(sk_abc2) == 156
for sk in (sk_abc, sk_abc2):
    assert hibe.open(mpk, sk, blob, aad=b't') == b'm'
    assert hibe.open(mpk=mpk, sk=sk, blob=blob, aad=b't') == b'm'
raises(lambda: hibe.open(mpk, sk_ab, blob, b't'), hibe.HibeCryptoError, UNWRAP)
for aad in (None, b'', b'T'):
    raises(lambda: hibe.open(mpk, sk_abc, blob, aad), hibe.HibeCryptoError, UNWRAP)
raises(lambda: hibe.open(mpk, sk_abc, blob), hibe.HibeCryptoError, UNWRAP)

# No AAD: omitted, None and empty are one value; the blob is randomized.
empty = hibe.seal(mpk, 'a', b'')
assert len(empty) == 234 and empty != hibe.seal(mpk, 'a', b'')
assert hibe.open(mpk, sk_a, empty) == b'' and hibe.open(mpk, sk_a, empty, b'') == b''
assert hibe.open(mpk, sk_a, hibe.seal(mpk, 'a', b'xyz', b''), None) == b'xyz'

# The KEM layer: bytes 1..205 of a blob are a wrapped CEK.
cek = bytes(range(32))
wrapped = hibe.kem_wrap(mpk, 'a/b', cek)
assert len(wrapped) == 205 and wrapped != hibe.kem_wrap(mpk, 'a/b', cek)
assert hibe.kem_unwrap(mpk, sk_ab, wrapped) == cek
assert len(hibe.kem_unwrap(mpk, sk_abc, blob[1:206])) == 32
for sk in (sk_a, sk_abc):  # ancestor and descendant
    raises(lambda: hibe.kem_unwrap(mpk, sk, wrapped), hibe.HibeCryptoError, UNWRAP)
for i in range(145, 205, 7):  # nonce and sealed CEK
    bad = bytearray(wrapped); bad[i] ^= 1
    raises(lambda: hibe.kem_unwrap(mpk, sk_ab, bytes(bad)), hibe.HibeCryptoError, UNWRAP)
bad = bytearray(blob); bad[-1] ^= 1
raises(lambda: hibe.open(mpk, sk_abc, bytes(bad), b't'), hibe.HibeCryptoError, UNWRAP)

# Another authority's well-formed mpk does not matter where only the key
# decides; its keys open nothing of this one.
mpk2, msk2 = hibe.setup(1)
assert len(mpk2) == 386 and hibe.mpk_max_depth(mpk2) == 1 and mpk2 != hibe.setup(1)[0]
assert hibe.kem_unwrap(mpk2, sk_ab, wrapped) == cek
foreign = hibe.keygen(mpk, msk2, 'a/b')  # master key not checked against mpk
raises(lambda: hibe.kem_unwrap(mpk, foreign, wrapped), hibe.HibeCryptoError, UNWRAP)

# Exactly max_depth labels is allowed; True counts as 1.
assert hibe.key_id_path(hibe.keygen(mpk, msk, 'x y/\u00e9\u0301/\u2603.\u000b')) == 'x y/\u00e9\u0301/\u2603.\u000b'
assert hibe.mpk_max_depth(hibe.setup(True)[0]) == 1
)py");
}

// Each case must raise ValueError whose only argument is the exact scheme text. Several cases pin
// the check order. keygen(mpk+b'\0', msk+b'\0', '') reports the mpk, not the msk or the empty
// path. kem_wrap(mpk, '', bytes(31)) reports the CEK length before the path. kem_unwrap with both
// a short key and a short wrap reports the key. blob[:233] is one byte under the 234-byte minimum.
TEST_F(HibeModule, ErrorTexts) {
  // The last two cases show that `open` and `kem_unwrap` still parse the mpk and discard it, so a
  // malformed mpk fails there too.
  EXPECT_PY(R"py(
import hibe
from hibetest import mpk, msk, sk_a, sk_ab, sk_abc, raises, UNWRAP
V = ValueError
blob = hibe.seal(mpk, 'a', b'body')
wrapped = hibe.kem_wrap(mpk, 'a', bytes(32))
bad_label = 'invalid identity label: '
cases = [
    (lambda: hibe.setup(0), 'max_depth must be in 1..=255, got 0'),
    (lambda: hibe.setup(256), 'max_depth must be in 1..=255, got 256'),
    (lambda: hibe.setup(2**64 - 1), 'max_depth must be in 1..=255, got 18446744073709551615'),
    (lambda: hibe.keygen(mpk, msk, ''), 'invalid identity path: empty path'),
    (lambda: hibe.keygen(mpk, msk, '/a'), 'invalid identity path: empty path segment'),
    (lambda: hibe.keygen(mpk, msk, 'a/'), 'invalid identity path: empty path segment'),
    (lambda: hibe.keygen(mpk, msk, 'a//b'), 'invalid identity path: empty path segment'),
    (lambda: hibe.keygen(mpk, msk, 'a/..'), bad_label + 'traversal label'),
    (lambda: hibe.keygen(mpk, msk, '.'), bad_label + 'traversal label'),
    (lambda: hibe.keygen(mpk, msk, ' a'), bad_label + 'leading or trailing whitespace'),
    (lambda: hibe.keygen(mpk, msk, 'a\t'), bad_label + 'leading or trailing whitespace'),
    (lambda: hibe.keygen(mpk, msk, 'a\\b'), bad_label + 'label contains path or line delimiter'),
    (lambda: hibe.keygen(mpk, msk, 'a\x00b'), bad_label + 'label contains path or line delimiter'),
    (lambda: hibe.keygen(mpk, msk, 'a\nb'), bad_label + 'label contains path or line delimiter'),
    (lambda: hibe.keygen(mpk, msk, 'a\rb'), bad_label + 'label contains path or line delimiter'),
    (lambda: hibe.keygen(mpk, msk, 'a' * 65536), bad_label + 'label too long'),
    (lambda: hibe.keygen(mpk, msk, 'a/b/c/d'), 'identity is deeper than the system max_depth'),
    (lambda: hibe.keygen(mpk, msk, '/'.join(['a'] * 256)), 'identity is deeper than the system max_depth'),
    # a bad label is reported before a path that is too deep
    (lambda: hibe.keygen(mpk, msk, 'a/b/c/.'), bad_label + 'traversal label'),
    (lambda: hibe.keygen(mpk, msk[:-1], 'a'), 'malformed MasterKey encoding'),
    (lambda: hibe.keygen(mpk, msk + b'\0', 'a'), 'malformed MasterKey encoding'),
    (lambda: hibe.keygen(mpk, b'\x02' + msk[1:], 'a'), 'malformed MasterKey encoding'),
    (lambda: hibe.keygen(mpk + b'\0', msk + b'\0', ''), 'malformed PublicParams encoding'),
    (lambda: hibe.mpk_fingerprint(mpk + b'\0'), 'malformed PublicParams encoding'),
    (lambda: hibe.mpk_max_depth(mpk + b'\0'), 'malformed PublicParams encoding'),
    (lambda: hibe.mpk_max_depth(b''), 'malformed PublicParams encoding'),
    (lambda: hibe.delegate(mpk, sk_ab, 'c/d'), bad_label + 'label contains path or line delimiter'),
    (lambda: hibe.delegate(mpk, sk_ab, ''), bad_label + 'empty label'),
    (lambda: hibe.delegate(mpk, sk_abc, 'd'), 'identity is deeper than the system max_depth'),
    (lambda: hibe.delegate(mpk, sk_ab[:-1], 'c'), 'malformed PrivateKey encoding'),
    (lambda: hibe.key_id_path(sk_ab + b'\0'), 'malformed PrivateKey encoding'),
    (lambda: hibe.kem_wrap(mpk, 'a', bytes(31)), 'cek must be exactly 32 bytes'),
    (lambda: hibe.kem_wrap(mpk, 'a', bytes(33)), 'cek must be exactly 32 bytes'),
    (lambda: hibe.kem_wrap(mpk, '', bytes(31)), 'cek must be exactly 32 bytes'),
    (lambda: hibe.kem_wrap(mpk[:-1], 'a', bytes(31)), 'malformed PublicParams encoding'),
    (lambda: hibe.kem_wrap(mpk, 'a/b/c/d', bytes(32)), 'identity is deeper than the system max_depth'),
    (lambda: hibe.kem_unwrap(mpk, sk_a, wrapped[:-1]), 'malformed wrapped CEK encoding'),
    (lambda: hibe.kem_unwrap(mpk, sk_a, b'\x02' + wrapped[1:]), 'malformed wrapped CEK encoding'),
    (lambda: hibe.kem_unwrap(mpk, sk_a[:-1], wrapped[:-1]), 'malformed PrivateKey encoding'),
    (lambda: hibe.open(mpk, sk_a, blob[:233]), 'malformed sealed blob encoding'),
    (lambda: hibe.open(mpk, sk_a, b'\x02' + blob[1:]), 'malformed sealed blob encoding'),
    (lambda: hibe.open(mpk, sk_a, blob[:1] + b'\x02' + blob[2:]), 'malformed wrapped CEK encoding'),
    (lambda: hibe.seal(mpk, 'a/b/c/d', b''), 'identity is deeper than the system max_depth'),
    (lambda: hibe.seal(mpk, 'a\\', b''), bad_label + 'label contains path or line delimiter'),
]
for call, text in cases:
    raises(call, V, text)
# The mpk is checked for form even where it takes no further part.
raises(lambda: hibe.open(mpk[:-1], sk_a, blob), V, 'malformed PublicParams encoding')
raises(lambda: hibe.kem_unwrap(b'', sk_a, wrapped), V, 'malformed PublicParams encoding')
)py");
}

// Every argument is converted before anything is parsed. The TypeError names the offending
// parameter in quotes. Only bytes and bytes subclasses pass: bytearray and memoryview are refused.
// keygen(b'junk', b'junk', 7) therefore fails on `id_path` and never reaches the malformed mpk.
TEST_F(HibeModule, ArgumentConversionComesFirst) {
  // -1 and 2**64 fall outside an unsigned 64-bit value and raise OverflowError during conversion,
  // before the scheme's 1..=255 check. A lone surrogate cannot be encoded as UTF-8 and raises
  // UnicodeEncodeError.
  EXPECT_PY(R"py(
import hibe
from hibetest import mpk, msk, sk_a, raises

def type_error(call, arg):
    e = raises(call, TypeError)
    assert "'" + arg + "'" in str(e), (str(e), arg)

type_error(lambda: hibe.setup(1.0), 'max_depth')
type_error(lambda: hibe.setup('1'), 'max_depth')
raises(lambda: hibe.setup(-1), OverflowError)
raises(lambda: hibe.setup(2**64), OverflowError)
type_error(lambda: hibe.keygen(bytearray(mpk), msk, 'a'), 'mpk')
type_error(lambda: hibe.keygen(mpk, memoryview(msk), 'a'), 'msk')
type_error(lambda: hibe.keygen(mpk, msk, b'a'), 'id_path')
type_error(lambda: hibe.delegate(mpk, sk_a, None), 'child_label')
type_error(lambda: hibe.kem_wrap(mpk, 'a', list(range(32))), 'cek')
type_error(lambda: hibe.seal(mpk, 'a', b'', aad=bytearray(b'x')), 'aad')
type_error(lambda: hibe.open(mpk, sk_a, 'blob'), 'blob')
type_error(lambda: hibe.mpk_fingerprint(None), 'mpk')
# A wrong type of a later argument is reported before a malformed earlier one.
type_error(lambda: hibe.keygen(b'junk', b'junk', 7), 'id_path')
type_error(lambda: hibe.open(b'', b'', b'', aad='x'), 'aad')
raises(lambda: hibe.keygen(mpk, msk, '\ud800'), UnicodeEncodeError)
raises(lambda: hibe.keygen(mpk, msk), TypeError)
raises(lambda: hibe.mpk_max_depth(mpk, mpk), TypeError)
raises(lambda: hibe.mpk_max_depth(mpk=mpk, extra=1), TypeError)

class B(bytes):
    pass
assert hibe.mpk_max_depth(B(mpk)) == 3
)py");
}

// Keys read back from bytes carry labels that were never checked; the path
// handed back must be one the path parser accepts.
TEST_F(HibeModule, KeyIdPathOfCraftedKeys) {
  // `with_label` swaps only the three bytes of the stored 'abc' label, so every other field still
  // parses. key_id_path first runs the path parser's label checks and only then checks UTF-8,
  // which is why b'.. ' reports whitespace while b'a\xffc' reaches the UTF-8 error. The last
  // crafted key has no labels and yields ''.
  EXPECT_PY(R"py(
import hibe
from hibetest import mpk, msk, raises
sk = hibe.keygen(mpk, msk, 'abc')
assert sk[1:7] == b'\x01\x00\x03abc'
def with_label(label):
    return sk[:4] + label + sk[7:]
assert hibe.key_id_path(with_label(b'xyz')) == 'xyz'
raises(lambda: hibe.key_id_path(with_label(b'a\xffc')), ValueError, 'identity label is not valid UTF-8')
raises(lambda: hibe.key_id_path(with_label(b'.. ')), ValueError,
       'invalid identity label: leading or trailing whitespace')
raises(lambda: hibe.key_id_path(with_label(b'a/c')), ValueError,
       'invalid identity label: label contains path or line delimiter')
raises(lambda: hibe.key_id_path(sk[:2] + b'\x00\x01.' + sk[7:]), ValueError, 'invalid identity label: traversal label')
# A key without labels names the empty path.
assert hibe.key_id_path(sk[:1] + b'\x00' + sk[7:]) == ''
)py");
}

}  // namespace
