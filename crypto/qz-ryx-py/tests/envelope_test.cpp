// The envelope fast path as Python sees it, checked against the small
// reference in tests/envelope_reference.py (shared with the hypothesis test
// of the assembled module). Signatures are made and checked here with
// OpenSSL, independently of the libsodium signer under test, and with the
// `cryptography` package as well when the project's virtual environment
// provides it.
#include <openssl/evp.h>

#include <array>
#include <string>

#include "embed.hpp"
#include "qz_base/ossl.hpp"
#include "qz_py/callable.hpp"
#include "qz_py/extract.hpp"
#include "qz_py/module.hpp"
#include "qz_ryx_py/module.hpp"

using qz_py::Args;
using qz_py::Ref;

namespace {

// ---- OpenSSL Ed25519 for the test side ----

qz_base::EvpPkey ed25519_key(bool is_private, std::span<const std::uint8_t> raw) {
  // The caller picks the raw form: a 32-byte private seed or a 32-byte public key. OpenSSL returns
  // null for a wrong length, which becomes ValueError, and the EvpPkey wrapper frees the key on
  // every later path, including raises.
  EVP_PKEY* key = is_private ? EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, raw.data(), raw.size())
                             : EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, raw.data(), raw.size());
  if (key == nullptr) qz_py::raise(PyExc_ValueError, "bad Ed25519 key");
  return qz_base::EvpPkey(key);
}

// ed25519_sign(seed, message) -> 64 bytes
Ref ed25519_sign(PyObject*, const Args& a) {
  // Ed25519 in OpenSSL signs in one shot, with no digest passed to the init call. The output
  // length is checked to be exactly 64.
  const qz_base::EvpPkey key = ed25519_key(true, qz_py::to_bytes(a[0], a.name(0)));
  const auto msg = qz_py::to_bytes(a[1], a.name(1));
  qz_base::EvpMdCtx ctx(EVP_MD_CTX_new());
  std::array<std::uint8_t, 64> sig{};
  std::size_t len = sig.size();
  // The || chain stops at the first failure, so EVP_DigestSign runs only on a context that exists
  // and has been initialized.
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
      EVP_DigestSign(ctx.get(), sig.data(), &len, msg.data(), msg.size()) != 1 || len != 64) {
    qz_py::raise(PyExc_RuntimeError, "OpenSSL Ed25519 signing failed");
  }
  return qz_py::new_bytes(sig);
}

// ed25519_public_key(seed) -> 32 bytes
Ref ed25519_public_key(PyObject*, const Args& a) {
  // The public key is derived from the seed by OpenSSL, independently of the signer under test.
  // The suite setup uses this to check that the fixed seed and public key match.
  const qz_base::EvpPkey key = ed25519_key(true, qz_py::to_bytes(a[0], a.name(0)));
  std::array<std::uint8_t, 32> pk{};
  std::size_t len = pk.size();
  if (EVP_PKEY_get_raw_public_key(key.get(), pk.data(), &len) != 1 || len != 32) {
    qz_py::raise(PyExc_RuntimeError, "OpenSSL public key export failed");
  }
  return qz_py::new_bytes(pk);
}

// ed25519_verify(public_key, message, signature) -> bool
Ref ed25519_verify(PyObject*, const Args& a) {
  // Only a failed context or init raises. EVP_DigestVerify's result is reduced to "== 1", so a bad
  // signature or a wrong-length signature gives False rather than an exception.
  const qz_base::EvpPkey key = ed25519_key(false, qz_py::to_bytes(a[0], a.name(0)));
  const auto msg = qz_py::to_bytes(a[1], a.name(1));
  const auto sig = qz_py::to_bytes(a[2], a.name(2));
  qz_base::EvpMdCtx ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) {
    qz_py::raise(PyExc_RuntimeError, "OpenSSL verify init failed");
  }
  return qz_py::boolean(EVP_DigestVerify(ctx.get(), sig.data(), sig.size(), msg.data(), msg.size()) == 1);
}

