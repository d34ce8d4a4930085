/*
 * Turns text signatures into ordered parameter lists and binds both of the interpreter's call
 * forms onto them. Errors are raised with the interpreter's own wording. Signature::parse splits
 * the parenthesised text at commas outside quotes, drops a leading $self, $type or $module, and
 * marks a parameter required when it has no '='. Each bind overload fills positional slots first
 * and keyword slots second, then reports missing required parameters. The stored values are the
 * caller's borrowed references; none is increfed.
 */
#include "qz_py/args.hpp"

#include <string>

#include "qz_base/panic.hpp"
#include "qz_py/ref.hpp"

namespace qz_py {
namespace {

// Only spaces and newlines are stripped; a tab stays in the name and makes it fail is_identifier.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\n')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\n')) s.remove_suffix(1);
  return s;
}

// An ASCII-only check, so a "$self" in any position but the first is refused here and panics.
bool is_identifier(std::string_view s) {
  if (s.empty() || (s[0] >= '0' && s[0] <= '9')) return false;
  for (char c : s) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    if (!ok) return false;
  }
  return true;
}

// "'a'", "'a' and 'b'", "'a', 'b', and 'c'" (the interpreter's list form).
std::string name_list(const std::vector<std::string_view>& names) {
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    // Two names take " and " with no comma; from three on, the last takes ", and", e.g. "'a', 'b',
    // and 'c'".
    if (i > 0) out += names.size() == 2 ? " and " : (i + 1 == names.size() ? ", and " : ", ");
    out += '\'';
    out += names[i];
    out += '\'';
  }
  return out;
}

// For "(level, fields, sign=None)", min 2 and max 3 give "takes from 2 to 3 positional arguments
// but 4 were given". The singular form is used only when there is exactly one parameter and it is
// required.
[[noreturn]] void raise_too_many(const Signature& sig, Py_ssize_t given) {
  const std::size_t max = sig.params().size();
  const std::size_t min = sig.required_count();
  std::string msg = sig.qualname() + "() takes ";
  if (min == max) {
    msg += std::to_string(max);
  } else {
    msg += "from " + std::to_string(min) + " to " + std::to_string(max);
  }
  msg += max == 1 && min == max ? " positional argument but " : " positional arguments but ";
  msg += std::to_string(given);
  msg += given == 1 ? " was given" : " were given";
  raise(PyExc_TypeError, msg);
}

// Returns the slot index by linear search in signature order; a non-str key is refused before any
// comparison.
std::size_t find_param(const Signature& sig, PyObject* name) {
  if (!PyUnicode_Check(name)) raise(PyExc_TypeError, sig.qualname() + "() keywords must be strings");
  const auto& params = sig.params();
  for (std::size_t i = 0; i < params.size(); ++i) {
    if (PyUnicode_CompareWithASCIIString(name, params[i].name.c_str()) == 0) return i;
  }
  std::string msg = sig.qualname() + "() got an unexpected keyword argument '";
  // The name is echoed as given; a name that is not valid UTF-8 text (lone
  // surrogates) cannot be a parameter anyway.
  Py_ssize_t size = 0;
  if (const char* text = PyUnicode_AsUTF8AndSize(name, &size)) {
    msg.append(text, static_cast<std::size_t>(size));
  } else {
    PyErr_Clear();
    msg += "?";
  }
  msg += "'";
  raise(PyExc_TypeError, msg);
}

void put_keyword(Args& out, const Signature& sig, PyObject* name, PyObject* value) {
  const std::size_t i = find_param(sig, name);
  // Positionals are set before any keyword, so a keyword naming an already filled slot reports a
  // duplicate, as does a repeated keyword.
  if (out[i] != nullptr)
    raise(PyExc_TypeError, sig.qualname() + "() got multiple values for argument '" + sig.params()[i].name + "'");
  out.set(i, value);
}

void check_missing(const Args& out, const Signature& sig) {
  // Collected in parameter order; an absent optional parameter stays nullptr and is not reported.
  std::vector<std::string_view> missing;
  for (std::size_t i = 0; i < sig.params().size(); ++i) {
    if (sig.params()[i].required && out[i] == nullptr) missing.push_back(sig.params()[i].name);
  }
  if (missing.empty()) return;
  std::string msg = sig.qualname() + "() missing " + std::to_string(missing.size()) + " required positional argument";
  if (missing.size() > 1) msg += "s";
  msg += ": " + name_list(missing);
  raise(PyExc_TypeError, msg);
}

}  // namespace

