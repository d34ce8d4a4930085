#pragma once
// Containers for secret material that overwrite themselves with zeros when
// released, and the process's one source of randomness.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace qz_base {

// Overwrites memory in a way the optimiser may not remove.
void secure_wipe(void* data, std::size_t len) noexcept;

// Fills `out` from the operating system's random source. A failure of the
// random source is fatal: it panics, since nothing secure can follow.
void random_bytes(std::span<std::uint8_t> out);

// Requests up to this many bytes are served by random_bytes_pooled from its
// buffer; longer ones go to the random source directly.
inline constexpr std::size_t kPooledRandomMax = 64;

// Fills `out` like random_bytes, for the small draws made once per message
// (a content key and its nonce): each call to the random source costs far
// more than the bytes it returns, so each thread draws a buffer ahead in one
// call. Every byte is handed out once and wiped from the buffer as it goes;
// what is left is wiped when the thread ends. A child created by fork()
// discards the buffer it inherited and draws its own, so parent and child
// never hand out the same bytes.
void random_bytes_pooled(std::span<std::uint8_t> out);

template <std::size_t N>
class SecretArray {
 public:
  SecretArray() { bytes_.fill(0); }
  explicit SecretArray(std::span<const std::uint8_t, N> src) { std::copy(src.begin(), src.end(), bytes_.begin()); }
  SecretArray(const SecretArray&) = default;
  SecretArray& operator=(const SecretArray&) = default;
  ~SecretArray() { secure_wipe(bytes_.data(), N); }

  static SecretArray random() {
    SecretArray s;
    random_bytes(s.bytes_);
    return s;
  }

  std::uint8_t* data() { return bytes_.data(); }
  const std::uint8_t* data() const { return bytes_.data(); }
  static constexpr std::size_t size() { return N; }
  std::span<std::uint8_t, N> span() { return bytes_; }
  std::span<const std::uint8_t, N> span() const { return bytes_; }
  std::uint8_t& operator[](std::size_t i) { return bytes_[i]; }
  const std::uint8_t& operator[](std::size_t i) const { return bytes_[i]; }

 private:
  std::array<std::uint8_t, N> bytes_;
};

// A variable-length secret byte string.
class SecretBytes {
 public:
  SecretBytes() = default;
  explicit SecretBytes(std::size_t n) : bytes_(n, 0) {}
  explicit SecretBytes(std::span<const std::uint8_t> src) : bytes_(src.begin(), src.end()) {}
  SecretBytes(const SecretBytes&) = default;
  SecretBytes(SecretBytes&& o) noexcept : bytes_(std::move(o.bytes_)) { o.bytes_.clear(); }
  SecretBytes& operator=(const SecretBytes& o) {
    if (this != &o) {
      wipe();
      bytes_ = o.bytes_;
    }
    return *this;
  }
  SecretBytes& operator=(SecretBytes&& o) noexcept {
    if (this != &o) {
      wipe();
      bytes_ = std::move(o.bytes_);
      o.bytes_.clear();
    }
    return *this;
  }
  ~SecretBytes() { wipe(); }

  std::uint8_t* data() { return bytes_.data(); }
  const std::uint8_t* data() const { return bytes_.data(); }
  std::size_t size() const { return bytes_.size(); }
  bool empty() const { return bytes_.empty(); }
  std::span<const std::uint8_t> span() const { return bytes_; }
  std::span<std::uint8_t> span() { return bytes_; }

 private:
  void wipe() noexcept {
    if (!bytes_.empty()) secure_wipe(bytes_.data(), bytes_.size());
  }
  std::vector<std::uint8_t> bytes_;
};

}  // namespace qz_base