// These three become the envtest module's functions, with no docstrings. Python code reaches them
// as h.ed25519_sign and the others.
constexpr qz_py::Method kSign{"ed25519_sign", "(seed, message)", nullptr, nullptr, &ed25519_sign};
constexpr qz_py::Method kPublicKey{"ed25519_public_key", "(seed)", nullptr, nullptr, &ed25519_public_key};
constexpr qz_py::Method kVerify{"ed25519_verify", "(public_key, message, signature)", nullptr, nullptr,
                                &ed25519_verify};

class Envelope : public ::testing::Test {
 protected:
  // This runs once per suite: ryx and the envtest helper module are installed, and the setup
  // script stores shared objects (state, kit, ARGS, check) on envtest for every test to import. A
  // test that consumed that state would therefore affect the tests after it.
  static void SetUpTestSuite() {
    try {
      qz_py_test::install_module("ryx", qz_ryx_py::build_module());
      Ref helpers = qz_py::new_module("envtest");
      qz_py::register_into(helpers.get(), qz_py::function<kSign>("envtest"));
      qz_py::register_into(helpers.get(), qz_py::function<kPublicKey>("envtest"));
      qz_py::register_into(helpers.get(), qz_py::function<kVerify>("envtest"));
      qz_py_test::install_module("envtest", helpers);
      // SOURCE_DIR is passed in as a raw Python string so the script can find
      // tests/envelope_reference.py. The virtual environment's site-packages is appended, never
      // prepended, and the raises helper demands the exact exception type, not a subclass.
      ASSERT_EQ(qz_py_test::run(std::string("SOURCE_DIR = r'''") + QZ_SOURCE_DIR + "'''\n" + R"py(
import glob, json, os, sys
sys.dont_write_bytecode = True  # nothing written into the source tree
sys.path.insert(0, os.path.join(SOURCE_DIR, 'tests'))
# The project's virtual environment (for `cryptography`), after the
# interpreter's own paths so that it shadows nothing.
tag = 'python%d.%d' % sys.version_info[:2]
sys.path.extend(glob.glob(os.path.join(SOURCE_DIR, '.venv', 'lib', tag, 'site-packages')))
import envelope_reference, ryx
h = sys.modules['envtest']
h.ref = envelope_reference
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
h.SEED = bytes.fromhex('9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60')
h.PUBLIC_KEY = bytes.fromhex('d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a')
h.DID = 'did:key:z6MktwupdmLXVVqTzCw4i46r4uGyosGXRnR3XjN4Zq7oMMsw'
assert h.ed25519_public_key(h.SEED) == h.PUBLIC_KEY and envelope_reference.did_key(h.PUBLIC_KEY) == h.DID
h.state = ryx.PublisherState(bytes(32))
h.kit = h.state.mint()
h.ARGS = dict(publisher_state=h.state, signer_seed=h.SEED, did=h.DID, index_key=bytes(range(32)),
              event_type='bench.event', timestamp='2026-01-01T00:00:00.000000Z', event_id='e-1', sequence=7,
              prev_hash=envelope_reference.GENESIS, level='info', fields_json=b'[["b",1],["a",2],["a",3]]')
h.CONSUMED = ('PublisherState has been consumed by rotate(); use the new active state returned in '
              'RotationOutcome.active.')

def check(line, row_hash, args, fields):
    """The line against the reference for its own ciphertext, and its body
    through a reader kit."""
    obj = json.loads(line)
    ct = __import__('base64').b64decode(obj['default']['ciphertext'], validate=True)
    assert ryx.decrypt(h.kit, ct) == envelope_reference.canonical_body(fields), ryx.decrypt(h.kit, ct)
    expected, expected_rh = envelope_reference.line(
        ciphertext=ct, fields=fields, sign=lambda m: h.ed25519_sign(args['signer_seed'], m),
        **{k: v for k, v in args.items() if k not in ('publisher_state', 'signer_seed', 'fields_json')})
    assert row_hash == expected_rh, (row_hash, expected_rh)
    assert line == expected, (line, expected)
    return obj
h.check = check
)py"),
                "");
    } catch (const qz_py::ErrorAlreadySet&) {
      // The pending Python error is printed before the failure is recorded, so the traceback from
      // a failing setup script shows in the test output.
      PyErr_Print();
      FAIL() << "building the ryx module failed";
    }
  }
};

