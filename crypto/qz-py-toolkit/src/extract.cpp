/*
 * Converts Python argument objects into C++ values: bool, unsigned 64-bit int, bytes, byte
 * vectors, str and dict. Refused input raises a Python exception whose message names the function
 * and parameter given in ArgName. Bytes-like reading is split in two. read_bytes_like does the
 * reading and records why it failed in a ByteRead without raising. to_bytes_like turns each
 * failure into a TypeError or OverflowError naming the offending item, while try_bytes_like drops
 * the failure and returns nothing. When a Python call made during the read fails, its exception is
 * left pending and reported as PythonError.
 */
#include "qz_py/extract.hpp"

#include <cstring>
#include <string>

#include "qz_py/ref.hpp"

namespace qz_py {
namespace {

// Text of the accepted range in to_u64's OverflowError message; the upper end is the largest
// unsigned 64-bit value.
constexpr std::string_view kU64Range = "0 to 18446744073709551615";

// An object counts as an integer if it is an int (bool included, as a subclass) or its type fills
// the nb_index slot. So float and str fail here and get a TypeError, and no conversion is
// attempted.
bool has_index(PyObject* obj) { return PyLong_Check(obj) || PyType_GetSlot(Py_TYPE(obj), Py_nb_index) != nullptr; }

// Why a bytes-like read failed.
enum class ByteFail { None, NotSequence, ItemType, ItemRange, PythonError };

// Outcome of read_bytes_like: bytes is meaningful only when fail is None. For other outcomes
// nothing has been raised yet, so the caller decides whether to raise or drop it.
struct ByteRead {
  std::vector<std::uint8_t> bytes;
  ByteFail fail = ByteFail::None;
  Py_ssize_t item = 0;          // the offending item (ItemType, ItemRange)
  Ref item_obj;                 // ItemType: the item itself
};

// A contiguous one-dimensional buffer of unsigned bytes (bytes, bytearray,
// memoryview of "B", array('B')) is copied in one go; any other buffer is
// read item by item like other sequences so that, e.g., an array of 16-bit
// numbers is judged by its values and not its memory.
bool read_byte_buffer(PyObject* obj, std::vector<std::uint8_t>& out) {
  if (!PyObject_CheckBuffer(obj)) return false;
  Py_buffer view;
  // Asking for a C-contiguous buffer makes a strided view such as memoryview(b'abcd')[::2] fail
  // here. The error is cleared and the caller falls back to reading by item, which still yields
  // b'ac'.
  if (PyObject_GetBuffer(obj, &view, PyBUF_FORMAT | PyBUF_C_CONTIGUOUS) != 0) {
    PyErr_Clear();
    return false;
  }
  // Requires itemsize 1, at most one dimension and an unsigned-byte format, where a missing format
  // means unsigned bytes. array('H') has itemsize 2, so it is rejected and later judged by its
  // values: [300] is out of range.
  const bool unsigned_bytes = view.itemsize == 1 && view.ndim <= 1 &&
                              (view.format == nullptr || std::strcmp(view.format, "B") == 0 ||
                               std::strcmp(view.format, "@B") == 0 || std::strcmp(view.format, "=B") == 0);
  if (unsigned_bytes) {
    const auto* data = static_cast<const std::uint8_t*>(view.buf);
    out.assign(data, data + view.len);
  }
  // Released on both outcomes; on success out already holds its own copy of the data.
  PyBuffer_Release(&view);
  return unsigned_bytes;
}

ByteRead read_bytes_like(PyObject* obj) {
  ByteRead r;
  // bytes and its subclasses are copied directly from their storage.
  if (PyBytes_Check(obj)) {
    char* data = nullptr;
    Py_ssize_t size = 0;
    if (PyBytes_AsStringAndSize(obj, &data, &size) != 0) {
      r.fail = ByteFail::PythonError;
      return r;
    }
    r.bytes.assign(reinterpret_cast<const std::uint8_t*>(data), reinterpret_cast<const std::uint8_t*>(data) + size);
    return r;
  }
  // str is a sequence but is refused so text is never taken as bytes. Objects that are not
  // sequences, such as int or dict, are refused too, and both cases become NotSequence.
  if (PyUnicode_Check(obj) || !PySequence_Check(obj)) {
    r.fail = ByteFail::NotSequence;
    return r;
  }
  if (read_byte_buffer(obj, r.bytes)) return r;
  const Py_ssize_t n = PySequence_Size(obj);
  if (n < 0) {
    r.fail = ByteFail::PythonError;
    return r;
  }
  r.bytes.reserve(static_cast<std::size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    // Items are fetched and checked in order, and the first bad one ends the read with its index:
    // [1, 'a'] stops at item 1 with ItemType.
    Ref item = Ref::steal(PySequence_GetItem(obj, i));
    if (!item) {
      r.fail = ByteFail::PythonError;
      return r;
    }
    if (!has_index(item.get())) {
      r.fail = ByteFail::ItemType;
      r.item = i;
      r.item_obj = std::move(item);
      return r;
    }
    // A user __index__ may raise, as Boom does with KeyError. That exception stays pending and is
    // reported as PythonError, so it reaches the caller unchanged.
    Ref index = Ref::steal(PyNumber_Index(item.get()));
    if (!index) {
      r.fail = ByteFail::PythonError;
      return r;
    }
    int overflow = 0;
    const long value = PyLong_AsLongAndOverflow(index.get(), &overflow);
    // -1 is also a valid value, so it means failure only when an exception is actually pending and
    // no overflow was flagged.
    if (value == -1 && overflow == 0 && PyErr_Occurred()) {
      r.fail = ByteFail::PythonError;
      return r;
    }
    // Values too large for long (flagged by overflow) and anything outside 0..255 are ItemRange:
    // [256] fails at item 0 and (0, -1) at item 1.
    if (overflow != 0 || value < 0 || value > 255) {
      r.fail = ByteFail::ItemRange;
      r.item = i;
      return r;
    }
    r.bytes.push_back(static_cast<std::uint8_t>(value));
  }
  return r;
}

// Builds messages such as "as_bytes_like() argument 'aad' item 1 must be int, not str"; what
// supplies the text after the index, including its leading space.
[[noreturn]] void raise_item_error(PyObject* type, ArgName where, Py_ssize_t item, std::string_view what) {
  std::string msg(where.function);
  msg += "() argument '";
  msg += where.parameter;
  msg += "' item ";
  msg += std::to_string(item);
  msg += what;
  raise(type, msg);
}

}  // namespace

// Matches on the type name (bool_ or bool) together with a __module__ exactly equal to "numpy". A
// lookup failure is cleared and counts as no match, so a look-alike bool_ from another module is
// refused.
bool is_numpy_bool(PyObject* obj) {
  PyTypeObject* type = Py_TYPE(obj);
  Ref name = Ref::steal(PyType_GetName(type));
  if (!name) {
    PyErr_Clear();
    return false;
  }
  if (PyUnicode_CompareWithASCIIString(name.get(), "bool_") != 0 &&
      PyUnicode_CompareWithASCIIString(name.get(), "bool") != 0)
    return false;
  Ref module = Ref::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(type), "__module__"));
  if (!module) {
    PyErr_Clear();
    return false;
  }
  return PyUnicode_Check(module.get()) && PyUnicode_CompareWithASCIIString(module.get(), "numpy") == 0;
}

