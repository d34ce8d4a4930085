// BLS12-381 timings, each also reported as "x_ed25519": its time divided by
// the time of one Ed25519 signature of a 64-byte message through OpenSSL's
// EVP_DigestSign, measured in the same process before the benchmarks run.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <vector>

#include "qz_bls12_381/bls12_381.hpp"

namespace {

using namespace qz_bls12_381;

class Ed25519Signer {
 public:
  Ed25519Signer() {
    EVP_PKEY_CTX* kctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
    if (!kctx || EVP_PKEY_keygen_init(kctx) <= 0 || EVP_PKEY_keygen(kctx, &key_) <= 0)
      throw std::runtime_error("Ed25519 key generation failed");
    EVP_PKEY_CTX_free(kctx);
    ctx_ = EVP_MD_CTX_new();
  }
  ~Ed25519Signer() {
    EVP_MD_CTX_free(ctx_);
    EVP_PKEY_free(key_);
  }
  // The context is reinitialised on every call because EVP_DigestSign is a one-shot operation for
  // Ed25519. len goes in as the buffer size and comes back as the signature length.
  void sign() {
    std::size_t len = sizeof(sig_);
    if (EVP_DigestSignInit(ctx_, nullptr, nullptr, nullptr, key_) <= 0 ||
        EVP_DigestSign(ctx_, sig_, &len, msg_, sizeof(msg_)) <= 0)
      throw std::runtime_error("Ed25519 signing failed");
    benchmark::DoNotOptimize(sig_);
  }

 private:
  EVP_PKEY* key_ = nullptr;
  EVP_MD_CTX* ctx_ = nullptr;
  // Always the same 64 zero bytes, so every signature costs the same.
  unsigned char msg_[64] = {};
  unsigned char sig_[64];
};

// Seconds per signature: the median of several timed batches.
double ed25519_seconds() {
  // Static, so the batches run only on the first call and every benchmark divides by the same
  // value. After 200 warm-up signatures come 9 batches of 2000, and the median is runs[4] of the
  // sorted nine.
  static const double value = [] {
    Ed25519Signer s;
    for (int i = 0; i < 200; ++i) s.sign();
    std::vector<double> runs;
    for (int r = 0; r < 9; ++r) {
      const int n = 2000;
      const auto t0 = std::chrono::steady_clock::now();
      for (int i = 0; i < n; ++i) s.sign();
      runs.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() / n);
    }
    std::sort(runs.begin(), runs.end());
    return runs[runs.size() / 2];
  }();
  return value;
}

