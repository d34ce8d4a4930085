/*
 * Tests the conversions between Python values and the engine's JSON, and the mapping of engine
 * errors to Python exceptions. A throwaway module "cv" wraps the convert.hpp calls, and each
 * wrapper runs under panic_guard. The suite installs it once into the embedded interpreter, and
 * EXPECT_PY then runs Python snippets against it. The snippets check JSON text and kind per Python
 * type, refusals with their exception type and message, JSON-to-Python types, key order, hostile
 * inputs and leaks. Two C++ tests check the exception classes and every engine error case
 * directly.
 */
#include <string>

#include "embed.hpp"
#include "qz_base/panic.hpp"
#include "qz_core_py/convert.hpp"
#include "qz_core_py/errors.hpp"
#include "qz_py/callable.hpp"
#include "qz_py/extract.hpp"
#include "qz_py/module.hpp"

using qz_core::Json;
using qz_py::Args;
using qz_py::Ref;

namespace {

// to_json(value) -> the compact JSON text of the converted value.
Ref to_json(PyObject*, const Args& a) { return qz_py::new_str(qz_core_py::py_to_json(a[0]).dump()); }
// json_kind(value) -> the kind of the converted value ("number_unsigned", ...).
Ref json_kind(PyObject*, const Args& a) {
  // Only the three number kinds are renamed to short labels. Every other kind falls back to
  // type_name, which gives "array", "object", "string", "boolean" or "null" as the tables expect.
  const Json j = qz_core_py::py_to_json(a[0]);
  switch (j.type()) {
    case Json::value_t::number_unsigned: return qz_py::new_str("unsigned");
    case Json::value_t::number_integer: return qz_py::new_str("signed");
    case Json::value_t::number_float: return qz_py::new_str("float");
    default: return qz_py::new_str(j.type_name());
  }
}
// Converts to JSON and back without a PyKeys. The tests use it to show that key order, bool versus
// int, and the bytes-to-"$b64" encoding survive the trip.
Ref roundtrip(PyObject*, const Args& a) { return qz_core_py::json_to_py(qz_core_py::py_to_json(a[0])); }
// Goes through the dict-specific pydict_to_json rather than py_to_json, so that entry point gets
// its own order check.
Ref dict_to_json(PyObject*, const Args& a) { return qz_py::new_str(qz_core_py::pydict_to_json(a[0]).dump()); }
// from_json(text) -> the Python form of the parsed text.
Ref from_json(PyObject*, const Args& a) {
  // The parsed text is converted straight back, which lets the JSON-to-Python table feed integers
  // above 2^63-1 and check that they return as float.
  return qz_core_py::json_to_py(Json::parse(qz_py::to_str(a[0], a.name(0))));
}
// deep(n) -> n arrays nested in each other, built natively.
Ref deep(PyObject*, const Args& a) {
  // The nesting is built in C++ so json_to_py's depth limit can be tested without Python's own
  // recursion being involved.
  const std::uint64_t n = qz_py::to_u64(a[0], a.name(0));
  Json j = Json::array();
  // Each round wraps the previous array in a new one. n=0 gives [], and n=2 traces [] -> [[]] ->
  // [[[]]].
  for (std::uint64_t i = 0; i < n; ++i) j = Json::array({std::move(j)});
  return qz_core_py::json_to_py(j);
}
// Panics with a fixed message so the test can check the exact text the guard puts after "internal
// error (panic): ".
Ref poisoned(PyObject*, const Args&) { qz_base::panic("group state RwLock poisoned: PoisonError { .. }"); }

// All test functions share panic_guard and have no docstring (nullptr).
constexpr qz_py::GuardClass kGuard = &qz_core_py::panic_guard;
constexpr qz_py::Method kToJson{"to_json", "(value)", nullptr, kGuard, &to_json};
constexpr qz_py::Method kJsonKind{"json_kind", "(value)", nullptr, kGuard, &json_kind};
constexpr qz_py::Method kRoundtrip{"roundtrip", "(value)", nullptr, kGuard, &roundtrip};
constexpr qz_py::Method kDictToJson{"dict_to_json", "(value)", nullptr, kGuard, &dict_to_json};
constexpr qz_py::Method kFromJson{"from_json", "(text)", nullptr, kGuard, &from_json};
constexpr qz_py::Method kDeep{"deep", "(n)", nullptr, kGuard, &deep};
constexpr qz_py::Method kPoisoned{"poisoned", "()", nullptr, kGuard, &poisoned};

class Convert : public ::testing::Test {
 protected:
  // Runs once per suite. A Python error while building the module is printed and turned into a
  // test failure, since the tests cannot run without it.
  static void SetUpTestSuite() {
    try {
      Ref m = qz_py::new_module("cv");
      for (Ref f : {qz_py::function<kToJson>("cv"), qz_py::function<kJsonKind>("cv"),
                    qz_py::function<kRoundtrip>("cv"), qz_py::function<kDictToJson>("cv"),
                    qz_py::function<kFromJson>("cv"), qz_py::function<kDeep>("cv"),
                    qz_py::function<kPoisoned>("cv")})
        qz_py::register_into(m.get(), f);
      // The three exception classes are registered after the functions; ExceptionClasses expects
      // cv.__all__ to end with them in exactly this order.
      qz_py::register_into(m.get(), Ref::borrow(qz_core_py::qz_runtime_error()));
      qz_py::register_into(m.get(), Ref::borrow(qz_core_py::not_entitled()));
      qz_py::register_into(m.get(), Ref::borrow(qz_core_py::not_a_publisher()));
      qz_py_test::install_module("cv", m);
    } catch (const qz_py::ErrorAlreadySet&) {
      PyErr_Print();
      FAIL() << "building the test module failed";
    }
  }
};

// The table shows the rules by example. Ints from -2^63 to 2^63-1 stay integers, unsigned when
// non-negative and signed when negative. Larger ints up to some bound become floats, and 10**400
// is refused. __index__ is honoured, with __float__ as fallback when it raises. numpy-module bool
// types count as booleans. Bytes-like values, and tuples or ranges of 0..255 ints, become a "$b64"
// object. Dict subclasses are walked without their overridden methods.
TEST_F(Convert, PythonToJsonTable) {
  EXPECT_PY(R"py(
import array, decimal, enum, cv

class Idx:
    def __init__(self, v): self.v = v
    def __index__(self): return self.v
class BadIndex:
    def __index__(self): raise KeyError('no')
    def __float__(self): return 2.5
class Color(enum.IntEnum):
    RED = 3
class MyDict(dict):
    def items(self): raise AssertionError('the walk must not call overridden methods')
    def __iter__(self): raise AssertionError('the walk must not call overridden methods')
class MyList(list):
    pass
class MyStr(str):
    pass
bool_ = type('bool_', (), {'__module__': 'numpy', '__bool__': lambda self: self.v, '__index__': lambda self: int(self.v),
                           '__init__': lambda self, v: setattr(self, 'v', v)})
npbool = type('bool', (), {'__module__': 'numpy', '__bool__': lambda self: False})

cases = [
    (None, 'null', 'null'),
    (True, 'true', 'boolean'), (False, 'false', 'boolean'),
    (bool_(True), 'true', 'boolean'), (bool_(False), 'false', 'boolean'), (npbool(), 'false', 'boolean'),
    (0, '0', 'unsigned'), (-1, '-1', 'signed'),
    (2**63 - 1, '9223372036854775807', 'unsigned'),
    (-2**63, '-9223372036854775808', 'signed'),
    (2**63, '9.223372036854776e+18', 'float'),
    (-2**63 - 1, '-9.223372036854776e+18', 'float'),
    (Color.RED, '3', 'unsigned'), (Idx(-5), '-5', 'signed'), (Idx(2**70), '1.1805916207174113e+21', 'float'),
    (BadIndex(), '2.5', 'float'),
    (1.5, '1.5', 'float'), (-1.0, '-1.0', 'float'), (decimal.Decimal('1.5'), '1.5', 'float'),
    ('h\u00e9', '"h\u00e9"', 'string'), (MyStr('s'), '"s"', 'string'),
    ([1, 2, 3], '[1,2,3]', 'array'), (MyList([True]), '[true]', 'array'), ([], '[]', 'array'),
    (b'abc', '{"$b64":"YWJj"}', 'object'), (bytearray(b'abc'), '{"$b64":"YWJj"}', 'object'),
    (memoryview(b'abc'), '{"$b64":"YWJj"}', 'object'), (b'', '{"$b64":""}', 'object'),
    ((1, 2, 3), '{"$b64":"AQID"}', 'object'), (range(2), '{"$b64":"AAE="}', 'object'),
    (array.array('B', [255]), '{"$b64":"/w=="}', 'object'), ((), '{"$b64":""}', 'object'),
    ({'z': 1, 'a': [{'y': None, 'b': {}}]}, '{"z":1,"a":[{"y":null,"b":{}}]}', 'object'),
    (MyDict(b=1, a=2), '{"b":1,"a":2}', 'object'),
]
for value, text, kind in cases:
    got = cv.to_json(value)
    assert got == text, (value, got, text)
    assert cv.json_kind(value) == kind, (value, cv.json_kind(value), kind)

refused = [
    (float('nan'), ValueError, 'NaN/inf not JSON-serializable'),
    (float('inf'), ValueError, 'NaN/inf not JSON-serializable'),
    ([1, float('-inf')], ValueError, 'NaN/inf not JSON-serializable'),
    (10**400, ValueError, 'unsupported Python type for QZ field: int'),
    (('x',), ValueError, 'unsupported Python type for QZ field: tuple'),
    ((1, 256), ValueError, 'unsupported Python type for QZ field: tuple'),
    (((1, 2),), ValueError, 'unsupported Python type for QZ field: tuple'),
    ({1, 2}, ValueError, 'unsupported Python type for QZ field: set'),
    (object(), ValueError, 'unsupported Python type for QZ field: object'),
    ('\udcff', ValueError, 'unsupported Python type for QZ field: str'),
    ({'a': [1, {2: 'x'}]}, TypeError, 'dict keys must be str, not int'),
    ({'\udcff': 1}, UnicodeEncodeError, None),
]
for value, exc, text in refused:
    try:
        cv.to_json(value)
    except exc as e:
        assert type(e) is exc, (value, type(e))
        assert text is None or str(e) == text, (value, str(e))
    else:
        raise AssertionError(value)
)py");
}

// Insertion order is kept at every nesting level, in both directions. Bytes come back as the
// "$b64" dict, not as bytes.
TEST_F(Convert, DictFunctionKeepsOrderAndRoundTrips) {
  EXPECT_PY(R"py(
import cv
d = {"a": 1, "b": True, "c": None, "d": 1.5}
assert cv.dict_to_json(d) == '{"a":1,"b":true,"c":null,"d":1.5}'
nested = {"z": [{"k2": 1, "k1": {"q": 2, "p": 3}}], "y": "s"}
back = cv.roundtrip(nested)
assert back == nested and list(back) == ['z', 'y']
assert list(back['z'][0]) == ['k2', 'k1'] and list(back['z'][0]['k1']) == ['q', 'p']
assert cv.roundtrip(d) == d and list(cv.roundtrip(d)) == list(d)
assert type(cv.roundtrip(True)) is bool and cv.roundtrip(1) == 1 and type(cv.roundtrip(1)) is int
assert cv.roundtrip(b'abc') == {'$b64': 'YWJj'}
)py");
}

// Integers up to 2^63-1, and negatives down to -2^63, return as int. 2^63 and 2^64-1 return as
// float. Object key order is kept, and a "$b64" object is not turned back into bytes.
TEST_F(Convert, JsonToPythonTable) {
  EXPECT_PY(R"py(
import cv
cases = [
    ('null', None), ('true', True), ('false', False), ('0', 0), ('-7', -7),
    ('9223372036854775807', 9223372036854775807),
    ('9223372036854775808', 9.223372036854776e18),
    ('18446744073709551615', 1.8446744073709552e19),
    ('-9223372036854775808', -9223372036854775808),
    ('1.25', 1.25), ('"h\\u00e9"', 'h\u00e9'), ('[1, [2, []]]', [1, [2, []]]),
    ('{"b": 1, "a": {"$b64": "AAE="}}', {'b': 1, 'a': {'$b64': 'AAE='}}),
]
for text, want in cases:
    got = cv.from_json(text)
    assert got == want and type(got) is type(want), (text, got)
assert list(cv.from_json('{"z": 1, "a": 2, "m": 3}')) == ['z', 'a', 'm']
)py");
}

// In the shrink case, Shrink.__index__ cuts the list to one element while element 0 is being
// converted, so the walk ends after it and yields '[9]'. The depth limit holds even with the
// recursion limit raised to 1000000 and 200000 levels of nesting.
TEST_F(Convert, HostileInputEndsInExceptions) {
  EXPECT_PY(R"py(
import cv

# A dict that changes while it is walked: the walk panics, which the guard
# reports as QzRuntimeError.
d = {'a': None, 'b': 2}
class Grow:
    def __index__(self):
        d['c'] = 3
        return 1
d['a'] = Grow()
try:
    cv.to_json(d)
except cv.QzRuntimeError as e:
    assert str(e) == 'internal error (panic): dictionary changed size during iteration', str(e)
else:
    raise AssertionError('mutation not noticed')

# A list shrinking under the walk stops at its current length.
l = [0, 0, 0, 0]
class Shrink:
    def __index__(self):
        del l[1:]
        return 9
l[0] = Shrink()
assert cv.to_json(l) == '[9]'

# Deep nesting and self-reference: RecursionError, not a crash.
x = []
for _ in range(10000):
    x = [x]
for value in (x, {'k': x}):
    try:
        cv.to_json(value)
    except RecursionError:
        pass
    else:
        raise AssertionError('no RecursionError')
me = {}
me['me'] = me
try:
    cv.to_json(me)
except RecursionError:
    pass
else:
    raise AssertionError('no RecursionError')
try:
    cv.deep(10000)
except RecursionError:
    pass
else:
    raise AssertionError('no RecursionError')
assert cv.deep(50) is not None

# A raised recursion limit does not let the walk exhaust the native stack.
import sys
old = sys.getrecursionlimit()
sys.setrecursionlimit(1000000)
try:
    y = []
    for _ in range(200000):
        y = [y]
    try:
        cv.to_json(y)
    except RecursionError:
        pass
    else:
        raise AssertionError('no RecursionError')
finally:
    sys.setrecursionlimit(old)

# Everything still works afterwards.
assert cv.to_json({'ok': [1]}) == '{"ok":[1]}'
)py");
}

// Both the success paths (roundtrip, and from_json with a 2^64-1 integer) and each refusal path of
// to_json run every round. The text from qz_py_test::leak_check is appended to the snippet.
TEST_F(Convert, ConversionsDoNotLeak) {
  EXPECT_PY(R"py(
import gc, sys, cv

class Idx:
    def __index__(self): return 7

# Fresh objects every round: a reference kept by mistake keeps them alive.
def make_value(i):
    return {'a': [i, -i, 2**63 + i, 1.5 + i, 'x' * 40 + str(i), None, True, b'\x00\x01' + bytes([i % 256]),
                  (1, i % 256), bytearray(b'z'), Idx(), [str(i)], {str(i): [i * 1000]}],
            'b' + str(i): {'c': {'d': memoryview(b'abc' * (i % 5))}}}

def make_bad(i):
    return [{'k' + str(i): float('nan')}, {i: 2}, {'k': {i}}, (str(i),), [i + 1000, object()]]

def work(i):
    value = make_value(i)
    bad = make_bad(i)
    cv.roundtrip(value)
    cv.from_json('{"a": [1, 18446744073709551615, {"b": null}], "c": "text"}')
    for v in bad:
        try:
            cv.to_json(v)
        except Exception:
            pass
)py" + qz_py_test::leak_check(200, 3000));
}

// ---- exceptions and the error mapping ----

TEST_F(Convert, ExceptionClasses) {
  // Each class is checked for name, module '_core', sole base Exception and no docstring, and none
  // is a subclass of another. A panic must surface as QzRuntimeError with a single argument.
  EXPECT_PY(R"py(
import cv
classes = (cv.QzRuntimeError, cv.NotEntitled, cv.NotAPublisher)
for cls, name in zip(classes, ('QzRuntimeError', 'NotEntitled', 'NotAPublisher')):
    assert cls.__name__ == name and cls.__qualname__ == name and cls.__module__ == '_core'
    assert cls.__bases__ == (Exception,) and cls.__doc__ is None
    assert not any(issubclass(cls, other) for other in classes if other is not cls)
assert cv.__all__[-3:] == ['QzRuntimeError', 'NotEntitled', 'NotAPublisher']
try:
    cv.poisoned()
except cv.QzRuntimeError as e:
    assert e.args == ('internal error (panic): group state RwLock poisoned: PoisonError { .. }',), e.args
)py");
  // Created once: every call hands out the same class.
  EXPECT_EQ(qz_core_py::qz_runtime_error(), qz_core_py::qz_runtime_error());
  EXPECT_EQ(qz_core_py::not_entitled(), qz_core_py::not_entitled());
}

// Each case pairs an engine error with the Python class and message it must map to. The mapping is
// checked once as a plain value and once as a raised exception.
TEST_F(Convert, EngineErrorMapping) {
  using qz_core::Error;
  using qz_core::IoError;
  using qz_core::IoErrorKind;
  // The class is compared by identity, so the engine's own exception classes and the built-in ones
  // are compared the same way.
  const struct {
    Error error;
    PyObject* cls;
    std::string message;
  } cases[] = {
      {Error::InvalidConfig{"yaml is not valid UTF-8: invalid utf-8 sequence of 1 bytes from index 3"},
       PyExc_ValueError, "yaml is not valid UTF-8: invalid utf-8 sequence of 1 bytes from index 3"},
      {Error::Malformed{"did:key", "pubkey length"}, PyExc_ValueError, "malformed did:key: pubkey length"},
      {Error::NotEntitled{"default"}, qz_core_py::not_entitled(), "default"},
      {Error::NotAPublisher{"ops", "no ryx state"}, qz_core_py::not_a_publisher(), "ops: no ryx state"},
      {IoError::from_errno(ENOENT), PyExc_OSError, "No such file or directory (os error 2)"},
      {IoError::from_errno(EACCES), PyExc_OSError, "Permission denied (os error 13)"},
      {IoError::custom(IoErrorKind::InvalidData, "stream did not contain valid UTF-8"), PyExc_OSError,
       "stream did not contain valid UTF-8"},
      {qz_core::JsonError{"EOF while parsing a list", 1, 2}, qz_core_py::qz_runtime_error(),
       "JSON error: EOF while parsing a list at line 1 column 2"},
      {Error::Yaml{"mapping values are not allowed"}, PyExc_ValueError, "mapping values are not allowed"},
      {Error::MissingEnvVar{"conf/qz.yaml", 4, "KEY_DIR"}, PyExc_ValueError,
       "conf/qz.yaml:4: required environment variable ${KEY_DIR} is not set (use ${KEY_DIR:-default} to provide "
       "a fallback)"},
      {Error::MalformedEnvVar{"conf/qz.yaml", 9, "${1X"}, PyExc_ValueError,
       "conf/qz.yaml:9: malformed env-var reference \"${1X\" (expected ${NAME} or ${NAME:-default} where NAME "
       "matches [A-Za-z_][A-Za-z0-9_]*)"},
      {Error::Cipher{"tag mismatch"}, qz_core_py::qz_runtime_error(), "cipher error: tag mismatch"},
      {qz_ryx::Error::malformed("ciphertext", "short"), qz_core_py::qz_runtime_error(),
       "ryx error: malformed ciphertext wire data: short"},
      {Error::NotImplemented{"vault sync"}, qz_core_py::qz_runtime_error(), "feature not implemented: vault sync"},
      {Error::Internal{"x"}, qz_core_py::qz_runtime_error(), "internal invariant violated: x"},
      {Error::ReservedGroupName{"qz.x"}, PyExc_ValueError,
       "group name \"qz.x\" is reserved (the `qz.*` namespace is for protocol-level conventions; only "
       "`qz.agents` is allowed). Rename your group."},
      {Error::EntryFailed{7, "a.b", {"signature", "chain"}}, qz_core_py::qz_runtime_error(),
       "entry seq=7 event=\"a.b\" failed: signature, chain"},
      {Error::KeystoreDiverged{"ops"}, qz_core_py::qz_runtime_error(),
       "keystore state for group \"ops\" has diverged on disk; re-read and retry the admin verb"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    // err_to_py only computes the class and message; nothing is raised at this step.
    const qz_core_py::PyError mapped = qz_core_py::err_to_py(c.error);
    EXPECT_EQ(mapped.type, c.cls);
    EXPECT_EQ(mapped.message, c.message);

    // Raised: exactly that class (OSError never a subclass such as
    // FileNotFoundError), one str argument, and no errno for OSError.
    try {
      // The error must come out as ErrorAlreadySet with the Python error left pending. Falling
      // through means nothing was raised.
      qz_core_py::raise_engine_error(c.error);
      ADD_FAILURE() << "nothing raised";
    } catch (const qz_py::ErrorAlreadySet&) {
    }
    PyObject* type = nullptr;
    PyObject* value = nullptr;
    PyObject* tb = nullptr;
    // PyErr_Fetch clears the pending error and hands over its three references. Normalizing makes
    // value an exception instance, and Ref::steal releases all three when the iteration ends.
    PyErr_Fetch(&type, &value, &tb);
    PyErr_NormalizeException(&type, &value, &tb);
    Ref t = Ref::steal(type), v = Ref::steal(value), b = Ref::steal(tb);
    ASSERT_TRUE(v);
    // Comparing Py_TYPE exactly, not with isinstance, is what rules out OSError subclasses such as
    // FileNotFoundError.
    EXPECT_EQ(reinterpret_cast<PyObject*>(Py_TYPE(v.get())), c.cls);
    Ref args = Ref::steal(PyObject_GetAttrString(v.get(), "args"));
    ASSERT_TRUE(args);
    ASSERT_EQ(PyTuple_Size(args.get()), 1);
    EXPECT_EQ(qz_py::utf8(PyTuple_GetItem(args.get(), 0)), c.message);
    // Only OSError cases are checked for errno, which must be None because the exception was built
    // from the message alone.
    if (c.cls == PyExc_OSError) {
      Ref errno_attr = Ref::steal(PyObject_GetAttrString(v.get(), "errno"));
      EXPECT_EQ(errno_attr.get(), Py_None);
    }
  }
}

}  // namespace
