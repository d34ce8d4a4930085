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

#include "qz_core/log_level.hpp"
#include "qz_core/perf.hpp"
#include "qz_core/runtime.hpp"
#include "qz_core/signing.hpp"
#include "qz_ryx/publisher.hpp"

namespace {

using qz_core::Json;

void put_file(const std::string& path, std::span<const std::uint8_t> bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0 || ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) std::abort();
  ::close(fd);
}

// A ceremony directory with one ryx group "default" and the fields f1..f5
// routed to it.
class BenchCeremony {
 public:
  explicit BenchCeremony(bool sign) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "qz-emit-bench-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    dir_ = tmpl;
    std::filesystem::create_directories(dir_ + "/keys");
    std::array<std::uint8_t, 32> seed{};
    seed[0] = 9;
    put_file(dir_ + "/keys/local.private", seed);
    std::array<std::uint8_t, 32> master{};
    master.fill(0x42);
    put_file(dir_ + "/keys/index_master.key", master);
    auto state = qz_ryx::PublisherState::create();
    auto kit = state.mint();
    put_file(dir_ + "/keys/default.ryx.state", state.to_bytes().span());
    put_file(dir_ + "/keys/default.ryx.mykit", (*kit).to_bytes()->span());
    const std::string did = qz_core::DeviceKey::from_private_bytes(seed)->did();
    std::ofstream(dir_ + "/qz.yaml") << "ceremony:\n  id: bench\n  cipher: ryx\n  sign: " << (sign ? "true" : "false")
                                     << "\nkeystore:\n  path: ./keys\ndevice:\n  device_identity: " << did
                                     << "\npublic_fields: [run_id]\ngroups:\n  default:\n    cipher: ryx\n"
                                     << "    fields: [f1, f2, f3, f4, f5]\n";
    auto rt = qz_core::Runtime::init_with_options(dir_ + "/qz.yaml");
    if (!rt) {
      std::fprintf(stderr, "init failed: %s\n", rt.error().message().c_str());
      std::abort();
    }
    runtime_ = std::move(*rt);
  }
  ~BenchCeremony() {
    runtime_.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  qz_core::Runtime& runtime() { return *runtime_; }

 private:
  std::string dir_;
  std::shared_ptr<qz_core::Runtime> runtime_;
};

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
  BenchCeremony c(sign);
  const Json fields = five_fields();
  for (auto _ : state) {
    auto r = c.runtime().emit("info", "order.created", fields);
    if (!r) state.SkipWithError(r.error().message().c_str());
  }
}

void BM_EmitSignedChained(benchmark::State& state) { run_emit(state, true); }
void BM_EmitUnsignedChained(benchmark::State& state) { run_emit(state, false); }

void BM_Ed25519Sign(benchmark::State& state) {
  std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> pk{};
  std::array<unsigned char, crypto_sign_SECRETKEYBYTES> sk{};
  crypto_sign_keypair(pk.data(), sk.data());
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

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& r : runs) {
      if (r.run_type == Run::RT_Iteration && !r.error_occurred) times[r.benchmark_name()] = r.GetAdjustedRealTime();
    }
  }
  std::map<std::string, double> times;
};

}  // namespace

int main(int argc, char** argv) {
  if (sodium_init() < 0) return 1;
  ::setenv("QZ_NO_STDOUT", "1", 1);
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const auto sig = reporter.times.find("BM_Ed25519Sign");
  if (sig != reporter.times.end() && sig->second > 0) {
    std::printf("\nper emit, in Ed25519 signatures (goals: signed <= 1.6, unsigned chained <= 0.6):\n");
    for (const auto& [name, t] : reporter.times) std::printf("  %-26s %6.2f\n", name.c_str(), t / sig->second);
  }
  // With QZ_PERF_TRACE set, the per-stage averages of the emit path.
  if (qz_core::perf::ENABLED.load()) {
    std::printf("\nper-stage averages (QZ_PERF_TRACE):\n");
    for (const auto& s : qz_core::perf::snapshot()) {
      if (s.count > 0) std::printf("  %-40.*s %9.0f ns\n", static_cast<int>(s.stage.size()), s.stage.data(),
                                   static_cast<double>(s.total_ns) / static_cast<double>(s.count));
    }
  }
  return 0;
}