// One envelope is checked in full: its key order, its fixed field hashes under the index key, and
// the decrypted body. The fields [b,1],[a,2],[a,3] decrypt to {"a":3,"b":1}: keys are sorted and
// the last value of a repeated key wins, while the row hash still covers both "a" token lines in
// input order. A second call then shows that only the tokens stay the same, since each call gets a
// new content key and nonce.
TEST_F(Envelope, IssueVector) {
  EXPECT_PY(R"py(
import base64, json, ryx
from envtest import ARGS, SEED, PUBLIC_KEY, DID, kit, state, ref, check, ed25519_verify
issued = state.issued_count
line, row_hash = ryx.build_envelope_line(**ARGS)
assert type(line) is bytes and type(row_hash) is str and line.endswith(b'}\n') and line.count(b'\n') == 1
obj = json.loads(line)
assert list(obj) == ['did', 'timestamp', 'event_id', 'event_type', 'level', 'sequence', 'prev_hash',
                     'row_hash', 'signature', 'default'], list(obj)
assert list(obj['default']) == ['ciphertext', 'field_hashes']
assert (obj['did'], obj['sequence'], obj['prev_hash'], obj['row_hash']) == (DID, 7, ref.GENESIS, row_hash)
hashes = obj['default']['field_hashes']
assert list(hashes.items()) == [
    ('a', 'hmac-sha256:v1:2f7d661fcfd525d68d21dccd4d6c09649cc3bfb243f6052a818a6adea0104835'),
    ('b', 'hmac-sha256:v1:7463e2e7d1c4085233bd9cff64e65171fef6675aa05d2086f34d2e75a3eda443')], hashes
ct = base64.b64decode(obj['default']['ciphertext'], validate=True)
assert ryx.decrypt(kit, ct) == b'{"a":3,"b":1}'
assert ryx.ciphertext_publisher_id(ct) == state.publisher_id

# The row hash by its stream: headers, ciphertext, then both token lines for
# "a" (value 2 first) and the one for "b".
tokens = [('a', ref.token(bytes(range(32)), 'a', 2)), ('a', hashes['a']), ('b', hashes['b'])]
assert row_hash == ref.row_hash(DID, '2026-01-01T00:00:00.000000Z', 'e-1', 'bench.event', 'info', ref.GENESIS,
                                ct, tokens)
assert len(row_hash) == 71 and len(obj['signature']) == 86
sig = base64.urlsafe_b64decode(obj['signature'] + '==')
assert ed25519_verify(PUBLIC_KEY, row_hash.encode(), sig)
assert not ed25519_verify(PUBLIC_KEY, row_hash.encode()[:-1] + (b'1' if row_hash[-1] == '0' else b'0'), sig)
try:
    from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PublicKey
except ImportError:
    pass  # checked with OpenSSL above
else:
    Ed25519PublicKey.from_public_bytes(PUBLIC_KEY).verify(sig, row_hash.encode())
check(line, row_hash, ARGS, [['b', 1], ['a', 2], ['a', 3]])
assert state.issued_count == issued  # the state is read, never changed

# Fresh content key and nonce each call: everything but the tokens changes.
line2, row_hash2 = ryx.build_envelope_line(*ARGS.values())
obj2 = json.loads(line2)
assert row_hash2 != row_hash and obj2['signature'] != obj['signature']
assert obj2['default']['ciphertext'] != obj['default']['ciphertext']
assert obj2['default']['field_hashes'] == hashes
)py");
}

