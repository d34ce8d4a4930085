#pragma once
// Conversions of call arguments to C++ values. A refused type raises the
// argument error naming the argument (TypeError), an integer outside its
// range the overflow error (OverflowError); both throw ErrorAlreadySet.
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "qz_py/args.hpp"
#include "qz_py/python.hpp"

namespace qz_py {

// True or False, or a numpy boolean (its truth value). Anything else,
// 1 and 0 included, is refused.
bool to_bool(PyObject* obj, ArgName where);
// Whether `obj` is a numpy boolean scalar: an instance of the type named
// "bool_" or "bool" whose module is "numpy". Never raises.
bool is_numpy_bool(PyObject* obj);

// An int, or an object with __index__, from 0 to 2^64 - 1. An error raised
// by __index__ itself propagates unchanged.
std::uint64_t to_u64(PyObject* obj, ArgName where);

// A byte string: bytes or a subclass of it, nothing else (bytearray and
// memoryview are refused). The view lives as long as `obj`.
std::span<const std::uint8_t> to_bytes(PyObject* obj, ArgName where);

// Bytes-like: bytes, bytearray, or any other sequence (not a str) whose
// items are integers 0 to 255. A non-sequence or a str, or an item that is
// not an integer, raises the argument error; an item outside 0 to 255 the
// overflow error.
std::vector<std::uint8_t> to_bytes_like(PyObject* obj, ArgName where);

// The same sequence rule without argument errors: the bytes, or nullopt
// (with no Python error left set) when `obj` is not such a sequence. Used
// where a failed rule just means "try the next one".
std::optional<std::vector<std::uint8_t>> try_bytes_like(PyObject* obj);

// A str or subclass, as UTF-8 (valid while `obj` lives).
std::string_view to_str(PyObject* obj, ArgName where);

// A dict or subclass; returns `obj` (borrowed).
PyObject* to_dict(PyObject* obj, ArgName where);

}  // namespace qz_py
