#include "owned_files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "qz_base/codec.hpp"
#include "qz_base/secret.hpp"
#include "qz_base/utf8.hpp"
#include "qz_core/error.hpp"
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

const char* noun_of(Entry what) {
  switch (what) {
    case Entry::Log: return "log file";
    case Entry::Lock: return "lock file";
    case Entry::Folder: return "folder";
    case Entry::File: break;
  }
  return "file";
}

// The owner refusal: the one error of kind PermissionDenied without an
// error number.
IoError foreign_owner(Entry what, const std::string& path, uid_t uid) {
  std::string text = noun_of(what);
  text.push_back(' ');
  text.append(quoted(qz_base::utf8_lossy(path)))
      .append(" is owned by another user (uid ")
      .append(std::to_string(uid))
      .append("); it must belong to this user");
  return IoError::custom(IoErrorKind::PermissionDenied, std::move(text));
}

// Whether an entry of status `st` in the shared `folder` is one this user
// may rely on: its own or root's (who can write anything anyway), or a log
// or lock of the folder's group that neither grants write to all users.
bool trusted_owner(const Folder& folder, const struct stat& st, Entry what) {
  if (st.st_uid == ::geteuid() || st.st_uid == 0) return true;
  if (what != Entry::Log && what != Entry::Lock) return false;
  return (folder.st.st_mode & S_IWOTH) == 0 && st.st_gid == folder.st.st_gid && (st.st_mode & S_IWOTH) == 0;
}

// What stands at `folder`/`name`, not followed if a link: none when absent.
[[nodiscard]] IoResult<std::optional<struct stat>> look_at(const Folder& folder, Entry what, const std::string& path) {
  UniqueFd fd = open_at(folder.fd.get(), folder.name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (!fd) {
    if (errno == ENOENT) return std::optional<struct stat>();
    return std::unexpected(named_error(noun_of(what), path, IoError::last_os_error()));
  }
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) return os_error();
  return std::optional<struct stat>(st);
}

}  // namespace

IoResult<std::pair<std::string, UniqueFd>> create_temp(const std::string& dir, const std::string& name, mode_t mode) {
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
    UniqueFd fd = UniqueFd::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd) return std::make_pair(std::move(tmp), std::move(fd));
    if (errno != EEXIST) return os_error();
  }
  return os_error(EEXIST);
}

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

UniqueFd open_at(int dir, const std::string& name, int flags, mode_t mode) {
  for (;;) {
    const int fd = ::openat(dir, name.c_str(), flags, mode);
    if (fd >= 0 || errno != EINTR) return UniqueFd(fd);
  }
}

IoError named_error(std::string_view what, const std::string& path, IoError cause) {
  if (cause.os_code != 0 && cause.message.empty()) {
    char buf[256];
    // GNU strerror_r returns the text (possibly not in buf).
    cause.message = strerror_r(cause.os_code, buf, sizeof buf);
  }
  if (cause.message.empty()) cause.message = "failed";
  std::string text(what);
  text.push_back(' ');
  text.append(path).append(": ").append(cause.message);
  cause.message = std::move(text);
  return cause;
}

bool is_owner_refusal(const IoError& e) { return e.kind == IoErrorKind::PermissionDenied && e.os_code == 0; }

IoResult<Folder> folder_of(const std::string& path) {
  const sp::Split parts = sp::split(sp::normalize(path));
  Folder folder;
  if (parts.name) folder.name = *parts.name;
  const std::string dir = parts.name ? (parts.parent.empty() ? std::string(".") : parts.parent) : path;
  folder.fd = UniqueFd::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (!folder.fd) return os_error();
  if (::fstat(folder.fd.get(), &folder.st) != 0) return os_error();
  return folder;
}

