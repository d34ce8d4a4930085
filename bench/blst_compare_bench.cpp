// Our BLS12-381 pairing and scalar multiplications next to blst's, in the
// same run: prints ours divided by blst's for each (CPU times, medians when
// repetitions are asked for). Built only when CMake is given -DQZ_BLST_SOURCE (see
// CMakeLists.txt); blst is never part of the product.
//
//   blst_compare_bench [--benchmark_repetitions=N]
#include <benchmark/benchmark.h>

#include <array>
#include <cstdio>
#include <random>

extern "C" {
#include "blst.h"
}

#include "qz_bls12_381/bls12_381.hpp"
#include "ratio_reporter.hpp"

namespace {

using namespace qz_bls12_381;

// A random scalar below 2^254 < r, little-endian, for blst.
std::array<byte, 32> blst_scalar_bytes() {
  static std::mt19937_64 rng(254);
  std::array<byte, 32> s{};
  for (auto& b : s) b = static_cast<byte>(rng());
  s[31] &= 0x3f;
  return s;
}

void BM_OursPairing(benchmark::State& state) {
  const G1 p = G1::generator().mul(Scalar::random());
  const G2 q = G2::random();
  for (auto _ : state) benchmark::DoNotOptimize(pairing(p, q));
}

void BM_BlstPairing(benchmark::State& state) {
  blst_p1 p;
  blst_p2 q;
  const auto a = blst_scalar_bytes(), b = blst_scalar_bytes();
  blst_p1_mult(&p, blst_p1_generator(), a.data(), 255);
  blst_p2_mult(&q, blst_p2_generator(), b.data(), 255);
  blst_p1_affine pa;
  blst_p2_affine qa;
  blst_p1_to_affine(&pa, &p);
  blst_p2_to_affine(&qa, &q);
  blst_fp12 f, e;
  for (auto _ : state) {
    blst_miller_loop(&f, &qa, &pa);
    blst_final_exp(&e, &f);
    benchmark::DoNotOptimize(e);
  }
}

void BM_OursG1Mul(benchmark::State& state) {
  const G1 p = G1::generator().mul(Scalar::random());
  const Scalar k = Scalar::random();
  for (auto _ : state) benchmark::DoNotOptimize(p.mul(k));
}

void BM_BlstG1Mul(benchmark::State& state) {
  blst_p1 p, r;
  const auto a = blst_scalar_bytes(), k = blst_scalar_bytes();
  blst_p1_mult(&p, blst_p1_generator(), a.data(), 255);
  for (auto _ : state) {
    blst_p1_mult(&r, &p, k.data(), 255);
    benchmark::DoNotOptimize(r);
  }
}

void BM_OursG2Mul(benchmark::State& state) {
  const G2 q = G2::random();
  const Scalar k = Scalar::random();
  for (auto _ : state) benchmark::DoNotOptimize(q.mul(k));
}

void BM_BlstG2Mul(benchmark::State& state) {
  blst_p2 q, r;
  const auto a = blst_scalar_bytes(), k = blst_scalar_bytes();
  blst_p2_mult(&q, blst_p2_generator(), a.data(), 255);
  for (auto _ : state) {
    blst_p2_mult(&r, &q, k.data(), 255);
    benchmark::DoNotOptimize(r);
  }
}

// Our variable-time products for public scalars, against the same blst
// product (blst offers no separate public-scalar form).
void BM_OursG1MulPublic(benchmark::State& state) {
  const G1 p = G1::generator().mul(Scalar::random());
  const Scalar k = Scalar::random();
  for (auto _ : state) benchmark::DoNotOptimize(p.mul_public(k));
}

void BM_OursG2MulPublic(benchmark::State& state) {
  const G2 q = G2::random();
  const Scalar k = Scalar::random();
  for (auto _ : state) benchmark::DoNotOptimize(q.mul_public(k));
}

}  // namespace

// Interleaved, so that a change in the machine's load hits both sides.
BENCHMARK(BM_OursPairing);
BENCHMARK(BM_BlstPairing);
BENCHMARK(BM_OursG1Mul);
BENCHMARK(BM_BlstG1Mul);
BENCHMARK(BM_OursG2Mul);
BENCHMARK(BM_BlstG2Mul);
BENCHMARK(BM_OursG1MulPublic);
BENCHMARK(BM_OursG2MulPublic);

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // CPU time: steadier than wall time on a shared machine.
  qz_bench::RealTimeReporter reporter(true);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("\nOurs divided by blst's, same run:\n");
  const struct {
    const char* what;
    const char* ours;
    const char* theirs;
    double goal;
  } rows[] = {{"pairing", "BM_OursPairing", "BM_BlstPairing", 1.15},
              {"G1 scalar multiplication", "BM_OursG1Mul", "BM_BlstG1Mul", 1.25},
              {"G2 scalar multiplication", "BM_OursG2Mul", "BM_BlstG2Mul", 1.25},
              {"G1 public-scalar product", "BM_OursG1MulPublic", "BM_BlstG1Mul", 0},
              {"G2 public-scalar product", "BM_OursG2MulPublic", "BM_BlstG2Mul", 0}};
  for (const auto& row : rows) {
    const auto a = reporter.times.find(row.ours), b = reporter.times.find(row.theirs);
    if (a == reporter.times.end() || b == reporter.times.end() || b->second <= 0) continue;
    if (row.goal > 0)
      std::printf("  %-26s %6.2fx  (goal <= %.2fx)\n", row.what, a->second / b->second, row.goal);
    else
      std::printf("  %-26s %6.2fx\n", row.what, a->second / b->second);
  }
  benchmark::Shutdown();
  return 0;
}