// elapsed / (iterations * t_ed25519), via an inverted rate counter.
void report_ratio(benchmark::State& state) {
  // A rate counter divides its value by elapsed time, and kInvert flips that. For example, 1000
  // iterations taking 30 ms with a 15 µs signature give 0.030 / (1000 × 0.000015) = 2.0.
  state.counters["x_ed25519"] = benchmark::Counter(
      ed25519_seconds() * static_cast<double>(state.iterations()),
      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// Reported through the same ratio, so this row reads close to 1.0 and shows how far the batch
// measurement and the benchmark loop agree.
void BM_Ed25519Sign(benchmark::State& state) {
  Ed25519Signer s;
  for (auto _ : state) s.sign();
  report_ratio(state);
}

void BM_Pairing(benchmark::State& state) {
  // Random points and scalars are fixed before the loop, so only the operation itself is timed.
  const G1 p = G1::generator().mul(Scalar::random());
  const G2 q = G2::random();
  for (auto _ : state) benchmark::DoNotOptimize(pairing(p, q));
  report_ratio(state);
}

void BM_MultiPairing2(benchmark::State& state) {
  // Two independent pairs, so the product shares the final exponentiation across two Miller loops.
  const std::pair<G1, G2> terms[2] = {{G1::generator().mul(Scalar::random()), G2::random()},
                                      {G1::generator().mul(Scalar::random()), G2::random()}};
  for (auto _ : state) benchmark::DoNotOptimize(multi_pairing(terms));
  report_ratio(state);
}

void BM_G1Mul(benchmark::State& state) {
  const G1 p = G1::generator().mul(Scalar::random());
  const Scalar k = Scalar::random();
  for (auto _ : state) benchmark::DoNotOptimize(p.mul(k));
  report_ratio(state);
}

void BM_G2Mul(benchmark::State& state) {
  const G2 q = G2::random();
  const Scalar k = Scalar::random();
  for (auto _ : state) benchmark::DoNotOptimize(q.mul(k));
  report_ratio(state);
}

// The variable-time products for public scalars (identity hashes).
void BM_G1MulPublic(benchmark::State& state) {
  const G1 p = G1::generator().mul(Scalar::random());
  const Scalar k = Scalar::random();
  for (auto _ : state) benchmark::DoNotOptimize(p.mul_public(k));
  report_ratio(state);
}

void BM_G2MulPublic(benchmark::State& state) {
  const G2 q = G2::random();
  const Scalar k = Scalar::random();
  for (auto _ : state) benchmark::DoNotOptimize(q.mul_public(k));
  report_ratio(state);
}

void BM_G2Decompress(benchmark::State& state) {
  // Compressed once outside the loop; each iteration times only the decompression.
  const auto bytes = G2::random().to_compressed();
  for (auto _ : state) benchmark::DoNotOptimize(G2::from_compressed(bytes));
  report_ratio(state);
}

void BM_GtPow(benchmark::State& state) {
  // The base is a real pairing output, so pow acts on an element of the target group.
  const GT e = pairing(G1::generator(), G2::random());
  const Scalar k = Scalar::random();
  for (auto _ : state) benchmark::DoNotOptimize(e.pow(k));
  report_ratio(state);
}

// Field-level timings, for tuning the arithmetic underneath the above. Each
// iteration feeds its result back so the chain of operations is timed, not
// their throughput.
Fp bench_fp(std::uint64_t seed) {
  // A deterministic element that is not small: five rounds of squaring and adding, starting from
  // the seed.
  Fp a = Fp::from_u64(seed);
  for (int i = 0; i < 5; ++i) a = a * a + Fp::from_u64(seed + static_cast<std::uint64_t>(i));
  return a;
}
// The second coordinate is seeded 100 further on, so the two coordinates differ.
Fp2 bench_fp2(std::uint64_t seed) { return Fp2{bench_fp(seed), bench_fp(seed + 100)}; }
Fp12 bench_fp12(std::uint64_t seed) {
  Fp6 a{bench_fp2(seed), bench_fp2(seed + 1), bench_fp2(seed + 2)};
  // a uses seeds 3..8 (and 103..108 inside each Fp2) and b uses 20..25, so no component of the two
  // factors coincides.
  Fp6 b{bench_fp2(seed + 3), bench_fp2(seed + 4), bench_fp2(seed + 5)};
  return Fp12{a, b};
}

void BM_FpMul(benchmark::State& state) {
  Fp a = bench_fp(3);
  const Fp b = bench_fp(7);
  for (auto _ : state) {
    a = a * b;
    benchmark::DoNotOptimize(a);
  }
  report_ratio(state);
}

void BM_FpSquare(benchmark::State& state) {
  Fp a = bench_fp(3);
  for (auto _ : state) {
    a = a.square();
    benchmark::DoNotOptimize(a);
  }
  report_ratio(state);
}

void BM_FpInverse(benchmark::State& state) {
  Fp a = bench_fp(3);
  for (auto _ : state) {
    // Inverting twice gives back the start, so the chain alternates between two values while each
    // inverse still waits on the one before.
    a = a.inverse();
    benchmark::DoNotOptimize(a);
  }
  report_ratio(state);
}

void BM_Fp2Mul(benchmark::State& state) {
  Fp2 a = bench_fp2(3);
  const Fp2 b = bench_fp2(7);
  for (auto _ : state) {
    a = a * b;
    benchmark::DoNotOptimize(a);
  }
  report_ratio(state);
}

void BM_Fp2Square(benchmark::State& state) {
  Fp2 a = bench_fp2(3);
  for (auto _ : state) {
    a = a.square();
    benchmark::DoNotOptimize(a);
  }
  report_ratio(state);
}

void BM_Fp12Mul(benchmark::State& state) {
  Fp12 a = bench_fp12(3);
  const Fp12 b = bench_fp12(20);
  for (auto _ : state) {
    a = a * b;
    benchmark::DoNotOptimize(a);
  }
  report_ratio(state);
}

void BM_Fp12CyclotomicSquare(benchmark::State& state) {
  // A pairing output lies in the cyclotomic subgroup where cyclotomic_square is valid, and
  // squaring keeps it there for every later iteration.
  Fp12 a = pairing(G1::generator(), G2::generator()).value;
  for (auto _ : state) {
    a = a.cyclotomic_square();
    benchmark::DoNotOptimize(a);
  }
  report_ratio(state);
}

// Benchmarks run in registration order, so the Ed25519 reference row comes first.
BENCHMARK(BM_Ed25519Sign);
BENCHMARK(BM_Pairing);
BENCHMARK(BM_MultiPairing2);
BENCHMARK(BM_G1Mul);
BENCHMARK(BM_G2Mul);
BENCHMARK(BM_G1MulPublic);
BENCHMARK(BM_G2MulPublic);
BENCHMARK(BM_G2Decompress);
BENCHMARK(BM_GtPow);
BENCHMARK(BM_FpMul);
BENCHMARK(BM_FpSquare);
BENCHMARK(BM_FpInverse);
BENCHMARK(BM_Fp2Mul);
BENCHMARK(BM_Fp2Square);
BENCHMARK(BM_Fp12Mul);
BENCHMARK(BM_Fp12CyclotomicSquare);

}  // namespace

BENCHMARK_MAIN();