IoStatus judge(const Folder& folder, const struct stat& st, Entry what, const std::string& path) {
  if (!folder.shared()) return {};
  const char* noun = noun_of(what);
  if (S_ISLNK(st.st_mode)) return std::unexpected(named_error(noun, path, IoError::from_errno(ELOOP)));
  if (what == Entry::Folder) {
    if (!S_ISDIR(st.st_mode)) return std::unexpected(named_error(noun, path, IoError::from_errno(ENOTDIR)));
  } else if (S_ISDIR(st.st_mode)) {
    return std::unexpected(named_error(noun, path, IoError::from_errno(EISDIR)));
  } else if (!S_ISREG(st.st_mode)) {
    return std::unexpected(
        named_error(noun, path, IoError::custom(IoErrorKind::InvalidInput, "not a regular file")));
  }
  if (!trusted_owner(folder, st, what)) return std::unexpected(foreign_owner(what, path, st.st_uid));
  return {};
}

IoResult<UniqueFd> open_entry(const std::string& path, int flags, mode_t mode, Entry what, struct stat* st_out) {
  auto folder = folder_of(path);
  if (!folder) return std::unexpected(std::move(folder.error()));
  UniqueFd fd;
  if (folder->name.empty()) {
    fd = UniqueFd::open(path.c_str(), flags, mode);
    if (!fd) return os_error();
  } else if (!folder->shared()) {
    fd = open_at(folder->fd.get(), folder->name, flags, mode);
    if (!fd) return os_error();
  } else {
    // Nothing is cut before what was opened is known to be ours.
    fd = open_at(folder->fd.get(), folder->name, (flags & ~O_TRUNC) | O_NOFOLLOW | O_NONBLOCK, mode);
    if (!fd) return std::unexpected(named_error(noun_of(what), path, IoError::last_os_error()));
    struct stat st{};
    if (::fstat(fd.get(), &st) != 0) return os_error();
    if (auto r = judge(*folder, st, what, path); !r) return std::unexpected(std::move(r.error()));
    if ((flags & O_NONBLOCK) == 0 && ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK) != 0) {
      return os_error();
    }
    if ((flags & O_TRUNC) != 0) {
      while (::ftruncate(fd.get(), 0) != 0) {
        if (errno != EINTR) return os_error();
      }
    } else if (st_out != nullptr) {
      *st_out = st;
      return fd;
    }
  }
  if (st_out != nullptr && ::fstat(fd.get(), st_out) != 0) return os_error();
  return fd;
}

IoStatus check_entry(const std::string& path, Entry what) {
  auto folder = folder_of(path);
  if (!folder) {
    // No folder, no entry in it.
    if (folder.error().os_code == ENOENT) return {};
    return std::unexpected(std::move(folder.error()));
  }
  if (!folder->shared() || folder->name.empty()) return {};
  auto st = look_at(*folder, what, path);
  if (!st) return std::unexpected(std::move(st.error()));
  if (!*st) return {};
  return judge(*folder, **st, what, path);
}

bool listed_entry_usable(const std::string& path, Entry what) {
  auto folder = folder_of(path);
  if (!folder || folder->name.empty()) return false;
  struct stat st{};
  if (!folder->shared()) return ::fstatat(folder->fd.get(), folder->name.c_str(), &st, 0) == 0;
  auto seen = look_at(*folder, what, path);
  return seen && *seen && judge(*folder, **seen, what, path).has_value();
}

namespace {

// A folder is EISDIR; any other kind but a regular file names the path.
IoStatus regular_kind(const std::string& path, const struct stat& st) {
  if (S_ISDIR(st.st_mode)) return os_error(EISDIR);
  if (!S_ISREG(st.st_mode)) {
    std::string text = "not a regular file: ";
    text.append(path);
    return std::unexpected(IoError::custom(IoErrorKind::InvalidInput, std::move(text)));
  }
  return {};
}

}  // namespace

IoResult<UniqueFd> open_regular(const std::string& path, struct stat& st, Entry what) {
  auto fd = open_entry(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK, 0, what, &st);
  if (!fd) return fd;
  if (auto kind = regular_kind(path, st); !kind) return std::unexpected(std::move(kind.error()));
  return fd;
}

