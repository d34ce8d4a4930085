// Cost of one Python-level hibe.open(mpk, sk, blob) call with the same mpk
// and key bytes every time (a depth-3 authority, a key for "a/b", a 200-byte
// body), called from C++ through the interpreter, reported as a multiple of
// one pairing measured in the same run.
//
//   hibe_open_bench [google benchmark flags]
#include <benchmark/benchmark.h>

#include <cstdio>

#include "py_check.hpp"
#include "qz_bls12_381/bls12_381.hpp"
#include "qz_hibe_py/module.hpp"
#include "qz_py/ref.hpp"
#include "ratio_reporter.hpp"

namespace {

using qz_bench::check;
using qz_py::Ref;

void BM_Pairing(benchmark::State& state) {
  using namespace qz_bls12_381;
  const G1 p = G1::generator().mul(Scalar::random());
  const G2 q = G2::random();
  for (auto _ : state) benchmark::DoNotOptimize(pairing(p, q));
}

void BM_PyHibeOpen(benchmark::State& state) {
  Ref module = qz_hibe_py::build_module();
  Ref setup = check(PyObject_GetAttrString(module.get(), "setup"));
  Ref keygen = check(PyObject_GetAttrString(module.get(), "keygen"));
  Ref seal = check(PyObject_GetAttrString(module.get(), "seal"));
  Ref open = check(PyObject_GetAttrString(module.get(), "open"));
  Ref authority = check(PyObject_CallFunction(setup.get(), "i", 3));
  PyObject* mpk = PyTuple_GetItem(authority.get(), 0);
  PyObject* msk = PyTuple_GetItem(authority.get(), 1);
  Ref sk = check(PyObject_CallFunction(keygen.get(), "OOs", mpk, msk, "a/b"));
  Ref body = check(PyBytes_FromStringAndSize(nullptr, 200));
  Ref blob = check(PyObject_CallFunction(seal.get(), "OsO", mpk, "a/b", body.get()));
  Ref args = check(PyTuple_Pack(3, mpk, sk.get(), blob.get()));
  for (auto _ : state) {
    Ref result = check(PyObject_Call(open.get(), args.get(), nullptr));
    benchmark::DoNotOptimize(result.get());
  }
}

BENCHMARK(BM_Pairing);
BENCHMARK(BM_PyHibeOpen);

}  // namespace

int main(int argc, char** argv) {
  Py_InitializeEx(0);
  benchmark::Initialize(&argc, argv);
  qz_bench::RealTimeReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const auto pairing = reporter.times.find("BM_Pairing");
  const auto open = reporter.times.find("BM_PyHibeOpen");
  if (pairing != reporter.times.end() && open != reporter.times.end() && pairing->second > 0) {
    std::printf("\nper hibe.open call, in pairings (goal <= 1.8): %.2f\n", open->second / pairing->second);
  }
  benchmark::Shutdown();
  Py_FinalizeEx();
  return 0;
}
