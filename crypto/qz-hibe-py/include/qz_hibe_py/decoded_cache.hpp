#pragma once
// A small per-process cache of decoded values (public parameters, private
// keys), for callers that hand the same bytes in again and again: decoding
// checks every point's subgroup membership, which costs about as much as a
// pairing for a typical key and parameter set.
//
// Entries are found by an HMAC-SHA-256 of the bytes under a random key drawn
// once per cache, so no entry keeps the bytes themselves (a private key's
// bytes are as secret as the key) and the digests say nothing outside this
// process. Decoded values are shared read-only; the cache keeps the most
// recently used `capacity` of them and drops the oldest. A value that wipes
// itself on release (PrivateKey does) is wiped when it is evicted, when the
// cache is cleared and at process exit, once no call still holds it.
// Failed decodings are never kept, so a malformed input fails every time
// with the decoder's own error.
#include <algorithm>
#include <cstddef>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "qz_base/hmac.hpp"
#include "qz_base/secret.hpp"
#include "qz_bbg/error.hpp"

namespace qz_hibe_py {

template <class T>
class DecodedCache {
 public:
  explicit DecodedCache(std::size_t capacity)
      : capacity_(capacity), salt_(qz_base::SecretArray<32>::random().span()) {}

  // The cached value for these bytes, or decode(bytes), whose error is
  // passed through untouched and not kept. Decode runs outside the lock.
  template <class Decode>
  [[nodiscard]] qz_bbg::Result<std::shared_ptr<const T>> get_or_decode(std::span<const std::uint8_t> bytes, Decode&& decode) {
    const qz_base::Digest32 id = salt_.mac(bytes);
    {
      std::lock_guard lock(mu_);
      const auto it = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.id == id; });
      if (it != entries_.end()) {
        // Most recently used last.
        std::rotate(it, it + 1, entries_.end());
        ++hits_;
        return entries_.back().value;
      }
    }
    qz_bbg::Result<T> decoded = decode(bytes);
    if (!decoded) return std::unexpected(std::move(decoded.error()));
    auto value = std::make_shared<const T>(std::move(*decoded));
    std::shared_ptr<const T> evicted;
    {
      std::lock_guard lock(mu_);
      ++misses_;
      if (capacity_ == 0) return value;
      const bool present =
          std::any_of(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.id == id; });
      if (!present) {
        if (entries_.size() >= capacity_) {
          evicted = std::move(entries_.front().value);
          entries_.erase(entries_.begin());
        }
        entries_.push_back(Entry{id, value});
      }
    }
    return value;  // `evicted` is released (and wiped) outside the lock
  }

  void clear() {
    std::vector<Entry> gone;
    {
      std::lock_guard lock(mu_);
      gone.swap(entries_);
    }
  }

  struct Stats {
    std::size_t size, hits, misses;
  };
  Stats stats() const {
    std::lock_guard lock(mu_);
    return {entries_.size(), hits_, misses_};
  }

 private:
  struct Entry {
    qz_base::Digest32 id;
    std::shared_ptr<const T> value;
  };

  const std::size_t capacity_;
  const qz_base::HmacSha256Key salt_;
  mutable std::mutex mu_;
  std::vector<Entry> entries_;
  std::size_t hits_ = 0;
  std::size_t misses_ = 0;
};

}  // namespace qz_hibe_py
