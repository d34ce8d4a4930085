// HIBE timings, each also reported as "x_pairing": its time divided by the
// time of one BLS12-381 pairing measured in the same process before the
// benchmarks run. Identities are two levels deep under max_depth 3; bodies
// are 200 bytes.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "qz_bbg/bbg.hpp"
#include "qz_core/cipher/hibe.hpp"

namespace {

using namespace qz_bbg;

// Seconds per pairing: the median of several timed batches.
double pairing_seconds() {
  static const double value = [] {
    const G1 p = G1::generator().mul(Scalar::random());
    const G2 q = G2::random();
    for (int i = 0; i < 10; ++i) benchmark::DoNotOptimize(qz_bls12_381::pairing(p, q));
    std::vector<double> runs;
    for (int r = 0; r < 9; ++r) {
      const int n = 40;
      const auto t0 = std::chrono::steady_clock::now();
      for (int i = 0; i < n; ++i) benchmark::DoNotOptimize(qz_bls12_381::pairing(p, q));
      runs.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() / n);
    }
    std::sort(runs.begin(), runs.end());
    return runs[runs.size() / 2];
  }();
  return value;
}

void report_ratio(benchmark::State& state) {
  state.counters["x_pairing"] = benchmark::Counter(pairing_seconds() * static_cast<double>(state.iterations()),
                                                   benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

struct Fixture {
  SetupOutput out = setup(3).value();
  PublicParams params = PublicParams::from_bytes(out.params).value();
  MasterKey msk = MasterKey::from_bytes(out.master_key.span()).value();
  Identity id = Identity::try_from_str_path("org/alice").value();
  Bytes body = Bytes(200, 0x61);
  Bytes aad = Bytes{'m', 'a', 'r', 'k'};

  static const Fixture& get() {
    static const Fixture f;
    return f;
  }
};

void BM_Pairing(benchmark::State& state) {
  const G1 p = G1::generator().mul(Scalar::random());
  const G2 q = G2::random();
  for (auto _ : state) benchmark::DoNotOptimize(qz_bls12_381::pairing(p, q));
  report_ratio(state);
}

// A one-shot seal: the identity base is computed on every call.
void BM_Seal(benchmark::State& state) {
  const Fixture& f = Fixture::get();
  for (auto _ : state) benchmark::DoNotOptimize(seal::seal_with_aad(f.params, f.id, f.body, f.aad));
  report_ratio(state);
}

// The seal a group cipher makes: the identity base computed once.
void BM_SealPrepared(benchmark::State& state) {
  const Fixture& f = Fixture::get();
  const PreparedIdentity prepared = f.params.prepare(f.id);
  for (auto _ : state) benchmark::DoNotOptimize(seal::seal_with_aad(f.params, prepared, f.body, f.aad));
  report_ratio(state);
}

void BM_Open(benchmark::State& state) {
  const Fixture& f = Fixture::get();
  const PrivateKey key = keygen(f.params, f.msk, f.id).value();
  const Bytes blob = seal::seal_with_aad(f.params, f.id, f.body, f.aad).value();
  for (auto _ : state) benchmark::DoNotOptimize(seal::open_with_aad(key, blob, f.aad));
  report_ratio(state);
}

void BM_CipherEncrypt(benchmark::State& state) {
  const Fixture& f = Fixture::get();
  const auto c = qz_core::cipher::HibeCipher::create(f.out.params, "org/alice", std::nullopt, std::nullopt, {}, {})
                     .value();
  for (auto _ : state) benchmark::DoNotOptimize(c.encrypt_with_aad(f.body, f.aad));
  report_ratio(state);
}

// Own key for org/alice, one earlier path org/alice-old with its key; the
// blob is sealed to the own path (arg 0) or to the earlier path (arg 1).
void BM_CipherDecryptHistory1(benchmark::State& state) {
  const Fixture& f = Fixture::get();
  const auto sk = keygen(f.params, f.msk, f.id).value().to_bytes();
  const Identity old = Identity::try_from_str_path("org/alice-old").value();
  const auto old_sk = keygen(f.params, f.msk, old).value().to_bytes();
  const auto c = qz_core::cipher::HibeCipher::create(f.out.params, "org/alice", sk, std::nullopt, {"org/alice-old"},
                                                     {old_sk})
                     .value();
  const Bytes blob = seal::seal_with_aad(f.params, state.range(0) == 0 ? f.id : old, f.body, f.aad).value();
  if (!c.decrypt_with_aad(blob, f.aad)) state.SkipWithError("decrypt failed");
  for (auto _ : state) benchmark::DoNotOptimize(c.decrypt_with_aad(blob, f.aad));
  report_ratio(state);
}

BENCHMARK(BM_Pairing);
BENCHMARK(BM_Seal);
BENCHMARK(BM_SealPrepared);
BENCHMARK(BM_Open);
BENCHMARK(BM_CipherEncrypt);
BENCHMARK(BM_CipherDecryptHistory1)->Arg(0)->Arg(1);

}  // namespace

BENCHMARK_MAIN();
