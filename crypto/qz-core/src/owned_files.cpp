#include "owned_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include "qz_base/codec.hpp"
#include "qz_base/secret.hpp"
#include "qz_core/unique_fd.hpp"
#include "storage_paths.hpp"

namespace qz_core::owned_files {

namespace sp = storage_paths;

namespace {

std::unexpected<IoError> os_error() { return std::unexpected(IoError::last_os_error()); }
std::unexpected<IoError> os_error(int code) { return std::unexpected(IoError::from_errno(code)); }

// Texts are appended piece by piece: GCC 12 warns (-Wrestrict) on some
// chains of + that begin with a literal.
std::unexpected<IoError> too_large(const std::string& path, std::uint64_t max_bytes) {
  std::string text = "larger than ";
  text.append(std::to_string(max_bytes)).append(" bytes: ").append(path);
  return std::unexpected(IoError::custom(IoErrorKind::InvalidData, std::move(text)));
}

bool is_dir(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// A fresh file beside `target`: "." + its name + ".tmp." + the process id,
// or with a random tail when that name is taken (a leftover of a killed
// process that had our id, or a planted entry: never opened).
[[nodiscard]] IoResult<std::pair<std::string, UniqueFd>> create_temp(const std::string& dir, const std::string& name) {
  std::string leaf = ".";
  leaf.append(name).append(".tmp.").append(std::to_string(::getpid()));
  const std::string base = sp::join(dir, leaf);
  for (int attempt = 0; attempt < 16; ++attempt) {
    std::string tmp = base;
    if (attempt > 0) {
      std::array<std::uint8_t, 8> noise{};
      qz_base::random_bytes(noise);
      tmp.push_back('.');
      tmp.append(qz_base::hex_encode(noise));
    }
    UniqueFd fd = UniqueFd::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd) return std::make_pair(std::move(tmp), std::move(fd));
    if (errno != EEXIST) return os_error();
  }
  return os_error(EEXIST);
}

}  // namespace

IoStatus write_all(int fd, ByteView bytes) {
  std::size_t off = 0;
  return write_all(fd, bytes, off);
}

IoStatus write_all(int fd, ByteView bytes, std::size_t& off) {
  while (off < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + off, bytes.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_error();
    }
    if (n == 0) return std::unexpected(IoError::custom(IoErrorKind::WriteZero, "failed to write whole buffer"));
    off += static_cast<std::size_t>(n);
  }
  return {};
}

IoStatus sync_fd(int fd) {
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return os_error();
  }
  return {};
}

IoStatus sync_dir(const std::string& dir) {
  UniqueFd fd = UniqueFd::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (!fd) return os_error();
  auto r = sync_fd(fd.get());
  if (!r && r.error().os_code == EINVAL) return {};
  return r;
}

IoResult<UniqueFd> open_regular(const std::string& path, struct stat& st, FinalLink link) {
  const int nofollow = link == FinalLink::Refuse ? O_NOFOLLOW : 0;
  UniqueFd fd = UniqueFd::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | nofollow);
  if (!fd) return os_error();
  if (::fstat(fd.get(), &st) != 0) return os_error();
  if (S_ISDIR(st.st_mode)) return os_error(EISDIR);
  if (!S_ISREG(st.st_mode)) {
    std::string text = "not a regular file: ";
    text.append(path);
    return std::unexpected(IoError::custom(IoErrorKind::InvalidInput, std::move(text)));
  }
  return fd;
}

IoStatus check_size(const std::string& path, std::uint64_t size, std::uint64_t max_bytes) {
  if (size > max_bytes) return too_large(path, max_bytes);
  return {};
}