// Only the two bool singletons and numpy booleans pass; 1 and None raise TypeError rather than
// being judged by truthiness.
bool to_bool(PyObject* obj, ArgName where) {
  if (obj == Py_True) return true;
  if (obj == Py_False) return false;
  if (is_numpy_bool(obj)) {
    // A numpy boolean is read through its truth value, and an exception from its __bool__
    // propagates as it is.
    const int truth = PyObject_IsTrue(obj);
    if (truth < 0) throw_error_already_set();
    return truth != 0;
  }
  raise_type_error(where, "bool", obj);
}

std::uint64_t to_u64(PyObject* obj, ArgName where) {
  if (!has_index(obj)) raise_type_error(where, "int", obj);
  // PyNumber_Index runs __index__, so Idx(5) gives 5 and True gives 1.
  Ref index = Ref::checked(PyNumber_Index(obj));
  const unsigned long long value = PyLong_AsUnsignedLongLong(index.get());
  // -1 and 2**64 both raise OverflowError in the C API; that error is replaced by the message with
  // the range. Any other pending error, such as Boom's KeyError, is re-raised unchanged.
  if (value == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
    if (!PyErr_ExceptionMatches(PyExc_OverflowError)) throw_error_already_set();
    PyErr_Clear();
    raise_overflow_error(where, kU64Range);
  }
  return value;
}

std::span<const std::uint8_t> to_bytes(PyObject* obj, ArgName where) {
  // Only bytes and its subclasses pass; bytearray and memoryview are refused here, unlike in
  // to_bytes_like. The span points into the object's own storage, so it is valid only while obj
  // lives.
  if (!PyBytes_Check(obj)) raise_type_error(where, "bytes", obj);
  char* data = nullptr;
  Py_ssize_t size = 0;
  if (PyBytes_AsStringAndSize(obj, &data, &size) != 0) throw_error_already_set();
  return {reinterpret_cast<const std::uint8_t*>(data), static_cast<std::size_t>(size)};
}

std::vector<std::uint8_t> to_bytes_like(PyObject* obj, ArgName where) {
  ByteRead r = read_bytes_like(obj);
  // NotSequence becomes a TypeError naming the argument's type, ItemType and ItemRange become
  // errors naming the item, and PythonError falls through to re-raise the pending exception.
  switch (r.fail) {
    case ByteFail::None: return std::move(r.bytes);
    case ByteFail::NotSequence: raise_type_error(where, "bytes-like", obj);
    case ByteFail::ItemType:
      raise_item_error(PyExc_TypeError, where, r.item, " must be int, not " + type_name_of(r.item_obj.get()));
    case ByteFail::ItemRange: raise_item_error(PyExc_OverflowError, where, r.item, " is out of range (0 to 255)");
    case ByteFail::PythonError: break;
  }
  throw_error_already_set();
}

std::optional<std::vector<std::uint8_t>> try_bytes_like(PyObject* obj) {
  ByteRead r = read_bytes_like(obj);
  if (r.fail == ByteFail::None) return std::move(r.bytes);
  // A Python error raised while reading is cleared, so nullopt always comes with no exception
  // pending, whatever the cause.
  if (r.fail == ByteFail::PythonError) PyErr_Clear();
  return std::nullopt;
}

std::string_view to_str(PyObject* obj, ArgName where) {
  if (!PyUnicode_Check(obj)) raise_type_error(where, "str", obj);
  // The view points into the str's UTF-8 form, valid while obj lives. A str that cannot be
  // encoded, such as a lone surrogate, raises UnicodeEncodeError from utf8.
  return utf8(obj);
}

PyObject* to_dict(PyObject* obj, ArgName where) {
  if (!PyDict_Check(obj)) raise_type_error(where, "dict", obj);
  // Returns obj itself as a borrowed pointer; no new reference is taken.
  return obj;
}

}  // namespace qz_py
