#include "owned_files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <memory>
#include <optional>
#include <vector>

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
  auto staged = stage_file(path, bytes, mode);
  if (!staged) return std::unexpected(std::move(staged.error()));
  return staged->commit();
}

IoResult<StagedFile> stage_file(const std::string& path, ByteView bytes, mode_t mode) {
  const sp::Split parts = sp::split(sp::normalize(path));
  if (!parts.name) return os_error(EISDIR);
  const std::string dir = parts.parent.empty() ? std::string(".") : parts.parent;
  const std::string& name = *parts.name;
  remove_dead_temps(dir, [&](std::string_view file) { return file == name; });
  auto temp = create_temp(dir, name);
  if (!temp) return std::unexpected(std::move(temp.error()));
  auto& [tmp, fd] = *temp;
  StagedFile staged(tmp, path, dir);
  // Created 0600 so that nobody can open it while it fills; its own mode
  // is given before it takes the target's name.
  if (mode != 0600 && ::fchmod(fd.get(), mode) != 0) return os_error();
  if (auto r = write_all(fd.get(), bytes); !r) return std::unexpected(std::move(r.error()));
  if (auto r = sync_fd(fd.get()); !r) return std::unexpected(std::move(r.error()));
  if (::close(fd.release()) != 0) return os_error();
  return staged;
}

StagedFile::~StagedFile() {
  if (!done_) ::unlink(temp_.c_str());
}

IoStatus StagedFile::commit() {
  if (done_) return os_error(EINVAL);
  if (::rename(temp_.c_str(), target_.c_str()) != 0) return os_error();
  done_ = true;
  return sync_dir(dir_);
}

namespace {

// The file name and the writer's process id of a temporary file name
// ".{file}.tmp.{pid}", or with "." and 16 hexadecimal digits appended.
std::optional<std::pair<std::string_view, pid_t>> temp_owner(std::string_view entry) {
  if (!entry.starts_with('.')) return std::nullopt;
  const auto parse = [](std::string_view s) -> std::optional<std::pair<std::string_view, pid_t>> {
    std::size_t at = s.size();
    while (at > 0 && s[at - 1] >= '0' && s[at - 1] <= '9') --at;
    const std::string_view digits = s.substr(at);
    // Process ids are written without leading zeros and fit in 9 digits
    // on every system we run on (Linux caps them at 2^22).
    if (digits.empty() || digits.size() > 9 || digits.front() == '0') return std::nullopt;
    constexpr std::string_view kTmp = ".tmp.";
    const std::string_view head = s.substr(0, at);
    if (!head.ends_with(kTmp) || head.size() == kTmp.size()) return std::nullopt;
    pid_t pid = 0;
    for (char c : digits) pid = pid * 10 + (c - '0');
    return std::make_pair(head.substr(0, head.size() - kTmp.size()), pid);
  };
  const std::string_view rest = entry.substr(1);
  if (auto owner = parse(rest)) return owner;
  constexpr std::size_t kTail = 17;  // "." and 16 hexadecimal digits
  if (rest.size() <= kTail || rest[rest.size() - kTail] != '.') return std::nullopt;
  const std::string_view hex = rest.substr(rest.size() - kTail + 1);
  if (!std::ranges::all_of(hex, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); })) {
    return std::nullopt;
  }
  return parse(rest.substr(0, rest.size() - kTail));
}

// Gone for good: no process of that id exists (a process we may not
// signal exists).
bool process_gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

}  // namespace

void remove_dead_temps(const std::string& dir, const std::function<bool(std::string_view)>& is_target) {
  UniqueFd dfd = UniqueFd::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (!dfd) return;
  const int list_fd = ::dup(dfd.get());
  if (list_fd < 0) return;
  std::unique_ptr<DIR, int (*)(DIR*)> d(::fdopendir(list_fd), &::closedir);
  if (!d) {
    ::close(list_fd);
    return;
  }
  const pid_t self = ::getpid();
  std::vector<std::string> dead;
  for (;;) {
    const dirent* e = ::readdir(d.get());
    if (e == nullptr) break;
    const auto owner = temp_owner(e->d_name);
    if (!owner || owner->second == self || !is_target(owner->first)) continue;
    if (process_gone(owner->second)) dead.emplace_back(e->d_name);
  }
  for (const std::string& name : dead) {
    struct stat st{};
    if (::fstatat(dfd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode)) {
      ::unlinkat(dfd.get(), name.c_str(), 0);
    }
  }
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
