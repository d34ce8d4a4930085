#pragma once
// The `hibe` submodule of qz._native.
#include <string>

#include "qz_bbg/error.hpp"
#include "qz_py/ref.hpp"

namespace qz_hibe_py {

// The exception class raised when a wrapped content key or a sealed body
// fails authentication ("_core.HibeCryptoError", base Exception, no
// docstring), created once per process on first use. Borrowed.
PyObject* hibe_crypto_error();

// A Python exception to raise: its class (borrowed, lives for the process)
// and its one str argument.
struct PyError {
  PyObject* type;
  std::string message;
};

// A failed unwrap becomes HibeCryptoError, every other kind ValueError; the
// message is the scheme's text alone.
PyError err_to_py(const qz_bbg::BbgError& error);

// Registers the members of `hibe` into `module`, in their fixed order:
// setup, keygen, delegate, key_id_path, kem_wrap, kem_unwrap, seal, open,
// mpk_fingerprint, mpk_max_depth, HibeCryptoError (each also appended to
// `__all__`). Throws qz_py::ErrorAlreadySet when the interpreter refuses a
// step.
void populate(PyObject* module);

// A new plain module named "hibe", filled by `populate`. The caller
// registers it into its parent and publishes it in sys.modules.
qz_py::Ref build_module();

}  // namespace qz_hibe_py
