// ryx encryption and decryption cost, each reported as a multiple of one
// AES-256-GCM seal of 200 bytes measured in the same run.
//
//   ryx_bench [google benchmark flags]
#include <benchmark/benchmark.h>

#include <array>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "qz_base/crypto.hpp"
#include "qz_ryx/ryx.hpp"

namespace {

using qz_ryx::PublisherState;

constexpr std::size_t kPlaintextLen = 200;
const std::vector<std::uint8_t> kPlaintext(kPlaintextLen, 0x5a);

PublisherState state_revoking(const std::vector<std::uint64_t>& revoked) {
  const std::array<std::uint8_t, 32> seed{};
  PublisherState st = PublisherState::create(std::span<const std::uint8_t, 32>(seed));
  for (auto l : revoked) (void)st.revoke_by_leaf(l);
  return st;
}

// Revoked sets whose covers have 0, 1, 16 and 128 entries.
std::vector<std::uint64_t> revoked_for_cover(int entries) {
  std::vector<std::uint64_t> r;
  switch (entries) {
    case 0:
      for (std::uint64_t l = 0; l < 256; ++l) r.push_back(l);
      break;
    case 1:
      break;  // nothing revoked: the single full-tree entry
    case 16:
      r = {0, 8, 255};
      break;
    case 128:
      for (std::uint64_t l = 0; l < 256; l += 2) r.push_back(l);
      break;
  }
  return r;
}

void BM_GcmSeal200(benchmark::State& state) {
  const qz_base::SecretArray<32> key = qz_base::SecretArray<32>::random();
  const std::array<std::uint8_t, 12> nonce{};
  for (auto _ : state) benchmark::DoNotOptimize(qz_base::aes256_gcm_seal(key.span(), nonce, {}, kPlaintext));
}

void BM_Encrypt200(benchmark::State& state) {
  const int entries = static_cast<int>(state.range(0));
  const PublisherState st = state_revoking(revoked_for_cover(entries));
  if (static_cast<int>(st.encrypt_with_aad(kPlaintext, {}).value().entries.size()) != entries) {
    state.SkipWithError("unexpected cover size");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(st.encrypt_with_aad(kPlaintext, {}));
}

// Decryption through the last of eight subset entries (leaf 1 with leaf 0
// revoked), and through the full-tree entry.
void BM_Decrypt200(benchmark::State& state) {
  const bool subset = state.range(0) == 1;
  PublisherState st = state_revoking({});
  (void)st.mint();
  const qz_ryx::ReaderKit kit = st.mint().value();
  if (subset) (void)st.revoke_by_leaf(0);
  const qz_ryx::Ciphertext ct = st.encrypt_with_aad(kPlaintext, {}).value();
  for (auto _ : state) benchmark::DoNotOptimize(kit.decrypt_with_aad(ct, {}));
}

// Prints the usual console table and remembers each benchmark's CPU time
// (steadier than wall time on a shared machine).
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      if (r.run_type == Run::RT_Iteration && !r.error_occurred) times[r.benchmark_name()] = r.GetAdjustedCPUTime();
    }
  }
  std::map<std::string, double> times;
};

}  // namespace

BENCHMARK(BM_GcmSeal200);
BENCHMARK(BM_Encrypt200)->Arg(0)->Arg(1)->Arg(16)->Arg(128);
BENCHMARK(BM_Decrypt200)->ArgName("subset")->Arg(0)->Arg(1);

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const auto seal = reporter.times.find("BM_GcmSeal200");
  if (seal != reporter.times.end() && seal->second > 0) {
    std::printf("\nCost in AES-256-GCM seals of 200 bytes (goals: encrypt/1 <= 4, decrypt through the full tree <= 6, through a subset <= 5):\n");
    for (const auto& [name, t] : reporter.times) std::printf("  %-28s %8.2f\n", name.c_str(), t / seal->second);
  }
  benchmark::Shutdown();
  return 0;
}
