#pragma once
// Conversion between the engine's JSON values and Python objects, walking the
// objects directly (no JSON text in between) and keeping key order both ways.
//
// Python to JSON tries, in order: None; a boolean (True/False or a numpy
// boolean, before integers, so True never becomes 1); an integer that fits
// 64 signed bits (an int or anything with __index__); a float (via the
// interpreter's float conversion; NaN and infinities are refused); a str; a
// list (an array); a dict (an object; keys must be str); any other sequence
// of integers 0 to 255 (bytes, bytearray, memoryview, tuple, range, ...) as
// {"$b64": standard base64}; anything else is refused with ValueError
// "unsupported Python type for QZ field: <type name>". Errors raised by an
// object's own __index__ / __float__ only make that rule not apply.
//
// Failures set a Python exception and throw qz_py::ErrorAlreadySet; a dict
// that changes while it is walked is a panic. Nesting is bounded by the
// interpreter's recursion limit (RecursionError).
#include <string>
#include <string_view>
#include <unordered_map>

#include "qz_base/keyed_hash.hpp"
#include "qz_core/json.hpp"
#include "qz_py/ref.hpp"

namespace qz_core_py {

// A dict (or subclass) with str keys to a JSON object, in the dict's order.
qz_core::Json pydict_to_json(PyObject* dict);
// One Python value to a JSON value.
qz_core::Json py_to_json(PyObject* obj);
// A JSON value to a new Python object. Integers from 2^63 to 2^64 - 1
// become the nearest float; an object with the key "$b64" stays a dict.
qz_py::Ref json_to_py(const qz_core::Json& value);

// The keys of the dicts made for one result (a read's entries repeat the
// same few keys): each key text becomes one str object, shared by every
// dict that holds it. Bounded; keys beyond the bound are made each time.
class PyKeys {
 public:
  qz_py::Ref get(std::string_view key);

 private:
  // Keys are field names of other devices' lines: keyed per process, so
  // none can be chosen to collide.
  std::unordered_map<std::string, qz_py::Ref, qz_base::KeyedHash, std::equal_to<>> keys_;
};

// json_to_py with the dict keys taken from `keys`.
qz_py::Ref json_to_py(const qz_core::Json& value, PyKeys& keys);

}  // namespace qz_core_py
