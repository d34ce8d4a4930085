/*
 * Tests the toolkit through a Python module named tk, built once for the suite. Its free functions
 * echo their arguments, run each extractor and fail in chosen ways. Counter has a constructor,
 * methods, a getter and a repr, and Sealed has no constructor and is made only by a static method.
 * Each test runs a Python snippet and checks what a Python caller sees: __all__ order, signatures,
 * argument binding, extractor results and errors, panic reporting, payload lifetimes, borrow
 * conflicts and reference growth.
 */
#include <atomic>
#include <stdexcept>
#include <string>

#include "embed.hpp"
#include "qz_base/panic.hpp"
#include "qz_py/callable.hpp"
#include "qz_py/extract.hpp"
#include "qz_py/module.hpp"
#include "qz_py/type.hpp"

using qz_py::Args;
using qz_py::Ref;

namespace {

// ---- a small module exercising the toolkit ----

qz_py::OnceCell g_test_error;
PyObject* test_error() {
  // The class is created on first use; guarded names it as its panic class, and the module exports
  // it as TestError.
  return g_test_error.get([] { return qz_py::new_exception_class("_core.TestError", PyExc_Exception); });
}

// Reports each parameter as received: the object, or the text "<absent>".
Ref echo(PyObject*, const Args& args) {
  Ref out = Ref::checked(PyTuple_New(static_cast<Py_ssize_t>(args.size())));
  for (std::size_t i = 0; i < args.size(); ++i) {
    // An absent optional parameter arrives as NULL and is shown as '<absent>', so tests can tell
    // it from an explicit None. PyTuple_SetItem steals the reference, hence release.
    Ref v = args[i] != nullptr ? Ref::borrow(args[i]) : qz_py::new_str("<absent>");
    PyTuple_SetItem(out.get(), static_cast<Py_ssize_t>(i), v.release());
  }
  return out;
}
// Each as_* wrapper passes its one argument through a single extractor and turns the result back
// into a Python object, so tests see both the value accepted and the exact error raised.
Ref as_bool(PyObject*, const Args& a) { return qz_py::boolean(qz_py::to_bool(a[0], a.name(0))); }
Ref as_u64(PyObject*, const Args& a) { return qz_py::new_uint(qz_py::to_u64(a[0], a.name(0))); }
Ref as_bytes(PyObject*, const Args& a) { return qz_py::new_bytes(qz_py::to_bytes(a[0], a.name(0))); }
Ref as_bytes_like(PyObject*, const Args& a) { return qz_py::new_bytes(qz_py::to_bytes_like(a[0], a.name(0))); }
Ref as_str(PyObject*, const Args& a) { return qz_py::new_str(qz_py::to_str(a[0], a.name(0))); }
// to_dict returns a borrowed pointer, so Ref::borrow takes a reference for the return value.
Ref as_dict(PyObject*, const Args& a) { return Ref::borrow(qz_py::to_dict(a[0], a.name(0))); }

// Fails in the way named by `how`.
Ref fail(PyObject*, const Args& a) {
  // The argument is converted first, so a non-str how raises TypeError before any failure is
  // chosen.
  const std::string_view how = qz_py::to_str(a[0], a.name(0));
  // Each branch throws a different kind: a toolkit panic, a standard exception, an int that is no
  // exception class, and a Python exception. PanicGuard checks how each is reported.
  if (how == "panic") qz_base::panic("state mutex poisoned");
  if (how == "std") throw std::out_of_range("vector index");
  if (how == "int") throw 42;
  if (how == "python") qz_py::raise(PyExc_KeyError, "from python");
  return qz_py::none();
}

constexpr char kEchoDoc[] = "Echo the arguments.";
// Fields in order: qualified name, text signature, doc, an optional panic-class getter and the
// implementation. The signature's quoted default containing a comma checks that parsing respects
// quotes.
constexpr qz_py::Method kEcho{"echo", "(a, b=None, on_invalid=\"skip, or not\")", kEchoDoc, nullptr, &echo};
constexpr qz_py::Method kNoArgs{"no_args", "()", nullptr, nullptr, &echo};
constexpr qz_py::Method kBool{"as_bool", "(value)", nullptr, nullptr, &as_bool};
constexpr qz_py::Method kU64{"as_u64", "(leaf)", nullptr, nullptr, &as_u64};
constexpr qz_py::Method kBytes{"as_bytes", "(kit_bytes)", nullptr, nullptr, &as_bytes};
constexpr qz_py::Method kBytesLike{"as_bytes_like", "(aad)", nullptr, nullptr, &as_bytes_like};
constexpr qz_py::Method kStr{"as_str", "(yaml_path)", nullptr, nullptr, &as_str};
constexpr qz_py::Method kDict{"as_dict", "(fields)", nullptr, nullptr, &as_dict};
// Passing test_error makes panics in this function surface as TestError with the internal-error
// prefix; kUnguarded passes nullptr and gets _core.Panic.
constexpr qz_py::Method kGuarded{"guarded", "(how)", nullptr, &test_error, &fail};
constexpr qz_py::Method kUnguarded{"unguarded", "(how)", nullptr, nullptr, &fail};

// ---- classes ----

std::atomic<int> g_live_counters{0};

// The payload counts live instances in g_live_counters so tests can check each one is destroyed
// exactly once. A start of 666 throws before the count is raised, exercising a payload constructor
// that fails.
struct Counter {
  explicit Counter(std::uint64_t start) : value(start) {
    if (start == 666) throw std::runtime_error("unlucky start");
    ++g_live_counters;
  }
  // Copying is deleted, so the payload is only ever built from its start value.
  Counter(const Counter&) = delete;
  ~Counter() { --g_live_counters; }
  std::uint64_t value;
};

// Has no constructor slot, so Python cannot call the class; Sealed.make is the only way to get
// one, and tag shows that the payload was initialised.
struct Sealed {
  int tag = 7;
};

Ref counter_new(PyTypeObject*, const Args& a) {
  // None or an omitted start gives 0, as repr(tk.Counter()) == 'Counter(0)' shows; anything else
  // must fit in 64 bits.
  const std::uint64_t start = a.is_none(0) ? 0 : qz_py::to_u64(a[0], a.name(0));
  return qz_py::new_instance<Counter>(start);
}
Ref counter_value(PyObject* self, const Args&) {
  // The shared borrow lives in c for the whole call, so an exclusive borrow tried meanwhile is
  // refused.
  auto c = qz_py::borrow_shared<Counter>(self);
  return qz_py::new_uint(c->value);
}
// The borrow is taken before the argument is converted, so an __index__
// that calls back into the object meets the borrow error.
Ref counter_bump(PyObject* self, const Args& a) {
  // The exclusive borrow is held while to_u64 runs __index__, so the argument can observe the
  // borrow.
  auto c = qz_py::borrow_exclusive<Counter>(self);
  c->value += qz_py::to_u64(a[0], a.name(0));
  return qz_py::none();
}
Ref counter_peek_while(PyObject* self, const Args& a) {
  auto c = qz_py::borrow_shared<Counter>(self);
  // Calls fn while the shared borrow is held, so tests can re-enter the object: reads succeed,
  // bump is refused.
  return Ref::checked(PyObject_CallNoArgs(a[0]));
}
Ref counter_get_value(PyObject* self) {
  auto c = qz_py::borrow_shared<Counter>(self);
  return qz_py::new_uint(c->value);
}
Ref counter_repr(PyObject* self) {
  auto c = qz_py::borrow_shared<Counter>(self);
  return qz_py::new_str("Counter(" + std::to_string(c->value) + ")");
}

constexpr qz_py::Constructor kCounterNew{"Counter", "(start=None)", nullptr, &counter_new};
// The qualified name Counter.value prefixes its argument errors, as in 'Counter.value() takes 0
// positional arguments'. $self marks the receiver, so inspect shows (self, /, by) for bump on the
// class and (by) on an instance.
constexpr qz_py::Method kCounterValue{"Counter.value", "($self)", nullptr, nullptr, &counter_value};
constexpr qz_py::Method kCounterBump{"Counter.bump", "($self, by)", "Add `by`.", nullptr, &counter_bump};
constexpr qz_py::Method kCounterPeek{"Counter.peek_while", "($self, fn)", nullptr, nullptr, &counter_peek_while};
// Getter fields: name, doc, then an unused panic-class slot and the read function; the doc appears
// as C.current.__doc__, and having no setter makes assignment to current fail with AttributeError.
constexpr qz_py::Getter kCounterGet{"Counter.current", "The current value.", nullptr, &counter_get_value};

Ref sealed_tag(PyObject* self, const Args&) {
  auto s = qz_py::borrow_shared<Sealed>(self);
  return qz_py::new_int(s->tag);
}
Ref make_sealed(PyObject*, const Args&) { return qz_py::new_instance<Sealed>(); }
constexpr qz_py::Method kSealedTag{"Sealed.tag", "($self)", nullptr, nullptr, &sealed_tag};
constexpr qz_py::Method kSealedMake{"Sealed.make", "()", nullptr, nullptr, &make_sealed};
// The lambda captures nothing, so it converts to the plain function pointer the Method stores.
constexpr qz_py::Method kLiveCounters{"live_counters", "()", nullptr, nullptr, [](PyObject*, const Args&) {
                                        return qz_py::new_int(g_live_counters.load());
                                      }};

}  // namespace

