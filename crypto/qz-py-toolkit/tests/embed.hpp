#pragma once
// Test support: the tests run inside an embedded interpreter (started once
// per process by embed_main.cpp) and check behaviour through Python
// snippets, so that what is checked is what a Python caller sees.
#include <gtest/gtest.h>

#include <string>

#include "qz_py/ref.hpp"

namespace qz_py_test {

// Runs `code` in a fresh namespace (builtins only). Returns "" on success,
// else the formatted traceback of the exception it raised.
std::string run(const std::string& code);

// A snippet tail that calls the snippet's own `work(i)` `warmup` times, then
// `rounds` times more, and fails when the interpreter's allocated-block count
// grew by 100 or more over those rounds: a reference leaked on some path.
inline std::string leak_check(int warmup, int rounds) {
  return "\nimport gc as _gc, sys as _sys\n"
         "def _blocks():\n"
         "    _gc.collect()\n"
         "    return _sys.getallocatedblocks()\n"
         "for _i in range(" + std::to_string(warmup) + "):\n"
         "    work(_i)\n"
         "_before = _blocks()\n"
         "for _i in range(" + std::to_string(rounds) + "):\n"
         "    work(_i)\n"
         "_grown = _blocks() - _before\n"
         "assert _grown < 100, _grown\n";
}

// Makes `module` importable under `name` (sys.modules).
void install_module(const char* name, const qz_py::Ref& module);

}  // namespace qz_py_test

// Passes when the snippet runs to its end without an exception.
#define EXPECT_PY(code) EXPECT_EQ(::qz_py_test::run(code), "")