IoResult<UniqueFd> open_regular(const std::string& path, struct stat& st, FinalLink link) {
  const int nofollow = link == FinalLink::Refuse ? O_NOFOLLOW : 0;
  UniqueFd fd = UniqueFd::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | nofollow);
  if (!fd) return os_error();
  if (::fstat(fd.get(), &st) != 0) return os_error();
  if (auto kind = regular_kind(path, st); !kind) return std::unexpected(std::move(kind.error()));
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
  // Where others can write, another user's entry at the target is theirs
  // to keep (a sticky folder would refuse the rename anyway): named here,
  // before anything is made.
  if (auto folder = folder_of(path); folder && folder->shared() && !folder->name.empty()) {
    auto st = look_at(*folder, Entry::File, path);
    if (!st) return std::unexpected(std::move(st.error()));
    if (*st && !trusted_owner(*folder, **st, Entry::File)) {
      return std::unexpected(foreign_owner(Entry::File, path, (*st)->st_uid));
    }
  }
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
  Folder folder;
  if (::fstat(dfd.get(), &folder.st) != 0) return;
  const bool shared = folder.shared();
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
    if (::fstatat(dfd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
        (!shared || st.st_uid == ::geteuid())) {
      ::unlinkat(dfd.get(), name.c_str(), 0);
    }
  }
}

namespace {

// Whether the folder `path` exists: judged as a Folder where its own folder
// is shared (never followed if a link there), looked at through links
// elsewhere. Something else than a folder there is EEXIST, as mkdir has it.
[[nodiscard]] IoResult<bool> folder_exists(const std::string& path) {
  auto folder = folder_of(path);
  if (!folder) {
    if (folder.error().os_code == ENOENT) return false;
    return std::unexpected(std::move(folder.error()));
  }
  if (folder->name.empty()) return true;
  if (folder->shared()) {
    auto st = look_at(*folder, Entry::Folder, path);
    if (!st) return std::unexpected(std::move(st.error()));
    if (!*st) return false;
    if (auto r = judge(*folder, **st, Entry::Folder, path); !r) return std::unexpected(std::move(r.error()));
    return true;
  }
  struct stat st{};
  if (::fstatat(folder->fd.get(), folder->name.c_str(), &st, 0) != 0) {
    if (errno == ENOENT) return false;
    return os_error();
  }
  if (!S_ISDIR(st.st_mode)) return os_error(EEXIST);
  return true;
}

}  // namespace

IoStatus create_dirs(const std::string& dir, mode_t mode, bool exact) {
  if (dir.empty()) return {};
  const std::string path = sp::normalize(dir);
  auto found = folder_exists(path);
  if (!found) return std::unexpected(std::move(found.error()));
  if (*found) return {};
  const sp::Split parts = sp::split(path);
  if (!parts.parent.empty()) {
    if (auto r = create_dirs(parts.parent, mode, exact); !r) return r;
  }
  if (::mkdir(path.c_str(), mode) != 0) {
    const int made = errno;
    // Made meanwhile by another writer: judged as found.
    if (made == EEXIST) {
      found = folder_exists(path);
      if (!found) return std::unexpected(std::move(found.error()));
      if (*found) return {};
    }
    return os_error(made);
  }
  if (!exact) return {};
  // The bits are set on the folder just made, never through a link put in
  // its place.
  UniqueFd fd = UniqueFd::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (!fd || ::fchmod(fd.get(), mode) != 0) return os_error();
  return {};
}

IoStatus create_parent_dirs(const std::string& path, mode_t mode, bool exact) {
  const sp::Split parts = sp::split(sp::normalize(path));
  if (parts.parent.empty()) return {};
  return create_dirs(parts.parent, mode, exact);
}

}  // namespace qz_core::owned_files
