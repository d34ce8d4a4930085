#pragma once
// An owned POSIX file descriptor, closed on destruction.
#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>

#include <utility>

namespace qz_core {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}

  // open(2), retried when a signal interrupts it. On failure the result is
  // empty and errno holds the reason.
  static UniqueFd open(const char* path, int flags, mode_t mode = 0) {
    for (;;) {
      const int fd = ::open(path, flags, mode);
      if (fd >= 0 || errno != EINTR) return UniqueFd(fd);
    }
  }
  UniqueFd(UniqueFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) reset(std::exchange(o.fd_, -1));
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

}  // namespace qz_core
