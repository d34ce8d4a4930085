// Sealing a 1 MiB package body to three recipients and opening it again,
// reported as a multiple of one AES-256-GCM seal of 1 MiB measured in the
// same run (goal <= 12).
//
//   package_bench [google benchmark flags]
#include <benchmark/benchmark.h>

#include <array>
#include <cstdio>

#include "qz_base/crypto.hpp"
#include "qz_core/body_encryption.hpp"
#include "qz_core/recipient_seal.hpp"
#include "qz_core/signing.hpp"
#include "ratio_reporter.hpp"

namespace {

// 1 << 20 is 1,048,576 bytes, the 1 MiB body that every benchmark here seals or hashes.
constexpr std::size_t kBodyLen = 1 << 20;

// Gives a fixed device key from a seed of 32 copies of `fill`, so fills 0xA, 0xB and 0xC give the
// same three distinct keys in every run.
qz_core::DeviceKey key_of(std::uint8_t fill) {
  std::array<std::uint8_t, 32> seed{};
  seed.fill(fill);
  return *qz_core::DeviceKey::from_private_bytes(seed);
}

// This is the reference: main divides every other time by this benchmark's time.
void BM_GcmSeal1MiB(benchmark::State& state) {
  const qz_base::SecretArray<32> key = qz_base::SecretArray<32>::random();
  const std::array<std::uint8_t, 12> nonce{};
  const std::vector<std::uint8_t> plain(kBodyLen, 0x5a);
  for (auto _ : state) benchmark::DoNotOptimize(qz_base::aes256_gcm_seal(key.span(), nonce, {}, plain));
}

void BM_SealTo3AndOpen1MiB(benchmark::State& state) {
  const qz_core::DeviceKey a = key_of(0xA), b = key_of(0xB), c = key_of(0xC);
  // There are three recipients, named by their did texts; only b, the second, opens the package
  // later.
  const std::vector<std::string> recipients = {a.did(), b.did(), c.did()};
  qz_core::qzpkg::Manifest base;
  base.kind = qz_core::qzpkg::ManifestKind::AdminLogSnapshot;
  base.publisher_identity = a.did();
  base.ceremony_id = std::string("c");
  base.as_of = std::string("2026-03-04T05:06:07.890+00:00");
  const qz_core::qzpkg::BodyMembers original = {{"body/admin.ndjson", qz_core::Bytes(kBodyLen, 0x5a)}};
  for (auto _ : state) {
    // Each iteration starts from fresh copies of base and original, taken while the timer is
    // paused, so copying the 1 MiB body does not count toward the seal.
    state.PauseTiming();
    qz_core::qzpkg::Manifest m = base;
    qz_core::qzpkg::BodyMembers body = original;
    state.ResumeTiming();
    if (!qz_core::body_encryption::encrypt_export_body(m, body, std::nullopt, recipients)) {
      state.SkipWithError("seal failed");
      return;
    }
    auto opened = qz_core::recipient_seal::maybe_unseal_recipient_body(m, body, b.did(), b.seed());
    // Both the outer result and the optional inside it must hold a value; either one empty ends
    // the run with an error.
    if (!opened || !opened->has_value()) {
      state.SkipWithError("open failed");
      return;
    }
    benchmark::DoNotOptimize(opened);
  }
}

// The stages, for where the time goes.
void BM_Sha256_1MiB(benchmark::State& state) {
  const std::vector<std::uint8_t> plain(kBodyLen, 0x5a);
  for (auto _ : state) benchmark::DoNotOptimize(qz_base::sha256(plain));
}

void BM_SealOnly1MiB(benchmark::State& state) {
  const qz_core::DeviceKey a = key_of(0xA);
  qz_core::qzpkg::Manifest base;
  base.publisher_identity = a.did();
  const qz_core::qzpkg::BodyMembers original = {{"body/admin.ndjson", qz_core::Bytes(kBodyLen, 0x5a)}};
  // With a body key given and no recipients, this stage measures body encryption alone, without
  // any per-recipient sealing.
  const std::optional<qz_base::SecretArray<32>> key = qz_base::SecretArray<32>::random();
  for (auto _ : state) {
    state.PauseTiming();
    qz_core::qzpkg::Manifest m = base;
    qz_core::qzpkg::BodyMembers body = original;
    state.ResumeTiming();
    benchmark::DoNotOptimize(qz_core::body_encryption::encrypt_export_body(m, body, key, {}));
  }
}

BENCHMARK(BM_Sha256_1MiB)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SealOnly1MiB)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_GcmSeal1MiB)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SealTo3AndOpen1MiB)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  qz_bench::RealTimeReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const auto seal = reporter.times.find("BM_GcmSeal1MiB");
  const auto pkg = reporter.times.find("BM_SealTo3AndOpen1MiB");
  // Ratios print only when the reference and the package run both reported a time and the
  // reference is positive; a filtered or failed run prints just the console table.
  if (seal != reporter.times.end() && pkg != reporter.times.end() && seal->second > 0) {
    // Each time is printed as a multiple of the GCM seal: 2400 us against a 300 us seal prints
    // 8.00, and the reference itself prints 1.00.
    for (const auto& [name, t] : reporter.times) std::printf("  %-24s %8.2f\n", name.c_str(), t / seal->second);
    // This is the headline ratio: sealing to three recipients plus one open, against a single 1
    // MiB seal.
    std::printf("\nSeal to 3 recipients and open, 1 MiB body: %.2f AES-256-GCM seals of 1 MiB (goal <= 12)\n",
                pkg->second / seal->second);
  }
  benchmark::Shutdown();
  return 0;
}
