// Cost of one ryx.build_envelope_line call (five string fields, one ryx
// group), called from C++ through the interpreter with the arguments
// prepared once, reported as a multiple of one libsodium Ed25519
// signature measured in the same run.
//
//   envelope_bench [google benchmark flags]
#include <benchmark/benchmark.h>
#include <sodium.h>

#include <array>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "py_check.hpp"
#include "qz_py/ref.hpp"
#include "ratio_reporter.hpp"
#include "qz_ryx_py/module.hpp"

namespace {

using qz_bench::check;
using qz_py::Ref;

// Five name/value pairs as a JSON array of pairs, passed to the call as bytes.
constexpr char kFieldsJson[] =
    R"([["order_id","A-100042"],["customer","ada@example.com"],["sku","KB-7-BLACK"],)"
    R"(["status","created"],["region","eu-west"]])";
constexpr char kRowHash[] = "sha256:203887bdd63e9a788a9dbaadaa8b6dca45a16ae9212141ff6478df7eb5b56d87";

// Builds a did:key string. The raw value is the multicodec prefix 0xED 0x01 followed by the public
// key, converted to base58 and written after the multibase prefix z. Leading zero bytes would need
// a '1' each, but raw always starts with 0xED.
std::string did_key(const std::array<unsigned char, 32>& pk) {
  static constexpr char kAlphabet[] = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";
  std::vector<unsigned char> digits;  // base58, little-endian
  std::vector<unsigned char> raw = {0xED, 0x01};
  raw.insert(raw.end(), pk.begin(), pk.end());
  for (unsigned char byte : raw) {
    int carry = byte;
    for (auto& d : digits) {
      // Multiplies the number held so far by 256 and adds the new byte. carry stays below 57 × 256
      // + 255, so an int never overflows.
      carry += d << 8;
      d = static_cast<unsigned char>(carry % 58);
      carry /= 58;
    }
    // Whatever carry is left over becomes new, more significant digits.
    while (carry > 0) {
      digits.push_back(static_cast<unsigned char>(carry % 58));
      carry /= 58;
    }
  }
  std::string out = "did:key:z";
  // Digits are stored least significant first, so they are read in reverse.
  for (auto it = digits.rbegin(); it != digits.rend(); ++it) out += kAlphabet[*it];
  return out;
}

void BM_Ed25519Sign(benchmark::State& state) {
  std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> pk{};
  std::array<unsigned char, crypto_sign_SECRETKEYBYTES> sk{};
  crypto_sign_keypair(pk.data(), sk.data());
  std::array<unsigned char, crypto_sign_BYTES> sig{};
  for (auto _ : state) {
    // sizeof minus one leaves out the string literal's terminating NUL.
    crypto_sign_detached(sig.data(), nullptr, reinterpret_cast<const unsigned char*>(kRowHash), sizeof kRowHash - 1,
                         sk.data());
    benchmark::DoNotOptimize(sig);
  }
}

void BM_BuildEnvelopeLine(benchmark::State& state) {
  std::array<unsigned char, 32> seed{}, pk{};
  std::array<unsigned char, 64> sk{};
  randombytes_buf(seed.data(), seed.size());
  // The key pair is derived from the seed, so the seed passed to the module and the did built from
  // pk describe the same key.
  crypto_sign_seed_keypair(pk.data(), sk.data(), seed.data());
  const std::string did = did_key(pk);

  Ref module = qz_ryx_py::build_module();
  Ref fn = check(PyObject_GetAttrString(module.get(), "build_envelope_line"));
  Ref cls = check(PyObject_GetAttrString(module.get(), "PublisherState"));
  Ref publisher = check(PyObject_CallNoArgs(cls.get()));
  check(PyObject_CallMethod(publisher.get(), "mint", nullptr));
  // The first three bytes are set and the remaining 29 are zero.
  const std::array<unsigned char, 32> index_key{1, 2, 3};
  Ref args[] = {
      publisher,
      check(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(seed.data()), 32)),
      check(PyUnicode_FromString(did.c_str())),
      check(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(index_key.data()), 32)),
      check(PyUnicode_FromString("order.created")),
      check(PyUnicode_FromString("2026-01-01T00:00:00.000000Z")),
      check(PyUnicode_FromString("0190a4c2-7d3e-7b1a-9c55-3f7e2d9a1b00")),
      check(PyLong_FromLong(7)),
      check(PyUnicode_FromString(kRowHash)),
      check(PyUnicode_FromString("info")),
      check(PyBytes_FromString(kFieldsJson)),
  };
  Ref tuple = check(PyTuple_New(11));
  // PyTuple_SetItem steals a reference, so each slot gets a fresh Ref copy that is released into
  // the tuple while args keeps its own.
  for (int i = 0; i < 11; ++i) PyTuple_SetItem(tuple.get(), i, Ref(args[i]).release());
  for (auto _ : state) {
    // The function and its tuple are prepared once, so only the call and the building of its
    // result are timed.
    Ref result = check(PyObject_Call(fn.get(), tuple.get(), nullptr));
    benchmark::DoNotOptimize(result.get());
  }
}

BENCHMARK(BM_Ed25519Sign);
BENCHMARK(BM_BuildEnvelopeLine);

}  // namespace

int main(int argc, char** argv) {
  if (sodium_init() < 0) return 1;
  // Passing 0 starts the interpreter without installing its signal handlers.
  Py_InitializeEx(0);
  benchmark::Initialize(&argc, argv);
  qz_bench::RealTimeReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const auto sig = reporter.times.find("BM_Ed25519Sign");
  const auto build = reporter.times.find("BM_BuildEnvelopeLine");
  // Printed only when both times were recorded and the reference time is positive.
  if (sig != reporter.times.end() && build != reporter.times.end() && sig->second > 0) {
    std::printf("\nper build_envelope_line call, in Ed25519 signatures (goal <= 1.5): %.2f\n",
                build->second / sig->second);
  }
  Py_FinalizeEx();
  return 0;
}