IoResult<Bytes> read_regular(const std::string& path, std::uint64_t max_bytes, FinalLink link, struct stat* st_out) {
  struct stat st{};
  auto fd = open_regular(path, st, link);
  if (!fd) return std::unexpected(std::move(fd.error()));
  if (st_out != nullptr) *st_out = st;
  if (static_cast<std::uint64_t>(st.st_size) > max_bytes) return too_large(path, max_bytes);
  // Read straight into the result (keys are not copied through a buffer);
  // one byte of room beyond the size sees the end without growing it.
  const auto size = static_cast<std::uint64_t>(st.st_size);
  Bytes out(static_cast<std::size_t>(size + 1));
  std::size_t got = 0;
  for (;;) {
    if (got == out.size()) {
      // The file grew while it was read.
      if (got > max_bytes) return too_large(path, max_bytes);
      // Grown by hand: the bytes read so far may be a key, and no copy of
      // them is left behind unwiped.
      Bytes bigger(static_cast<std::size_t>(std::min<std::uint64_t>(max_bytes + 1, std::uint64_t{got} * 2)));
      std::copy_n(out.begin(), got, bigger.begin());
      qz_base::secure_wipe(out.data(), out.size());
      out.swap(bigger);
    }
    const ssize_t n = ::read(fd->get(), out.data() + got, out.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_error();
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got > max_bytes) return too_large(path, max_bytes);
  out.resize(got);
  return out;
}

IoStatus replace_file(const std::string& path, ByteView bytes, mode_t mode) {
  const sp::Split parts = sp::split(sp::normalize(path));
  if (!parts.name) return os_error(EISDIR);
  const std::string dir = parts.parent.empty() ? std::string(".") : parts.parent;
  auto temp = create_temp(dir, *parts.name);
  if (!temp) return std::unexpected(std::move(temp.error()));
  auto& [tmp, fd] = *temp;
  const auto fail = [&](IoError e) -> IoStatus {
    fd.reset();
    ::unlink(tmp.c_str());
    return std::unexpected(std::move(e));
  };
  // Created 0600 so that nobody can open it while it fills; its own mode
  // is given before it takes the target's name.
  if (mode != 0600 && ::fchmod(fd.get(), mode) != 0) return fail(IoError::last_os_error());
  if (auto r = write_all(fd.get(), bytes); !r) return fail(r.error());
  if (auto r = sync_fd(fd.get()); !r) return fail(r.error());
  if (::close(fd.release()) != 0) return fail(IoError::last_os_error());
  if (::rename(tmp.c_str(), path.c_str()) != 0) return fail(IoError::last_os_error());
  return sync_dir(dir);
}

IoStatus create_dirs(const std::string& dir, mode_t mode, bool exact) {
  if (dir.empty()) return {};
  const std::string path = sp::normalize(dir);
  // 0 when the folder was made (and, with `exact`, given `mode`: the bits
  // are set on the folder just made, never through a link put in its
  // place), else the errno of mkdir.
  const auto make = [&]() -> IoResult<int> {
    if (::mkdir(path.c_str(), mode) != 0) return errno;
    if (!exact) return 0;
    UniqueFd fd = UniqueFd::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (!fd || ::fchmod(fd.get(), mode) != 0) return os_error();
    return 0;
  };
  auto made = make();
  if (!made) return std::unexpected(std::move(made.error()));
  if (*made == 0) return {};
  if (*made != ENOENT) {
    if (is_dir(path)) return {};
    return os_error(*made);
  }
  const sp::Split parts = sp::split(path);
  if (parts.parent.empty()) return os_error(*made);
  if (auto r = create_dirs(parts.parent, mode, exact); !r) return r;
  made = make();
  if (!made) return std::unexpected(std::move(made.error()));
  if (*made == 0 || is_dir(path)) return {};
  return os_error(*made);
}

IoStatus create_parent_dirs(const std::string& path, mode_t mode, bool exact) {
  const sp::Split parts = sp::split(sp::normalize(path));
  if (parts.parent.empty()) return {};
  return create_dirs(parts.parent, mode, exact);
}

}  // namespace qz_core::owned_files
