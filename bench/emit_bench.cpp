// Cost of one Runtime::emit (one ryx group, five string fields, no
// handlers), signed and chained, and chained without a signature; each
// reported as a multiple of one libsodium Ed25519 signature measured in the
// same run.
//
//   emit_bench [google benchmark flags]
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sodium.h>
#include <stdlib.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>

#include "bench_ceremony.hpp"
#include "ratio_reporter.hpp"
#include "qz_core/log_level.hpp"
#include "qz_core/perf.hpp"
#include "qz_core/runtime.hpp"
#include "qz_core/signing.hpp"
#include "qz_ryx/publisher.hpp"

namespace {

using qz_core::Json;

// The keys f1..f5 match the fields that the ceremony config routes to the group default.
Json five_fields() {
  Json f = Json::object();
  f["f1"] = "alice@example.com";
  f["f2"] = "order-123456";
  f["f3"] = "EUR";
  f["f4"] = "shipped";
  f["f5"] = "Berlin";
  return f;
}

void run_emit(benchmark::State& state, bool sign) {
  // The ceremony is built once per benchmark run, outside the timed loop. The extra config line
  // selects whether emits are signed.
  qz_bench::BenchCeremony c("qz-emit-bench", sign ? "  sign: true\n" : "  sign: false\n");
  const Json fields = five_fields();
  for (auto _ : state) {
    auto r = c.runtime().emit("info", "order.created", fields);
    // A failed emit marks the benchmark as failed with the runtime's message instead of producing
    // a misleading time.
    if (!r) state.SkipWithError(r.error().message().c_str());
  }
}

void BM_EmitSignedChained(benchmark::State& state) { run_emit(state, true); }
void BM_EmitUnsignedChained(benchmark::State& state) { run_emit(state, false); }

void BM_Ed25519Sign(benchmark::State& state) {
  std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> pk{};
  std::array<unsigned char, crypto_sign_SECRETKEYBYTES> sk{};
  crypto_sign_keypair(pk.data(), sk.data());
  // A message shaped like a row hash, so the reference signature signs input of the kind an emit
  // produces.
  const std::string msg = "sha256:203887bdd63e9a788a9dbaadaa8b6dca45a16ae9212141ff6478df7eb5b56d87";
  std::array<unsigned char, crypto_sign_BYTES> sig{};
  for (auto _ : state) {
    crypto_sign_detached(sig.data(), nullptr, reinterpret_cast<const unsigned char*>(msg.data()), msg.size(),
                         sk.data());
    benchmark::DoNotOptimize(sig);
  }
}

BENCHMARK(BM_Ed25519Sign);
BENCHMARK(BM_EmitSignedChained);
BENCHMARK(BM_EmitUnsignedChained);

}  // namespace

int main(int argc, char** argv) {
  if (sodium_init() < 0) return 1;
  ::setenv("QZ_NO_STDOUT", "1", 1);
  benchmark::Initialize(&argc, argv);
  qz_bench::RealTimeReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const auto sig = reporter.times.find("BM_Ed25519Sign");
  // Ratios are printed only when the reference time exists and is positive, which avoids dividing
  // by zero.
  if (sig != reporter.times.end() && sig->second > 0) {
    std::printf("\nper emit, in Ed25519 signatures (goals: signed <= 1.4, unsigned chained <= 0.45):\n");
    // Every recorded benchmark is listed, including BM_Ed25519Sign itself, which reads 1.00.
    for (const auto& [name, t] : reporter.times) std::printf("  %-26s %6.2f\n", name.c_str(), t / sig->second);
  }
  // With QZ_PERF_TRACE set, the per-stage averages of the emit path.
  if (qz_core::perf::ENABLED.load()) {
    std::printf("\nper-stage averages (QZ_PERF_TRACE):\n");
    for (const auto& s : qz_core::perf::snapshot()) {
      // The stage name is printed with an explicit length because it is given as data plus size,
      // not as a NUL-terminated string. Stages with no samples are skipped, so the average
      // total_ns / count never divides by zero.
      if (s.count > 0) std::printf("  %-40.*s %9.0f ns\n", static_cast<int>(s.stage.size()), s.stage.data(),
                                   static_cast<double>(s.total_ns) / static_cast<double>(s.count));
    }
  }
  return 0;
}
