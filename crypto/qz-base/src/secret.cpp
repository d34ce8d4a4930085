#include "qz_base/secret.hpp"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <climits>

#include "qz_base/panic.hpp"

namespace qz_base {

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

}  // namespace qz_base