// PyClass<T>::spec describes the Python type for payload T. The dotted name tk._core.Counter gives
// __module__ 'tk._core' and __name__ 'Counter', and text_signature together with doc becomes the
// class docstring.
template <>
struct qz_py::PyClass<Counter> {
  static TypeSpec spec() {
    TypeSpec s;
    s.name = "tk._core.Counter";
    s.doc = "A counter.";
    s.text_signature = "(start=None)";
    s.methods = {method_def<kCounterValue>(), method_def<kCounterBump>(), method_def<kCounterPeek>()};
    s.getsets = {getter_def<kCounterGet>()};
    s.constructor = constructor_slot<kCounterNew>();
    s.repr = unary_slot<nullptr, &counter_repr>();
    return s;
  }
};

template <>
struct qz_py::PyClass<Sealed> {
  static TypeSpec spec() {
    TypeSpec s;
    s.name = "tk._core.Sealed";
    // METH_STATIC lets Sealed.make be called on the class itself with no instance.
    s.methods = {method_def<kSealedTag>(), method_def<kSealedMake>(METH_STATIC)};
    return s;
  }
};

namespace {

class Toolkit : public ::testing::Test {
 protected:
  // The module is built once for the suite and installed as tk. A Python error while building it
  // is printed and fails the suite setup.
  static void SetUpTestSuite() {
    try {
      Ref m = qz_py::new_module("tk");
      // Registration order fixes the order of __all__ checked by RegistrationKeepsAllInOrder, and
      // the "tk" argument gives each function __module__ 'tk'.
      qz_py::register_into(m.get(), qz_py::function<kEcho>("tk"));
      // The type pointer is wrapped with Ref::borrow so registration takes its own reference.
      qz_py::register_into(m.get(), Ref::borrow(reinterpret_cast<PyObject*>(qz_py::type_object<Counter>())));
      qz_py::register_into(m.get(), Ref::borrow(reinterpret_cast<PyObject*>(qz_py::type_object<Sealed>())));
      qz_py::register_into(m.get(), Ref::borrow(test_error()));
      qz_py::register_into(m.get(), qz_py::function<kNoArgs>("tk"));
      qz_py::register_into(m.get(), qz_py::function<kBool>("tk"));
      qz_py::register_into(m.get(), qz_py::function<kU64>("tk"));
      qz_py::register_into(m.get(), qz_py::function<kBytes>("tk"));
      qz_py::register_into(m.get(), qz_py::function<kBytesLike>("tk"));
      qz_py::register_into(m.get(), qz_py::function<kStr>("tk"));
      qz_py::register_into(m.get(), qz_py::function<kDict>("tk"));
      qz_py::register_into(m.get(), qz_py::function<kGuarded>("tk"));
      qz_py::register_into(m.get(), qz_py::function<kUnguarded>("tk"));
      // This overload names the attribute explicitly instead of reading __name__ from the object.
      qz_py::register_into(m.get(), "live_counters", qz_py::function<kLiveCounters>("tk"));
      qz_py_test::install_module("tk", m);
    } catch (const qz_py::ErrorAlreadySet&) {
      PyErr_Print();
      FAIL() << "building the test module failed";
    }
  }
};

// __all__ lists every registration in order and each name resolves; a module from new_module has
// no docstring.
TEST_F(Toolkit, RegistrationKeepsAllInOrder) {
  EXPECT_PY(R"py(
import tk
assert tk.__all__ == ['echo', 'Counter', 'Sealed', 'TestError', 'no_args', 'as_bool', 'as_u64', 'as_bytes',
                      'as_bytes_like', 'as_str', 'as_dict', 'guarded', 'unguarded', 'live_counters'], tk.__all__
for name in tk.__all__:
    assert getattr(tk, name) is not None
assert tk.__name__ == 'tk' and tk.__doc__ is None
assert tk.echo.__module__ == 'tk'
)py");
}

// A quoted default with a comma survives, and inspect re-renders it in single quotes. $self
// becomes a positional-only self on the class and disappears on a bound method. A missing doc
// stays None.
TEST_F(Toolkit, TextSignaturesAndDocs) {
  EXPECT_PY(R"py(
import inspect, tk
assert tk.echo.__text_signature__ == '(a, b=None, on_invalid="skip, or not")', tk.echo.__text_signature__
assert tk.echo.__doc__ == 'Echo the arguments.'
assert str(inspect.signature(tk.echo)) == "(a, b=None, on_invalid='skip, or not')"
assert tk.no_args.__text_signature__ == '()' and tk.no_args.__doc__ is None
C = tk.Counter
assert C.__text_signature__ == '(start=None)', C.__text_signature__
assert C.__doc__ == 'A counter.'
assert C.bump.__text_signature__ == '($self, by)' and C.bump.__doc__ == 'Add `by`.'
assert str(inspect.signature(C.bump)) == '(self, /, by)'
assert str(inspect.signature(C(1).bump)) == '(by)'
assert C.value.__doc__ is None
assert C.current.__doc__ == 'The current value.'
assert C.__module__ == 'tk._core' and C.__name__ == 'Counter' and C.__qualname__ == 'Counter'
assert tk.Sealed.__doc__ is None and tk.Sealed.make.__text_signature__ == '()'
)py");
}

// Positional and keyword arguments fill parameters as in Python, absent optional ones reach the
// function as NULL, and each binding error uses Python's own wording, with the qualified name for
// methods.
TEST_F(Toolkit, ArgumentBinding) {
  EXPECT_PY(R"py(
import tk
A = '<absent>'
assert tk.echo(1) == (1, A, A)
assert tk.echo(1, 2, 3) == (1, 2, 3)
assert tk.echo(on_invalid=3, a=1) == (1, A, 3)
assert tk.echo(1, b=None) == (1, None, A)
cases = [
    (lambda: tk.echo(), "echo() missing 1 required positional argument: 'a'"),
    (lambda: tk.echo(b=2), "echo() missing 1 required positional argument: 'a'"),
    (lambda: tk.echo(1, 2, 3, 4), 'echo() takes from 1 to 3 positional arguments but 4 were given'),
    (lambda: tk.echo(1, c=2), "echo() got an unexpected keyword argument 'c'"),
    (lambda: tk.echo(1, a=2), "echo() got multiple values for argument 'a'"),
    (lambda: tk.no_args(1), 'no_args() takes 0 positional arguments but 1 was given'),
    (lambda: tk.as_u64(1, 2), 'as_u64() takes 1 positional argument but 2 were given'),
    (lambda: tk.Counter(1, 2), 'Counter() takes from 0 to 1 positional arguments but 2 were given'),
    (lambda: tk.Counter(begin=1), "Counter() got an unexpected keyword argument 'begin'"),
    (lambda: tk.Counter().bump(), "Counter.bump() missing 1 required positional argument: 'by'"),
    (lambda: tk.Counter().value(1), 'Counter.value() takes 0 positional arguments but 1 was given'),
]
for call, text in cases:
    try:
        call()
    except TypeError as e:
        assert str(e) == text, (str(e), text)
    else:
        raise AssertionError('no TypeError: ' + text)
)py");
}

TEST_F(Toolkit, MissingArgumentsAreListedTogether) {
  static constexpr qz_py::Method k3{"three", "(x, y, z)", nullptr, nullptr, &echo};
  // Registered under the name two, but messages still use the qualified name Thing.two.
  static constexpr qz_py::Method k2{"Thing.two", "($self, x, y)", nullptr, nullptr, &echo};
  Ref m = qz_py::new_module("tk_missing");
  qz_py::register_into(m.get(), qz_py::function<k3>("tk_missing"));
  qz_py::register_into(m.get(), "two", qz_py::function<k2>("tk_missing"));
  qz_py_test::install_module("tk_missing", m);
  // Missing parameters are listed in one message in Python's style: 'x' and 'z', or 'x', 'y', and
  // 'z'. A keyword that cannot be encoded in UTF-8 is shown as '?'.
  EXPECT_PY(R"py(
import tk_missing as m
for call, text in [
    (lambda: m.three(), "three() missing 3 required positional arguments: 'x', 'y', and 'z'"),
    (lambda: m.three(y=1), "three() missing 2 required positional arguments: 'x' and 'z'"),
    (lambda: m.two(), "Thing.two() missing 2 required positional arguments: 'x' and 'y'"),
    (lambda: m.three(1, 2, z=3, **{'\udcff': 1}), "three() got an unexpected keyword argument '?'"),
]:
    try:
        call()
    except TypeError as e:
        assert str(e) == text, (str(e), text)
    else:
        raise AssertionError(text)
)py");
}

// Accepted inputs must give the expected value with the exact result type. Refused ones must raise
// the exact exception type with the exact message. A stand-alone bool_ type with __module__
// 'numpy' stands in for a numpy boolean; array('H') and strided memoryviews are read item by item,
// and errors raised by __index__ pass through unchanged.
TEST_F(Toolkit, Extractors) {
  EXPECT_PY(R"py(
import array, tk

class Idx:
    def __init__(self, v): self.v = v
    def __index__(self): return self.v

class Boom:
    def __index__(self): raise KeyError('boom')

bool_ = type('bool_', (), {'__module__': 'numpy', '__bool__': lambda self: self.v,
                           '__init__': lambda self, v: setattr(self, 'v', v)})
fake = type('bool_', (), {'__module__': 'notnumpy'})

ok = [
    (tk.as_bool, True, True), (tk.as_bool, False, False),
    (tk.as_bool, bool_(True), True), (tk.as_bool, bool_(False), False),
    (tk.as_u64, 0, 0), (tk.as_u64, 2**64 - 1, 2**64 - 1), (tk.as_u64, Idx(5), 5), (tk.as_u64, True, 1),
    (tk.as_bytes, b'ab', b'ab'), (tk.as_bytes, type('B', (bytes,), {})(b'x'), b'x'),
    (tk.as_bytes_like, b'ab', b'ab'), (tk.as_bytes_like, bytearray(b'ab'), b'ab'),
    (tk.as_bytes_like, memoryview(b'abc')[1:], b'bc'), (tk.as_bytes_like, [120], b'x'),
    (tk.as_bytes_like, (1, Idx(2)), b'\x01\x02'), (tk.as_bytes_like, [], b''),
    (tk.as_bytes_like, range(3), b'\x00\x01\x02'), (tk.as_bytes_like, array.array('H', [1, 2]), b'\x01\x02'),
    (tk.as_bytes_like, memoryview(b'abcd')[::2], b'ac'),
    (tk.as_str, 'h\u00e9', 'h\u00e9'), (tk.as_dict, {'a': 1}, {'a': 1}),
]
for f, arg, want in ok:
    got = f(arg)
    assert got == want and type(got) is type(want), (f.__name__, arg, got)

refused = [
    (tk.as_bool, 1, TypeError, "as_bool() argument 'value' must be bool, not int"),
    (tk.as_bool, None, TypeError, "as_bool() argument 'value' must be bool, not NoneType"),
    (tk.as_bool, fake(), TypeError, "as_bool() argument 'value' must be bool, not bool_"),
    (tk.as_u64, -1, OverflowError, "as_u64() argument 'leaf' is out of range (0 to 18446744073709551615)"),
    (tk.as_u64, 2**64, OverflowError, "as_u64() argument 'leaf' is out of range (0 to 18446744073709551615)"),
    (tk.as_u64, Idx(-3), OverflowError, "as_u64() argument 'leaf' is out of range (0 to 18446744073709551615)"),
    (tk.as_u64, 1.0, TypeError, "as_u64() argument 'leaf' must be int, not float"),
    (tk.as_u64, '1', TypeError, "as_u64() argument 'leaf' must be int, not str"),
    (tk.as_u64, Boom(), KeyError, "'boom'"),
    (tk.as_bytes, bytearray(b'a'), TypeError, "as_bytes() argument 'kit_bytes' must be bytes, not bytearray"),
    (tk.as_bytes, memoryview(b'a'), TypeError, "as_bytes() argument 'kit_bytes' must be bytes, not memoryview"),
    (tk.as_bytes, 'a', TypeError, "as_bytes() argument 'kit_bytes' must be bytes, not str"),
    (tk.as_bytes_like, 'x', TypeError, "as_bytes_like() argument 'aad' must be bytes-like, not str"),
    (tk.as_bytes_like, 5, TypeError, "as_bytes_like() argument 'aad' must be bytes-like, not int"),
    (tk.as_bytes_like, {1: 2}, TypeError, "as_bytes_like() argument 'aad' must be bytes-like, not dict"),
    (tk.as_bytes_like, [1, 'a'], TypeError, "as_bytes_like() argument 'aad' item 1 must be int, not str"),
    (tk.as_bytes_like, [256], OverflowError, "as_bytes_like() argument 'aad' item 0 is out of range (0 to 255)"),
    (tk.as_bytes_like, (0, -1), OverflowError, "as_bytes_like() argument 'aad' item 1 is out of range (0 to 255)"),
    (tk.as_bytes_like, array.array('H', [300]), OverflowError,
     "as_bytes_like() argument 'aad' item 0 is out of range (0 to 255)"),
    (tk.as_bytes_like, [Boom()], KeyError, "'boom'"),
    (tk.as_str, b'x', TypeError, "as_str() argument 'yaml_path' must be str, not bytes"),
    (tk.as_str, '\udcff', UnicodeEncodeError, None),
    (tk.as_dict, [('a', 1)], TypeError, "as_dict() argument 'fields' must be dict, not list"),
]
for f, arg, exc, text in refused:
    try:
        f(arg)
    except exc as e:
        assert type(e) is exc, (f.__name__, arg, type(e))
        assert text is None or str(e) == text, (str(e), text)
    else:
        raise AssertionError((f.__name__, arg))
)py");
}

// Guarded calls report panics and foreign C++ exceptions as their own class, with the
// internal-error prefix. Unguarded ones report them as _core.Panic, which except Exception does
// not catch. A non-string payload gets a generic text, Python exceptions and argument errors pass
// through unchanged, and a payload constructor that throws also gives Panic.
TEST_F(Toolkit, PanicGuard) {
  EXPECT_PY(R"py(
import tk

def raised(f, how):
    try:
        f(how)
    except BaseException as e:
        return e
    raise AssertionError(how)

# Guarded: the given class, with the prefix and the panic text.
for how, text in [('panic', 'state mutex poisoned'), ('std', 'vector index'),
                  ('int', 'panic with non-string payload')]:
    e = raised(tk.guarded, how)
    assert type(e) is tk.TestError, type(e)
    assert e.args == ('internal error (panic): ' + text,), e.args

# Unguarded: the binding layer's own panic exception, not an Exception.
for how, text in [('panic', 'state mutex poisoned'), ('std', 'vector index'),
                  ('int', 'panic with non-string payload')]:
    e = raised(tk.unguarded, how)
    assert not isinstance(e, Exception) and isinstance(e, BaseException), type(e).__mro__
    assert type(e).__name__ == 'Panic' and type(e).__module__ == '_core'
    assert e.args == (text,), e.args
    try:
        try:
            tk.unguarded(how)
        except Exception:
            raise AssertionError('caught by except Exception')
    except BaseException as e2:
        assert type(e2) is type(e)

# Python errors pass through both unchanged; argument errors come first.
for f in (tk.guarded, tk.unguarded):
    e = raised(f, 'python')
    assert type(e) is KeyError and e.args == ('from python',)
    assert type(raised(f, 1)) is TypeError
assert tk.guarded('fine') is None
assert type(raised(lambda how: tk.Counter(666), None)).__name__ == 'Panic'
)py");
}

// Counter works through its constructor, methods, getter and repr. Sealed rejects construction
// from Python, and a wrong self, subclassing, new attributes, assigning the getter, copying and
// pickling all raise.
TEST_F(Toolkit, ClassesWithAndWithoutConstructor) {
  EXPECT_PY(R"py(
import copy, pickle, tk
c = tk.Counter(5)
assert repr(c) == 'Counter(5)' and c.value() == 5 and c.current == 5
c.bump(by=2)
assert c.current == 7
assert repr(tk.Counter()) == 'Counter(0)'

for call, exc, text in [
    (lambda: tk.Sealed(), TypeError, 'No constructor defined for Sealed'),
    (lambda: object.__new__(tk.Sealed), TypeError, None),
    (lambda: tk.Counter.value(tk.Sealed.make()), TypeError, None),
    (lambda: type('Sub', (tk.Counter,), {}), TypeError, None),
    (lambda: setattr(c, 'x', 1), AttributeError, None),
    (lambda: setattr(c, 'current', 1), AttributeError, None),
    (lambda: copy.copy(c), TypeError, None),
    (lambda: pickle.dumps(tk.Sealed.make()), TypeError, None),
]:
    try:
        call()
    except exc as e:
        assert text is None or str(e) == text, str(e)
    else:
        raise AssertionError(text)
s = tk.Sealed.make()
assert s.tag() == 7 and type(s).__module__ == 'tk._core'
)py");
}

// The live count returns to its base once the objects are collected. A payload constructor that
// throws leaves the count unchanged, so nothing half-built is destroyed.
TEST_F(Toolkit, PayloadsAreDestroyedExactlyOnce) {
  EXPECT_PY(R"py(
import gc, tk
gc.collect()
base = tk.live_counters()
objs = [tk.Counter(i) for i in range(50)]
assert tk.live_counters() == base + 50
del objs
gc.collect()
assert tk.live_counters() == base
# A payload constructor that throws leaves no object and runs no destructor.
for _ in range(3):
    try:
        tk.Counter(666)
    except BaseException:
        pass
assert tk.live_counters() == base
)py");
}

// Shared borrows nest, an exclusive borrow fails while any borrow is held, and a shared one fails
// while an exclusive one is held, each with its own message. The closing bump and read show that
// every borrow was released, including on error paths.
TEST_F(Toolkit, BorrowConflicts) {
  EXPECT_PY(R"py(
import tk
c = tk.Counter(1)

def expect_borrow_error(call, text):
    try:
        call()
    except RuntimeError as e:
        assert type(e) is RuntimeError and str(e) == text, str(e)
    else:
        raise AssertionError('no borrow error')

# Shared inside shared is fine.
assert c.peek_while(lambda: c.value()) == 1
assert c.peek_while(lambda: repr(c)) == 'Counter(1)'
# Exclusive while shared is held: refused.
expect_borrow_error(lambda: c.peek_while(lambda: c.bump(1)),
                    'Counter is in use by another call and cannot be changed now')

# Shared while exclusive is held: an __index__ calling back during bump.
class Sneaky:
    def __index__(self):
        c.value()
        return 1
class Greedy:
    def __index__(self):
        c.bump(1)
        return 1
expect_borrow_error(lambda: c.bump(Sneaky()), 'Counter is in use by a call that changes it and cannot be read now')
expect_borrow_error(lambda: c.bump(Greedy()), 'Counter is in use by another call and cannot be changed now')
# Every borrow was released, also on the error paths.
c.bump(2)
assert c.value() == 3 and c.peek_while(lambda: 'ok') == 'ok'
)py");
}

TEST_F(Toolkit, CallsDoNotLeakReferences) {
  // Runs every path, errors included, many times with fresh argument objects
  // (a reference kept by mistake keeps them alive); the interpreter's count
  // of allocated blocks must not grow with the number of calls.
  EXPECT_PY(R"py(
import gc, sys, tk

class Idx:
    def __init__(self, v): self.v = v
    def __index__(self): return self.v

def work(i):
    c = tk.Counter(i % 100)
    c.bump(Idx(3)); c.value(); c.current; repr(c); c.peek_while(lambda: c.value())
    tk.echo([i], b=[i], on_invalid=str(i))
    tk.as_bytes_like([1, 2, i % 256]); tk.as_bytes_like(bytearray(b'xy' * i)); tk.as_bytes(b'z' * i)
    tk.as_u64(2**63 + i); tk.as_str('x' * i); tk.as_dict({str(i): i}); tk.as_bool(i % 2 == 0)
    for call in (lambda: tk.echo(), lambda: tk.echo([i], z=[i]), lambda: tk.as_u64(-i - 1),
                 lambda: tk.as_bytes_like([1, str(i)]), lambda: tk.as_bytes_like((i + 256,)),
                 lambda: tk.guarded('panic'), lambda: tk.unguarded('std'), lambda: tk.Sealed(),
                 lambda: c.peek_while(lambda: c.bump(Idx(1))), lambda: tk.as_bool(Idx(i)),
                 lambda: tk.as_dict([str(i)]), lambda: tk.Counter(666)):
        try:
            call()
        except BaseException:
            pass
)py" + qz_py_test::leak_check(200, 3000));
}

}  // namespace