// A fixed set of generated field lists (duplicates, nesting, escapes, number
// edges, every whitespace layout) against the reference, byte for byte.
TEST_F(Envelope, MatchesReferenceOnGeneratedFields) {
  // The seeded generator gives the same 150 cases on every run. Cases where case % 5 == 0 (0, 5,
  // 10, …) get 20 to 59 fields, long enough that an unstable sort would reorder repeated keys. A
  // failure names the case number and the raw JSON.
  EXPECT_PY(R"py(
import json, random, ryx
from envtest import ARGS, check
rng = random.Random(20260101)
KEYS = ['a', 'b', 'B', '', 'a b', '\u00e9', 'e\u0301', '\u00ff', '\U0001f600', 'k"q', 'back\\slash', 'nl\n',
        'nul\x00', 'del\x7f', '\u2028', 'zz']
FLOATS = [0.0, -0.0, 0.1, -1.5, 1e15, 1e16, 999999999999999.9, 1e-4, 1.5e-5, 5e-324, 1.7976931348623157e308,
          123456.789, 2.5e-300, 100.0, 1e300]
INTS = [0, -1, 2**63 - 1, -2**63, 2**64 - 1, 2**64, -2**63 - 1, 10**30]
def text():
    return ''.join(rng.choice(['x', ' ', '"', '\\', '/', '\t', '\x01', '\x1f', '\x7f', '\u00e9', '\u20ac',
                               '\U0001f600', '\u2028', '\ufeff']) for _ in range(rng.randrange(6)))
def value(depth=0):
    kind = rng.randrange(9 if depth < 4 else 6)
    if kind == 0: return None
    if kind == 1: return rng.choice([True, False])
    if kind == 2: return rng.choice(INTS + [rng.randrange(-10**6, 10**6)])
    if kind == 3: return rng.choice(FLOATS + [rng.randrange(-10**6, 10**6) / 64])
    if kind in (4, 5): return text()
    if kind in (6, 7): return {rng.choice(KEYS + [text()]): value(depth + 1) for _ in range(rng.randrange(4))}
    return [value(depth + 1) for _ in range(rng.randrange(4))]
LAYOUTS = [dict(), dict(separators=(',', ':')), dict(indent=2), dict(ensure_ascii=False), dict(indent='\t')]
for case in range(150):
    # Mostly short lists; some long enough that only a stable sort keeps
    # repeated keys in input order.
    fields = [[rng.choice(KEYS), value()] for _ in range(rng.randrange(7) if case % 5 else rng.randrange(20, 60))]
    raw = json.dumps(fields, **rng.choice(LAYOUTS))
    raw = rng.choice(['', ' ', '\n\t\r ']) + raw + rng.choice(['', ' ', '\r\n'])
    args = dict(ARGS, fields_json=raw.encode('utf-8'), sequence=rng.choice([0, case, 2**64 - 1]),
                event_id='id-%d-\u00e9' % case, level=rng.choice(['info', 'debug', 'w\u00e4rn']))
    try:
        check(*ryx.build_envelope_line(**args), args, fields)
    except AssertionError:
        raise AssertionError('case %d: %r' % (case, raw))
)py");
}

