// Cost of reading a log of 10,000 signed, chained lines with one ryx group
// (five string fields) back: the verified read, flattened as the binding's
// read_with_verify flattens it, per line as a multiple of one Ed25519
// verification; the plain read, flattened as the binding's read does it,
// per line as a multiple of one AES-256-GCM open of 200 bytes. Both baselines use the library the reader
// uses (OpenSSL) and are measured in the same run.
//
//   read_bench [google benchmark flags, e.g. --benchmark_repetitions=5]
//
// The ratios use the fastest repetition of each benchmark.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <openssl/evp.h>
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
#include "qz_base/crypto.hpp"
#include "qz_base/ossl.hpp"
#include "qz_core/runtime.hpp"
#include "qz_core/runtime/read.hpp"
#include "qz_core/signing.hpp"
#include "qz_ryx/publisher.hpp"

namespace {

using qz_core::Json;

constexpr int kLines = 10000;

// A ceremony with one ryx group "default" (fields f1..f5) whose main log
// holds kLines signed, chained lines.
class BenchLog {
 public:
  BenchLog() : ceremony_("qz-read-bench", "") {
    const char* types[] = {"order.created", "order.paid", "order.shipped"};
    for (int i = 0; i < kLines; ++i) {
      Json f = Json::object();
      f["f1"] = "alice@example.com";
      f["f2"] = "order-" + std::to_string(100000 + i);
      f["f3"] = "EUR";
      f["f4"] = "shipped";
      f["f5"] = "Berlin";
      if (!ceremony_.runtime().emit("info", types[i % 3], std::move(f))) std::abort();
    }
  }
  static BenchLog& get() {
    static BenchLog log;
    return log;
  }
  const qz_core::Runtime& runtime() const { return ceremony_.runtime(); }

 private:
  qz_bench::BenchCeremony ceremony_;
};

// Both reads as the binding runs them: each entry flattened (its values
// taken) as soon as the reader hands it over.
void BM_ReadWithVerify(benchmark::State& state) {
  const auto ctx = qz_core::read::context_of(BenchLog::get().runtime());
  for (auto _ : state) {
    int n = 0;
    bool valid = true;
    auto st = qz_core::read::read_raw_with_validity_each(
        ctx, [&](qz_core::ReadEntry&& entry, const qz_core::ValidFlags& flags) {
          ++n;
          valid = valid && flags.all();
          benchmark::DoNotOptimize(qz_core::read::flatten_raw_entry(std::move(entry)));
        });
    if (!st || n != kLines || !valid) {
      state.SkipWithError("verified read failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * kLines);
}

void BM_PlainRead(benchmark::State& state) {
  const auto ctx = qz_core::read::context_of(BenchLog::get().runtime());
  for (auto _ : state) {
    int n = 0;
    bool opened = true;
    auto st = qz_core::read::read_raw_each(ctx, [&](qz_core::ReadEntry&& entry) {
      ++n;
      opened = opened && !entry.plaintext.empty();
      benchmark::DoNotOptimize(qz_core::read::flatten_raw_entry(std::move(entry)));
    });
    if (!st || n != kLines || !opened) {
      state.SkipWithError("plain read failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * kLines);
}

// One Ed25519 verification of a row-hash text with a loaded public key.
void BM_Ed25519Verify(benchmark::State& state) {
  std::array<std::uint8_t, 32> seed{};
  seed[0] = 9;
  const auto key = qz_core::DeviceKey::from_private_bytes(seed).value();
  const std::string msg = "sha256:203887bdd63e9a788a9dbaadaa8b6dca45a16ae9212141ff6478df7eb5b56d87";
  const auto sig = key.sign(std::span(reinterpret_cast<const std::uint8_t*>(msg.data()), msg.size()));
  qz_base::EvpPkey pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.public_key().data(), key.public_key().size()));
  qz_base::EvpMdCtx ctx(EVP_MD_CTX_new());
  for (auto _ : state) {
    EVP_MD_CTX_reset(ctx.get());
    EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get());
    const int rc = EVP_DigestVerify(ctx.get(), sig.data(), sig.size(),
                                    reinterpret_cast<const unsigned char*>(msg.data()), msg.size());
    if (rc != 1) state.SkipWithError("verify failed");
  }
}

// One AES-256-GCM open of a 200-byte plaintext.
void BM_AesGcmOpen200(benchmark::State& state) {
  std::array<std::uint8_t, 32> key{};
  key.fill(3);
  const std::array<std::uint8_t, 12> nonce{};
  const std::vector<std::uint8_t> plain(200, 0x61);
  const auto sealed = qz_base::aes256_gcm_seal(key, nonce, {}, plain).value();
  for (auto _ : state) {
    auto opened = qz_base::aes256_gcm_open(key, nonce, {}, sealed);
    if (!opened) state.SkipWithError("open failed");
    benchmark::DoNotOptimize(opened);
  }
}

BENCHMARK(BM_Ed25519Verify);
BENCHMARK(BM_AesGcmOpen200);
BENCHMARK(BM_ReadWithVerify)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainRead)->Unit(benchmark::kMillisecond);

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& r : runs) {
      if (r.run_type == Run::RT_Iteration && !r.error_occurred) {
        // Seconds per iteration; of several repetitions the fastest, the
        // one least disturbed by other load on the machine.
        const double t = r.real_accumulated_time / static_cast<double>(r.iterations);
        const std::string name = r.run_name.function_name;
        const auto it = times.find(name);
        if (it == times.end() || t < it->second) times[name] = t;
      }
    }
  }
  std::map<std::string, double> times;
};

}  // namespace

int main(int argc, char** argv) {
  ::setenv("QZ_NO_STDOUT", "1", 1);
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const auto& t = reporter.times;
  const auto ratio = [&](const char* what, const char* base, double goal) {
    const auto a = t.find(what);
    const auto b = t.find(base);
    if (a == t.end() || b == t.end() || b->second <= 0) return;
    std::printf("  %-18s per line = %5.2f x %-16s (goal <= %.2f)\n", what, a->second / kLines / b->second, base, goal);
  };
  std::printf("\n");
  ratio("BM_ReadWithVerify", "BM_Ed25519Verify", 0.75);
  ratio("BM_PlainRead", "BM_AesGcmOpen200", 8.0);
  return 0;
}
