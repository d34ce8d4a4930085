/*
 * Hosts the GoogleTest run in one embedded interpreter and gives the tests their helpers. run
 * executes a snippet with builtins.exec in a fresh globals dict and returns either "" or the
 * formatted traceback of the exception left pending. install_module puts a module into
 * sys.modules.
 */
#include <gtest/gtest.h>

#include "embed.hpp"

namespace qz_py_test {
namespace {

std::string describe_pending_error() {
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* tb = nullptr;
  // The pending exception is taken out and normalised so traceback.format_exception receives an
  // exception instance; a missing value or traceback is passed as None.
  PyErr_Fetch(&type, &value, &tb);
  PyErr_NormalizeException(&type, &value, &tb);
  qz_py::Ref t = qz_py::Ref::steal(type), v = qz_py::Ref::steal(value), b = qz_py::Ref::steal(tb);
  qz_py::Ref traceback = qz_py::Ref::steal(PyImport_ImportModule("traceback"));
  if (traceback) {
    qz_py::Ref lines = qz_py::Ref::steal(PyObject_CallMethod(traceback.get(), "format_exception", "OOO", t.get(),
                                                             v ? v.get() : Py_None, b ? b.get() : Py_None));
    qz_py::Ref empty = qz_py::Ref::steal(PyUnicode_FromString(""));
    if (lines && empty) {
      qz_py::Ref joined = qz_py::Ref::steal(PyUnicode_Join(empty.get(), lines.get()));
      if (joined) {
        if (const char* text = PyUnicode_AsUTF8AndSize(joined.get(), nullptr)) return text;
      }
    }
  }
  // Any failure while formatting is cleared and replaced by a fixed text, so a failed run never
  // returns "".
  PyErr_Clear();
  return "<an exception that could not be formatted>";
}

}  // namespace

std::string run(const std::string& code) {
  qz_py::Ref globals = qz_py::Ref::steal(PyDict_New());
  qz_py::Ref builtins = qz_py::Ref::steal(PyImport_ImportModule("builtins"));
  if (!globals || !builtins || PyDict_SetItemString(globals.get(), "__builtins__", builtins.get()) != 0)
    return describe_pending_error();
  qz_py::Ref result = qz_py::Ref::steal(
      PyObject_CallMethod(builtins.get(), "exec", "sO", code.c_str(), globals.get()));
  if (!result) return describe_pending_error();
  return "";
}

void install_module(const char* name, const qz_py::Ref& module) {
  PyObject* modules = PySys_GetObject("modules");  // borrowed
  ASSERT_NE(modules, nullptr);
  ASSERT_EQ(PyDict_SetItemString(modules, name, module.get()), 0);
}

}  // namespace qz_py_test

// The interpreter lives from the first test to the last; listing the tests
// (test discovery at build time) does not start it.
class Interpreter : public ::testing::Environment {
 public:
  // Py_InitializeEx(0) leaves signal handling to the process; finalisation must report 0 for the
  // run to pass.
  void SetUp() override { Py_InitializeEx(0); }
  void TearDown() override { EXPECT_EQ(Py_FinalizeEx(), 0); }
};

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::AddGlobalTestEnvironment(new Interpreter);
  return RUN_ALL_TESTS();
}