// These are edge cases of the body and token rules. By UTF-8 bytes, U+FFFF (EF BF BF) sorts before
// U+1F600 (F0 9F 98 80), whereas by UTF-16 code unit the emoji's leading surrogate D83D would come
// first. Numbers are rewritten in one form, so -0 becomes 0, 1E2 becomes 100.0, and 2**64 becomes
// a float. A sequence of 2**64 - 1 reaches the line unchanged but is kept out of the row hash.
TEST_F(Envelope, BodyAndTokenEdges) {
  EXPECT_PY(R"py(
import base64, json, ryx
from envtest import ARGS, kit, ref, check

def build(fields_json, **over):
    line, rh = ryx.build_envelope_line(**dict(ARGS, fields_json=fields_json, **over))
    obj = json.loads(line)
    return obj, ryx.decrypt(kit, base64.b64decode(obj['default']['ciphertext'])), line, rh

# No fields: an empty body and no token lines in the row hash.
for raw in (b'[]', b' \t\r\n[ ]\n '):
    obj, body, line, rh = build(raw)
    assert body == b'{}' and obj['default']['field_hashes'] == {} and b'"field_hashes":{}}}\n' in line
    check(line, rh, ARGS, [])

# Nested objects keep their input order and drop whitespace; a repeated key
# inside keeps its first place with its last value. Only the top level is
# sorted.
obj, body, line, rh = build(b'[["k", {"y": 1, "x": [1, 2], "y": {"b": 0, "a": 0}}], ["j", 1.0]]')
assert body == b'{"j":1.0,"k":{"y":{"b":0,"a":0},"x":[1,2]}}', body
assert obj['default']['field_hashes']['k'] == ref.token(bytes(range(32)), 'k', {'y': {'b': 0, 'a': 0}, 'x': [1, 2]})

# Top-level keys in byte order of their UTF-8, not by code unit or case.
obj, body, *_ = build('[["\u00e9", 1], ["\U0001f600", 2], ["\uffff", 3], ["Z", 4], ["", 5]]'.encode())
assert body == '{"":5,"Z":4,"\u00e9":1,"\uffff":3,"\U0001f600":2}'.encode(), body
assert list(obj['default']['field_hashes']) == ['', 'Z', '\u00e9', '\uffff', '\U0001f600']

# Escapes: only '"', '\' and U+0000..U+001F, as the short forms or \u00xx.
obj, body, line, rh = build(json.dumps([['q"\\\x01\x7f\u2028', '\b\t\n\f\r\x00\x1f/']]).encode())
assert body == b'{"q\\"\\\\\\u0001\x7f\xe2\x80\xa8":"\\b\\t\\n\\f\\r\\u0000\\u001f/"}', body
assert b'"q\\"\\\\\\u0001\x7f\xe2\x80\xa8":"hmac-sha256:v1:' in line

# Numbers in the system's one number form, as values and inside tokens.
obj, body, *_ = build(b'[["n", [1E2, -0, -0.0, 18446744073709551616, 1.5e-7, 0.00010, 9223372036854775807]]]')
assert body == b'{"n":[100.0,0,-0.0,1.8446744073709552e+19,1.5e-7,0.0001,9223372036854775807]}', body

# Header texts go into the line as they are (non-ASCII included) and the
# sequence does not enter the row hash.
args = dict(ARGS, event_type='\u00e9v\u00e9nement', sequence=2**64 - 1)
line, rh = ryx.build_envelope_line(**args)
assert '"event_type":"\u00e9v\u00e9nement"'.encode() in line and b'"sequence":18446744073709551615,' in line
check(line, rh, args, [['b', 1], ['a', 2], ['a', 3]])
)py");
}

