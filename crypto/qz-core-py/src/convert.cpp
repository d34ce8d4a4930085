#include "qz_core/json.hpp"
#include "qz_core_py/convert.hpp"

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include "qz_base/codec.hpp"
#include "qz_base/json_object_builder.hpp"
#include "qz_base/panic.hpp"
#include "qz_py/extract.hpp"

namespace qz_core_py {
namespace {

using qz_core::Json;
using qz_py::Ref;

// The interpreter's recursion limit bounds nesting, but a program may raise
// that limit far beyond what the native stack holds; this bound holds
// regardless. Towards JSON it stays one level below the engine's JSON reader
// limit, so that every value accepted here (a "$b64" object adds one level)
// can be read back from the line it is written into. Towards Python the
// values come from that reader, wrapped in a few result containers.
constexpr int kMaxNestingToJson = static_cast<int>(qz_core::kJsonMaxDepth) - 1;
constexpr int kMaxNestingToPy = static_cast<int>(qz_core::kJsonMaxDepth) + 8;
thread_local int t_nesting = 0;

class NestingGuard {
 public:
  NestingGuard(const char* where, int limit) {
    if (Py_EnterRecursiveCall(where) != 0) qz_py::throw_error_already_set();
    if (++t_nesting > limit) {
      --t_nesting;
      Py_LeaveRecursiveCall();
      qz_py::raise(PyExc_RecursionError, std::string("maximum nesting depth exceeded") + where);
    }
  }
  NestingGuard(const NestingGuard&) = delete;
  NestingGuard& operator=(const NestingGuard&) = delete;
  ~NestingGuard() {
    --t_nesting;
    Py_LeaveRecursiveCall();
  }
};

constexpr const char* kToJson = " while converting a Python value to JSON";
constexpr const char* kToPy = " while converting a JSON value to Python";

// Rule 3: an int (or subclass) by value, else anything with __index__,
// when the value fits 64 signed bits.
std::optional<Json> try_integer(PyObject* obj) {
  Ref index;
  PyObject* value = obj;
  if (!PyLong_Check(obj)) {
    if (PyType_GetSlot(Py_TYPE(obj), Py_nb_index) == nullptr) return std::nullopt;
    index = Ref::steal(PyNumber_Index(obj));
    if (!index) {
      PyErr_Clear();
      return std::nullopt;
    }
    value = index.get();
  }
  int overflow = 0;
  const long long v = PyLong_AsLongLongAndOverflow(value, &overflow);
  if (overflow != 0) return std::nullopt;
  if (v == -1 && PyErr_Occurred()) {
    PyErr_Clear();
    return std::nullopt;
  }
  if (v >= 0) return Json(static_cast<std::uint64_t>(v));
  return Json(static_cast<std::int64_t>(v));
}

// Rule 4: the interpreter's float conversion (float, __float__, __index__,
// ints that fit a double). A non-finite result is refused outright.
std::optional<Json> try_float(PyObject* obj) {
  const double d = PyFloat_AsDouble(obj);
  if (d == -1.0 && PyErr_Occurred()) {
    PyErr_Clear();
    return std::nullopt;
  }
  if (!std::isfinite(d)) qz_py::raise(PyExc_ValueError, "NaN/inf not JSON-serializable");
  return Json(d);
}

// Rule 5: a str (or subclass) that encodes as UTF-8.
std::optional<Json> try_string(PyObject* obj) {
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(obj, &size);
  if (data == nullptr) {
    PyErr_Clear();
    return std::nullopt;
  }
  return Json(std::string(data, static_cast<std::size_t>(size)));
}

// Rule 6: the list's own storage, up to the smaller of its length at the
// start and its current length (item conversions may run Python code that
// shrinks it). Each item is held while it is converted.
Json list_to_json(PyObject* list) {
  NestingGuard nesting(kToJson, kMaxNestingToJson);
  Json out = Json::array();
  const Py_ssize_t n0 = PyList_Size(list);
  out.get_ref<Json::array_t&>().reserve(static_cast<std::size_t>(n0));
  for (Py_ssize_t i = 0; i < n0 && i < PyList_Size(list); ++i) {
    Ref item = Ref::borrow(PyList_GetItem(list, i));
    if (!item) qz_py::throw_error_already_set();
    out.push_back(py_to_json(item.get()));
  }
  return out;
}

Json dict_to_json(PyObject* dict) {
  NestingGuard nesting(kToJson, kMaxNestingToJson);
  Json out = Json::object();
  const Py_ssize_t n0 = PyDict_Size(dict);
  // Two keys of a dict may still give one text (str subclasses with their
  // own equality): the builder keeps the first place and the last value.
  qz_base::JsonObjectBuilder members(out.get_ref<Json::object_t&>());
  Py_ssize_t pos = 0;
  Py_ssize_t seen = 0;
  PyObject* k = nullptr;
  PyObject* v = nullptr;
  while (PyDict_Next(dict, &pos, &k, &v)) {
    // Held: converting the value may run code that removes them from the dict.
    Ref key = Ref::borrow(k);
    Ref value = Ref::borrow(v);
    if (!PyUnicode_Check(key.get()))
      qz_py::raise(PyExc_TypeError, "dict keys must be str, not " + qz_py::type_name_of(key.get()));
    std::string name(qz_py::utf8(key.get()));
    Json converted = py_to_json(value.get());
    if (PyDict_Size(dict) != n0) qz_base::panic("dictionary changed size during iteration");
    members.slot(std::move(name)) = std::move(converted);
    ++seen;
  }
  if (seen != n0) qz_base::panic("dictionary keys changed during iteration");
  return out;
}

[[noreturn]] void raise_unsupported(PyObject* obj) {
  // Reading the name may itself fail; that error is raised instead.
  qz_py::raise(PyExc_ValueError, "unsupported Python type for QZ field: " + qz_py::type_name_of(obj));
}

Json bytes_object(const std::vector<std::uint8_t>& bytes) {
  Json out = Json::object();
  out["$b64"] = qz_base::base64_encode(bytes);
  return out;
}

// Creation of a result object failing (memory exhausted) is a panic.
Ref created(PyObject* obj) {
  if (obj == nullptr) {
    PyErr_Clear();
    qz_base::panic("failed to create a Python object for a JSON value");
  }
  return Ref::steal(obj);
}

}  // namespace

Json pydict_to_json(PyObject* dict) {
  if (!PyDict_Check(dict)) qz_py::raise(PyExc_TypeError, "expected a dict, not " + qz_py::type_name_of(dict));
  return dict_to_json(dict);
}

Json py_to_json(PyObject* obj) {
  // The exact built-in types first: for them the rules below decide the same
  // way, and this keeps the common cases from probing __index__/__float__.
  if (obj == Py_None) return Json(nullptr);
  if (obj == Py_True) return Json(true);
  if (obj == Py_False) return Json(false);
  if (PyUnicode_CheckExact(obj)) {
    if (auto s = try_string(obj)) return std::move(*s);
    raise_unsupported(obj);
  }
  if (PyLong_CheckExact(obj)) {
    if (auto i = try_integer(obj)) return std::move(*i);
    if (auto f = try_float(obj)) return std::move(*f);
    raise_unsupported(obj);
  }
  if (PyFloat_CheckExact(obj)) {
    if (auto f = try_float(obj)) return std::move(*f);
    raise_unsupported(obj);
  }
  if (PyList_CheckExact(obj)) return list_to_json(obj);
  if (PyDict_CheckExact(obj)) return dict_to_json(obj);
  if (PyBytes_CheckExact(obj) || PyByteArray_CheckExact(obj) || PyTuple_CheckExact(obj)) {
    if (auto bytes = qz_py::try_bytes_like(obj)) return bytes_object(*bytes);
    raise_unsupported(obj);
  }

  // Everything else, rule by rule.
  if (qz_py::is_numpy_bool(obj)) {
    const int truth = PyObject_IsTrue(obj);
    if (truth >= 0) return Json(truth != 0);
    PyErr_Clear();
  }
  if (auto i = try_integer(obj)) return std::move(*i);
  if (auto f = try_float(obj)) return std::move(*f);
  if (PyUnicode_Check(obj)) {
    if (auto s = try_string(obj)) return std::move(*s);
  }
  if (PyList_Check(obj)) return list_to_json(obj);
  if (PyDict_Check(obj)) return dict_to_json(obj);
  if (auto bytes = qz_py::try_bytes_like(obj)) return bytes_object(*bytes);
  raise_unsupported(obj);
}

namespace {

Ref new_key(std::string_view key) {
  return created(PyUnicode_DecodeUTF8(key.data(), static_cast<Py_ssize_t>(key.size()), "strict"));
}

Ref to_py(const Json& value, PyKeys* keys) {
  switch (value.type()) {
    case Json::value_t::null: return qz_py::none();
    case Json::value_t::boolean: return qz_py::boolean(value.get<bool>());
    case Json::value_t::number_unsigned: {
      const auto u = value.get<std::uint64_t>();
      if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return created(PyLong_FromUnsignedLongLong(u));
      return created(PyFloat_FromDouble(static_cast<double>(u)));
    }
    case Json::value_t::number_integer: return created(PyLong_FromLongLong(value.get<std::int64_t>()));
    case Json::value_t::number_float: return created(PyFloat_FromDouble(value.get<double>()));
    case Json::value_t::string: {
      const auto& s = value.get_ref<const std::string&>();
      return created(PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "strict"));
    }
    case Json::value_t::array: {
      NestingGuard nesting(kToPy, kMaxNestingToPy);
      Ref list = created(PyList_New(static_cast<Py_ssize_t>(value.size())));
      Py_ssize_t i = 0;
      for (const Json& item : value) {
        Ref converted = to_py(item, keys);
        if (PyList_SetItem(list.get(), i++, converted.release()) != 0) qz_py::throw_error_already_set();
      }
      return list;
    }
    case Json::value_t::object: {
      NestingGuard nesting(kToPy, kMaxNestingToPy);
      Ref dict = created(PyDict_New());
      for (const auto& [key, item] : value.items()) {
        Ref k = keys != nullptr ? keys->get(key) : new_key(key);
        Ref converted = to_py(item, keys);
        if (PyDict_SetItem(dict.get(), k.get(), converted.get()) != 0) qz_py::throw_error_already_set();
      }
      return dict;
    }
    case Json::value_t::binary:
    case Json::value_t::discarded: break;
  }
  qz_base::panic("JSON value of a kind the engine never produces");
}

}  // namespace

Ref json_to_py(const Json& value) { return to_py(value, nullptr); }
Ref json_to_py(const Json& value, PyKeys& keys) { return to_py(value, &keys); }

Ref PyKeys::get(std::string_view key) {
  // Field names are short and few; a long or an unbounded variety of keys
  // is not worth keeping.
  constexpr std::size_t kMaxKeys = 4096;
  constexpr std::size_t kMaxKeyBytes = 64;
  if (key.size() > kMaxKeyBytes) return new_key(key);
  if (const auto it = keys_.find(key); it != keys_.end()) return it->second;
  Ref made = new_key(key);
  if (keys_.size() < kMaxKeys) keys_.emplace(std::string(key), made);
  return made;
}

}  // namespace qz_core_py
