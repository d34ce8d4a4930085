#pragma once
// Binding of call arguments to parameter names, taken from the text
// signature that the function also shows to Python, so that the names in
// errors and in `__text_signature__` cannot drift apart.
//
// Errors follow the interpreter's own wording for Python functions:
//   Runtime.emit() missing 1 required positional argument: 'fields'
//   kit_leaf() takes 1 positional argument but 2 were given
//   Runtime.read() got an unexpected keyword argument 'path'
//   Runtime.read() got multiple values for argument 'log_path'
// (`self` is never counted).
#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "qz_py/python.hpp"

namespace qz_py {

// Where an argument error happened: the callable's qualified name
// ("Runtime.emit") and the parameter name ("fields").
struct ArgName {
  std::string_view function;
  std::string_view parameter;
};

struct Param {
  std::string name;
  bool required = true;  // no default in the text signature
};

class Signature {
 public:
  static constexpr std::size_t kMaxParams = 12;

  // `qualname` names the callable in errors; `text` is the parenthesised
  // text signature, e.g. "($self, level, fields, sign=None)". A leading
  // "$self", "$type" or "$module" is not a parameter. Defaults are not
  // interpreted: a parameter with a default is optional and arrives absent.
  // A malformed text is a programming error and panics.
  static Signature parse(std::string_view qualname, std::string_view text);

  const std::string& qualname() const { return qualname_; }
  const std::vector<Param>& params() const { return params_; }
  std::size_t required_count() const;

 private:
  std::string qualname_;
  std::vector<Param> params_;
};

// The arguments of one call, by parameter index, as borrowed references
// that stay valid for the call (the caller holds them); nullptr = absent.
class Args {
 public:
  explicit Args(const Signature& sig) : sig_(&sig) {}

  std::size_t size() const { return sig_->params().size(); }
  PyObject* operator[](std::size_t i) const { return values_[i]; }
  // Absent or None.
  bool is_none(std::size_t i) const { return values_[i] == nullptr || values_[i] == Py_None; }
  // The value, or nullptr when absent or None.
  PyObject* optional(std::size_t i) const { return is_none(i) ? nullptr : values_[i]; }
  ArgName name(std::size_t i) const { return {sig_->qualname(), sig_->params()[i].name}; }
  const Signature& signature() const { return *sig_; }

  void set(std::size_t i, PyObject* value) { values_[i] = value; }

 private:
  const Signature* sig_;
  std::array<PyObject*, Signature::kMaxParams> values_{};
};

// Vectorcall form (METH_FASTCALL | METH_KEYWORDS): `nargs` positional
// values, then one value per name in the `kwnames` tuple (may be NULL).
// Raises the argument errors (TypeError) and throws ErrorAlreadySet.
Args bind(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
// Tuple-and-dict form (tp_new); `kwargs` may be NULL.
Args bind(const Signature& sig, PyObject* args, PyObject* kwargs);

// The argument error for a value of a refused type:
//   "Runtime.emit() argument 'fields' must be dict, not list"
[[noreturn]] void raise_type_error(ArgName where, std::string_view expected, PyObject* got);
// The overflow error for an integer outside its range:
//   "PublisherState.retire() argument 'retired_at_unix_secs' is out of range (0 to 18446744073709551615)"
[[noreturn]] void raise_overflow_error(ArgName where, std::string_view range);

}  // namespace qz_py