// The first error in check order is the one reported. A 31-byte signer_seed beats a bad index_key
// and bad JSON. A level containing "\n" beats a did that does not match, because text checks come
// before the did check. A consumed state given the fields [1] reports the field shape first. For
// nesting, nested(129) opens its 129th bracket at column 133 (six characters of `[["k",` plus 127
// more brackets), and a million brackets stop at column 129.
TEST_F(Envelope, ErrorsInCheckOrder) {
  EXPECT_PY(R"py(
import ryx
from envtest import ARGS, SEED, raises, CONSUMED
V = ValueError
def call(**over):
    return lambda: ryx.build_envelope_line(**dict(ARGS, **over))

consumed = ryx.PublisherState(bytes(32))
consumed.rotate()
other_seed = bytes(32)
cases = [
    (dict(signer_seed=SEED[:31], index_key=b'', fields_json=b'{'), V, 'signer_seed must be 32 bytes, got 31'),
    (dict(signer_seed=b''), V, 'signer_seed must be 32 bytes, got 0'),
    (dict(index_key=bytes(33), fields_json=b'{'), V, 'index_key must be 32 bytes, got 33'),
    (dict(fields_json=b'{}'), V, 'fields_json must be a JSON array'),
    (dict(fields_json=b'"x"'), V, 'fields_json must be a JSON array'),
    (dict(fields_json=b'[["a", 1], 2]'), V, 'each field must be [key, value]'),
    (dict(fields_json=b'[{"a": 1}]'), V, 'each field must be [key, value]'),
    (dict(fields_json=b'[["a"]]'), V, 'each field must be exactly 2 elements'),
    (dict(fields_json=b'[["a", 1, 2]]'), V, 'each field must be exactly 2 elements'),
    (dict(fields_json=b'[[1, "a"]]'), V, 'field key must be string'),
    (dict(fields_json=b'[[null, 1]]'), V, 'field key must be string'),
    (dict(publisher_state=consumed, fields_json=b'[1]'), V, 'each field must be [key, value]'),
    (dict(publisher_state=consumed), RuntimeError, CONSUMED),
    # The did must name the signing key (checked before the fields).
    (dict(did='did:key:z6MkiTBz1ymuepAQ4HEHYSF1H8quG5GLVVQR3djdX3mDooWp'), V,
     'did must be the did:key of signer_seed'),
    (dict(signer_seed=other_seed, fields_json=b'{'), V, 'did must be the did:key of signer_seed'),
    (dict(did=''), V, 'did must be the did:key of signer_seed'),
]
for over, exc, text in cases:
    raises(call(**over), exc, text)

# Caller texts that enter the row hash raw are refused with a quote, a
# backslash or a control character, in argument order, before the did check.
for name in ('did', 'event_type', 'timestamp', 'event_id', 'prev_hash', 'level'):
    for bad in ('"', '\\', '\n', '\x00', '\x1f', '\x7f', '\x85', '\u009f'):
        raises(call(**{name: ARGS[name] + bad}), V,
               name + ' must not contain a double quote, a backslash or a control character')
raises(call(level='\n', did='\n'), V, 'did must not contain a double quote, a backslash or a control character')
raises(call(level='\n', signer_seed=bytes(32)), V,
       'level must not contain a double quote, a backslash or a control character')

# Parse errors name line and column and quote nothing of the input.
for raw, where in [(b'[] a', 'line 1, column 4'), (b'[\n["k", "SECRET-VALUE\x01"]]', 'line 2, column 20'),
                   (b'[["k", 1E400]]', 'line 1, column 12'), (b'["\xff"]', 'line 1, column 3'),
                   (b'', 'line 1, column 1'), (b'[["SECRET", tru]]', 'line 1, column 16')]:
    e = raises(call(fields_json=raw), V, startswith='fields_json parse: ')
    assert where in str(e), (raw, str(e))
    assert not any(t in str(e) for t in ('SECRET', '1E400', 'last read', "parsing '")), str(e)
raises(call(fields_json=b'[] a'), V, 'fields_json parse: parse error at line 1, column 4: syntax error while '
       'parsing value - invalid literal; expected end of input')

# Nesting: 128 levels in all (the list and its field count) are fine; one
# more is refused before anything is written, however deep the input goes.
def nested(levels):
    return b'[["k",' + b'[' * (levels - 2) + b']' * (levels - 2) + b']]'
ryx.build_envelope_line(**dict(ARGS, fields_json=nested(128)))
raises(call(fields_json=nested(129)), V, 'fields_json parse: parse error at line 1, column 133: nesting deeper '
       'than 128 levels')
raises(call(fields_json=b'[' * 1000000), V, startswith='fields_json parse: parse error at line 1, column 129')
)py");
}

// The signer seed alternates A, B, A, B. Each signature must verify under that call's own public
// key, and the did of the other seed must be refused each time. Whatever the signer keeps between
// calls must therefore follow the seed that is passed in.
TEST_F(Envelope, SignerCacheFollowsTheSeed) {
  EXPECT_PY(R"py(
import base64, json, ryx
from envtest import ARGS, SEED, PUBLIC_KEY, DID, ref, ed25519_public_key, ed25519_verify
other = bytes(range(1, 33))
other_pk = ed25519_public_key(other)
other_did = ref.did_key(other_pk)
for seed, did, pk in [(SEED, DID, PUBLIC_KEY), (other, other_did, other_pk), (SEED, DID, PUBLIC_KEY),
                      (other, other_did, other_pk)]:
    line, rh = ryx.build_envelope_line(**dict(ARGS, signer_seed=seed, did=did))
    sig = base64.urlsafe_b64decode(json.loads(line)['signature'] + '==')
    assert ed25519_verify(pk, rh.encode(), sig)
    wrong = DID if did == other_did else other_did
    try:
        ryx.build_envelope_line(**dict(ARGS, signer_seed=seed, did=wrong))
    except ValueError as e:
        assert str(e) == 'did must be the did:key of signer_seed'
    else:
        raise AssertionError('a did of another seed was accepted')
)py");
}