Signature Signature::parse(std::string_view qualname, std::string_view text) {
  Signature sig;
  sig.qualname_ = std::string(qualname);
  const std::string_view t = trim(text);
  if (t.size() < 2 || t.front() != '(' || t.back() != ')')
    qz_base::panic("text signature of " + sig.qualname_ + " is not parenthesised: " + std::string(text));
  std::string_view body = t.substr(1, t.size() - 2);
  // Split at commas outside quotes (defaults such as "skip" are literals).
  std::vector<std::string_view> parts;
  char quote = 0;
  std::size_t start = 0;
  // Inside a quote a backslash skips the next character, so an escaped quote does not end the
  // literal.
  for (std::size_t i = 0; i < body.size(); ++i) {
    const char c = body[i];
    if (quote != 0) {
      if (c == '\\') ++i;
      else if (c == quote) quote = 0;
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == ',') {
      parts.push_back(body.substr(start, i - start));
      start = i + 1;
    }
  }
  // The tail is added only when the body is not blank, so "()" yields no parameters. A trailing
  // comma, as in "(a,)", adds an empty part that fails is_identifier and panics.
  if (!trim(body).empty()) parts.push_back(body.substr(start));
  bool first = true;
  for (std::string_view part : parts) {
    part = trim(part);
    // Only the first part is skipped, so "($self, level)" yields the single parameter 'level'.
    if (first && (part == "$self" || part == "$type" || part == "$module")) {
      first = false;
      continue;
    }
    first = false;
    // Whatever follows '=' is never read; it only makes the parameter optional.
    const std::size_t eq = part.find('=');
    const std::string_view name = trim(part.substr(0, eq));
    if (!is_identifier(name))
      qz_base::panic("text signature of " + sig.qualname_ + " has an unsupported parameter: " + std::string(part));
    sig.params_.push_back(Param{std::string(name), eq == std::string_view::npos});
  }
  // Args keeps values in a fixed array of kMaxParams slots, so a longer list could not be bound.
  if (sig.params_.size() > kMaxParams) qz_base::panic("text signature of " + sig.qualname_ + " has too many parameters");
  return sig;
}

std::size_t Signature::required_count() const {
  std::size_t n = 0;
  for (const Param& p : params_) n += p.required ? 1 : 0;
  return n;
}

Args bind(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Args out(sig);
  // Checked before any value is stored, which keeps every positional index inside the array.
  if (static_cast<std::size_t>(nargs) > sig.params().size()) raise_too_many(sig, nargs);
  for (Py_ssize_t i = 0; i < nargs; ++i) out.set(static_cast<std::size_t>(i), args[i]);
  if (kwnames != nullptr) {
    const Py_ssize_t nkw = PyTuple_Size(kwnames);
    if (nkw < 0) throw_error_already_set();
    for (Py_ssize_t k = 0; k < nkw; ++k) {
      PyObject* name = PyTuple_GetItem(kwnames, k);
      if (name == nullptr) throw_error_already_set();
      // In the vectorcall layout the keyword values follow the positional ones in the same array.
      put_keyword(out, sig, name, args[nargs + k]);
    }
  }
  check_missing(out, sig);
  return out;
}

Args bind(const Signature& sig, PyObject* args, PyObject* kwargs) {
  Args out(sig);
  // A NULL tuple counts as no positional arguments.
  const Py_ssize_t nargs = args == nullptr ? 0 : PyTuple_Size(args);
  if (nargs < 0) throw_error_already_set();
  if (static_cast<std::size_t>(nargs) > sig.params().size()) raise_too_many(sig, nargs);
  for (Py_ssize_t i = 0; i < nargs; ++i) {
    PyObject* item = PyTuple_GetItem(args, i);
    if (item == nullptr) throw_error_already_set();
    out.set(static_cast<std::size_t>(i), item);
  }
  if (kwargs != nullptr) {
    Py_ssize_t pos = 0;
    PyObject* name = nullptr;
    PyObject* value = nullptr;
    // The call's own keyword dict: nothing else can mutate it while we walk.
    while (PyDict_Next(kwargs, &pos, &name, &value)) put_keyword(out, sig, name, value);
  }
  check_missing(out, sig);
  return out;
}

void raise_type_error(ArgName where, std::string_view expected, PyObject* got) {
  std::string msg(where.function);
  msg += "() argument '";
  msg += where.parameter;
  msg += "' must be ";
  msg += expected;
  msg += ", not ";
  // Uses the bare __name__ of the refused value's type, with no module prefix.
  msg += type_name_of(got);
  raise(PyExc_TypeError, msg);
}

void raise_overflow_error(ArgName where, std::string_view range) {
  std::string msg(where.function);
  msg += "() argument '";
  msg += where.parameter;
  msg += "' is out of range (";
  msg += range;
  msg += ")";
  raise(PyExc_OverflowError, msg);
}

}  // namespace qz_py
