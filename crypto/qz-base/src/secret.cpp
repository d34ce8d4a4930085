#include "qz_base/secret.hpp"

#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <pthread.h>

#include <array>
#include <atomic>
#include <climits>
#include <cstring>

#include "qz_base/panic.hpp"

namespace qz_base {
namespace {

// Bumped in the child of every fork(): a thread's buffer drawn under another
// count belongs to the parent's stream and is never used.
std::atomic<std::uint64_t> g_fork_generation{0};

void on_fork_child() { g_fork_generation.fetch_add(1, std::memory_order_relaxed); }

void register_fork_handler() {
  static const bool registered = [] {
    if (::pthread_atfork(nullptr, nullptr, &on_fork_child) != 0) panic("pthread_atfork failed");
    return true;
  }();
  (void)registered;
}

constexpr std::size_t kPoolSize = 1024;

struct RandomPool {
  std::array<std::uint8_t, kPoolSize> bytes{};
  std::size_t used = kPoolSize;  // nothing drawn yet
  std::uint64_t generation = 0;
  RandomPool() = default;
  RandomPool(const RandomPool&) = delete;
  RandomPool& operator=(const RandomPool&) = delete;
  ~RandomPool() { secure_wipe(bytes.data(), bytes.size()); }
};

}  // namespace

void secure_wipe(void* data, std::size_t len) noexcept { OPENSSL_cleanse(data, len); }

void random_bytes(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    const std::size_t chunk = std::min<std::size_t>(out.size() - done, INT_MAX);
    if (RAND_bytes(out.data() + done, static_cast<int>(chunk)) != 1) {
      panic("operating system random source failed");
    }
    done += chunk;
  }
}

void random_bytes_pooled(std::span<std::uint8_t> out) {
  if (out.empty()) return;
  if (out.size() > kPooledRandomMax) {
    random_bytes(out);
    return;
  }
  register_fork_handler();
  thread_local RandomPool pool;
  const std::uint64_t generation = g_fork_generation.load(std::memory_order_relaxed);
  if (pool.generation != generation || kPoolSize - pool.used < out.size()) {
    // The unused rest (or a parent's buffer) is dropped, never handed out.
    // Marked empty first: should the random source fail, the wiped buffer
    // must not pass for a filled one on the next call.
    secure_wipe(pool.bytes.data(), pool.bytes.size());
    pool.used = kPoolSize;
    random_bytes(pool.bytes);
    pool.used = 0;
    pool.generation = generation;
  }
  std::memcpy(out.data(), pool.bytes.data() + pool.used, out.size());
  secure_wipe(pool.bytes.data() + pool.used, out.size());
  pool.used += out.size();
}

}  // namespace qz_base