// Arguments are converted by exact type: bytearray, memoryview, str for fields_json and a float
// sequence all raise TypeError naming the argument, and the first bad argument wins. A sequence
// outside 0..2**64-1 raises OverflowError. The Sneaky __index__ tries to rotate the shared state
// during conversion; the call fails with RuntimeError, the epoch stays 0, and a plain call then
// still works.
TEST_F(Envelope, ArgumentConversion) {
  EXPECT_PY(R"py(
import inspect, ryx
from envtest import ARGS, raises, state
f = ryx.build_envelope_line
assert f.__module__ == 'ryx'
assert f.__text_signature__ == ('(publisher_state, signer_seed, did, index_key, event_type, timestamp, event_id, '
                                'sequence, prev_hash, level, fields_json)')
assert list(inspect.signature(f).parameters) == list(ARGS)
assert f.__doc__.startswith('Build a full NDJSON envelope line for one event in one call')
assert 'about ten phases' in f.__doc__ and '(envelope_bytes, row_hash)' in f.__doc__
for name in ARGS:
    assert name in f.__doc__, name

def type_error(arg, **over):
    e = raises(lambda: f(**dict(ARGS, **over)), TypeError)
    assert "'" + arg + "'" in str(e), (arg, str(e))

type_error('publisher_state', publisher_state=b'state')
type_error('signer_seed', signer_seed=bytearray(32))
type_error('did', did=b'did')
type_error('index_key', index_key=memoryview(bytes(32)))
type_error('fields_json', fields_json='[]')
type_error('sequence', sequence=1.0)
# The first failing argument wins, whatever later checks would say.
type_error('event_type', event_type=None, signer_seed=b'', fields_json=0)
raises(lambda: f(**dict(ARGS, sequence=-1)), OverflowError)
raises(lambda: f(**dict(ARGS, sequence=2**64)), OverflowError)
raises(lambda: f(*list(ARGS.values())[:10]), TypeError)
raises(lambda: f(**dict(ARGS, extra=1)), TypeError)
raises(lambda: f(**dict(ARGS, did='\ud800')), UnicodeEncodeError)

# The state is borrowed for the whole call, so code run by an argument's
# conversion cannot rotate it underneath.
class Sneaky:
    def __index__(self):
        state.rotate()
        return 1
raises(lambda: f(**dict(ARGS, sequence=Sneaky())), RuntimeError)
assert state.epoch == 0
f(**ARGS)
)py");
}

// Every entry in the bad list takes a different error path: seed and key lengths, header text,
// did, parse, shape, 300-level nesting, a consumed state, a negative sequence and a bytes
// event_id. Each call's fresh event_id and fields make new objects, so a reference that is never
// released would show up in the count.
TEST_F(Envelope, CallsDoNotLeakReferences) {
  // Success and every error path, with fresh argument objects; the count of
  // the interpreter's allocated blocks must not grow with the calls.
  EXPECT_PY(R"py(
import gc, sys, ryx
from envtest import ARGS
consumed = ryx.PublisherState(bytes(32))
consumed.rotate()
bad = [dict(signer_seed=b'x'), dict(index_key=b''), dict(level='\n'), dict(did='did:key:zX'),
       dict(fields_json=b'[] a'), dict(fields_json=b'{}'), dict(fields_json=b'[1]'), dict(fields_json=b'[[1,2]]'),
       dict(fields_json=b'[' * 300), dict(publisher_state=consumed), dict(sequence=-1), dict(event_id=b'x')]

def work(i):
    ryx.build_envelope_line(**dict(ARGS, event_id='e-%d' % i, fields_json=b'[["k%d", [%d, {"x": "y"}]]]' % (i, i)))
    for over in bad:
        try:
            ryx.build_envelope_line(**dict(ARGS, **over))
        except Exception:
            pass
)py" + qz_py_test::leak_check(100, 1000));
}

}  // namespace
