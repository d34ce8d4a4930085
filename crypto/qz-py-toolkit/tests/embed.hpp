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

// Makes `module` importable under `name` (sys.modules).
void install_module(const char* name, const qz_py::Ref& module);

}  // namespace qz_py_test

// Passes when the snippet runs to its end without an exception.
#define EXPECT_PY(code) EXPECT_EQ(::qz_py_test::run(code), "")
