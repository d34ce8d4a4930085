#include "qz_core/fs_storage.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "qz_base/secret.hpp"
#include "qz_base/utf8.hpp"
#include "qz_core/perf.hpp"
#include "qz_core/unique_fd.hpp"
#include "owned_files.hpp"
#include "storage_paths.hpp"

namespace qz_core {

namespace sp = storage_paths;

namespace {

constexpr const char* kCasMismatch = "cas_write: prior snapshot does not match on-disk state";

std::unexpected<IoError> os_error() { return std::unexpected(IoError::last_os_error()); }
std::unexpected<IoError> os_error(int code) { return std::unexpected(IoError::from_errno(code)); }

// Reads from the current offset to the end of the file.
[[nodiscard]] IoStatus read_to_end(int fd, Bytes& out) {
  std::uint8_t buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_error();
    }
    if (n == 0) return {};
    out.insert(out.end(), buf, buf + n);
  }
}

// Directories the storage creates are never writable by others: 0755 for
// log and admin folders, 0700 beside secret files (both less the umask).
mode_t dir_bits(FileMode mode) { return mode == FileMode::Secret ? 0700 : 0755; }

[[nodiscard]] IoStatus create_parent_dirs(const std::string& path, FileMode mode = FileMode::Normal) {
  return owned_files::create_parent_dirs(path, dir_bits(mode), false);
}

// Appends through one O_APPEND descriptor: each write_all call hands its
// bytes to one write(2), so a line lands whole unless the kernel reports a
// short write (then the rest follows at the end of the file); a write that
// fails takes back what it wrote.
class FdAppendWriter final : public AppendWriter {
 public:
  explicit FdAppendWriter(UniqueFd fd) : fd_(std::move(fd)) {}
  IoStatus write_all(ByteView bytes) override { return append_whole(fd_.get(), bytes); }
  // Nothing is buffered in user space.
  IoStatus flush() override { return {}; }

 private:
  UniqueFd fd_;
};

[[nodiscard]] IoResult<UniqueFd> open_append(const std::string& path) {
  return owned_files::open_entry(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666, owned_files::Entry::Log);
}

// flock needs no more than an open descriptor, of any access mode: whoever
// can open a lock file can hold off every writer behind it. So a lock file
// is open only to those who may write the file it guards (read and write
// where that file grants write, nothing elsewhere), and always to its own
// owner, the writer that made it.
mode_t lock_mode_for(mode_t guarded) {
  mode_t out = S_IRUSR | S_IWUSR;
  if ((guarded & S_IWGRP) != 0) out |= S_IRGRP | S_IWGRP;
  if ((guarded & S_IWOTH) != 0) out |= S_IROTH | S_IWOTH;
  return out;
}

// The process's umask, read from /proc without setting it (umask(2) only
// reads by replacing it, which would race the files other threads make).
// Where it cannot be read, the narrowest one.
mode_t current_umask() {
  constexpr mode_t kNarrowest = 077;
  UniqueFd fd = UniqueFd::open("/proc/self/status", O_RDONLY | O_CLOEXEC);
  if (!fd) return kNarrowest;
  std::string status;
  if (!read_at(fd.get(), 0, 4096, status)) return kNarrowest;
  const std::size_t at = status.find("\nUmask:");
  if (at == std::string::npos) return kNarrowest;
  mode_t mask = 0;
  std::size_t i = status.find_first_not_of(" \t", at + 7);
  if (i == std::string::npos || status[i] < '0' || status[i] > '7') return kNarrowest;
  for (; i < status.size() && status[i] >= '0' && status[i] <= '7'; ++i) {
    mask = static_cast<mode_t>((mask << 3) | static_cast<mode_t>(status[i] - '0'));
  }
  return mask & 0777;
}

// The file a lock path guards: the log of "<log>.emit.lock", the file of
// "<file>.lock"; nothing for any other name.
std::string guarded_by(std::string_view lock_path) {
  for (const std::string_view suffix : {std::string_view(".emit.lock"), std::string_view(".lock")}) {
    if (lock_path.size() > suffix.size() && lock_path.ends_with(suffix)) {
      return std::string(lock_path.substr(0, lock_path.size() - suffix.size()));
    }
  }
  return {};
}

// The mode of a lock at `lock_path`: from the guarded file's own mode, or,
// before that file exists, from the mode the storage will create it with.
mode_t lock_mode_at(const std::string& lock_path) {
  const std::string guarded = guarded_by(lock_path);
  struct stat st{};
  if (!guarded.empty() && ::stat(guarded.c_str(), &st) == 0) return lock_mode_for(st.st_mode);
  return lock_mode_for(0666 & ~current_umask());
}

// An error of the lock file at `path`, naming it.
IoError lock_error(const std::string& path, IoError cause) {
  return owned_files::named_error("lock file", path, std::move(cause));
}

// Opens (creating it if absent, never truncating it) the lock file at
// `path`. Never through a symbolic link (a planted dangling one would make
// us create whatever it names) and never blocking (a FIFO planted there
// would stall the open until someone opened its other end): a link, a
// FIFO, a folder or a device fails at once. A lock made here gets `mode`
// whatever the umask; one of ours found wider than `mode` is narrowed (one
// left by an earlier version, created readable by all). Another user's
// lock stays as its owner made it. Where others can write the folder, a
// lock of another user is refused (owned_files::judge): whoever planted it
// there could hold it for ever.
[[nodiscard]] IoResult<UniqueFd> open_lock_file(const std::string& path, mode_t mode) {
  constexpr int kFlags = O_WRONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK;
  auto folder = owned_files::folder_of(path);
  if (!folder) return std::unexpected(lock_error(path, std::move(folder.error())));
  if (folder->name.empty()) return std::unexpected(lock_error(path, IoError::from_errno(EISDIR)));
  const auto open_at = [&](int flags) { return owned_files::open_at(folder->fd.get(), folder->name, flags, mode); };
  UniqueFd fd;
  bool created = false;
  // Created here, or found: a lock removed between the two opens is looked
  // for once more.
  for (int attempt = 0; attempt < 3 && !fd; ++attempt) {
    fd = open_at(kFlags | O_CREAT | O_EXCL);
    if (fd) {
      created = true;
      break;
    }
    if (errno != EEXIST) return std::unexpected(lock_error(path, IoError::last_os_error()));
    fd = open_at(kFlags);
    if (!fd && errno != ENOENT) return std::unexpected(lock_error(path, IoError::last_os_error()));
  }
  if (!fd) return std::unexpected(lock_error(path, IoError::from_errno(ENOENT)));
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(lock_error(path, IoError::last_os_error()));
  if (!S_ISREG(st.st_mode)) {
    return std::unexpected(lock_error(path, IoError::custom(IoErrorKind::InvalidInput, "not a regular file")));
  }
  if (auto r = owned_files::judge(*folder, st, owned_files::Entry::Lock, path); !r) {
    return std::unexpected(std::move(r.error()));
  }
  const mode_t bits = st.st_mode & 07777;
  const mode_t want = created ? mode : bits & mode;
  // A file system that keeps no modes leaves the lock as it is.
  if (st.st_uid == ::geteuid() && bits != want) (void)::fchmod(fd.get(), want);
  return fd;
}

struct LockFileState {
  UniqueFd fd;
  pid_t owner_pid;   // the process that opened `fd`
  std::string path;
  mode_t mode;       // the lock's mode, should it be made again
};

}  // namespace

IoStatus read_at(int fd, std::uint64_t offset, std::size_t len, std::string& out) {
  // The bytes are read over, not zeroed first.
  out.resize_and_overwrite(len, [](char*, std::size_t n) { return n; });
  std::size_t done = 0;
  while (done < len) {
    const ssize_t n = ::pread(fd, out.data() + done, len - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_error();
    }
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  out.resize(done);
  return {};
}

IoStatus append_whole(int fd, ByteView bytes, bool sync) {
  struct stat st{};
  if (::fstat(fd, &st) != 0) return os_error();
  const auto before = static_cast<std::uint64_t>(st.st_size);
  std::size_t done = 0;
  IoStatus r = owned_files::write_all(fd, bytes, done);
  if (r && sync) r = owned_files::sync_fd(fd);
  if (r) return r;
  // Cut only bytes of our own: when the file grew beyond them, a writer
  // that takes no lock appended behind ours, and its line stays.
  if (::fstat(fd, &st) == 0 && static_cast<std::uint64_t>(st.st_size) == before + done) {
    while (::ftruncate(fd, static_cast<off_t>(before)) != 0 && errno == EINTR) {
    }
  }
  return r;
}

struct FsStorage::LockFile {
  LockFile(UniqueFd fd, std::string path, mode_t mode)
      : inner("inner lock_file mutex", std::move(fd), ::getpid(), std::move(path), mode) {}
  qz_base::PoisonMutex<LockFileState> inner;
};

FsStorage::FsStorage() : lock_files_("fs storage lock_files mutex") {}
FsStorage::~FsStorage() = default;

IoResult<Bytes> FsStorage::read_bytes(const std::string& path) {
  return owned_files::read_regular(path, owned_files::kMaxLogFileBytes);
}

// The files read without following a link are keystore files and the
// agents policy.
IoResult<Bytes> FsStorage::read_bytes_no_follow(const std::string& path) {
  return owned_files::read_regular(path, owned_files::kMaxKeystoreFileBytes, owned_files::FinalLink::Refuse);
}

IoStatus FsStorage::write_bytes(const std::string& path, ByteView bytes, FileMode mode) {
  if (auto r = create_parent_dirs(path, mode); !r) return r;
  // Keys and kits replace the file whole: never written through a link
  // or into a special file, and never seen half-written.
  if (mode == FileMode::Secret) return owned_files::replace_file(path, bytes, owned_files::replaced_mode(mode));
  auto fd = owned_files::open_entry(path, O_WRONLY | O_CREAT | O_CLOEXEC | O_TRUNC, 0666, owned_files::Entry::File);
  if (!fd) return std::unexpected(std::move(fd.error()));
  return owned_files::write_all(fd->get(), bytes);
}

IoStatus FsStorage::append_bytes(const std::string& path, ByteView bytes) {
  if (auto r = create_parent_dirs(path); !r) return r;
  auto fd = open_append(path);
  if (!fd) return std::unexpected(fd.error());
  return append_whole(fd->get(), bytes);
}

bool FsStorage::exists(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0;
}

IoResult<std::vector<std::string>> FsStorage::list(const std::string& dir) {
  std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(dir.c_str()), &::closedir);
  if (!d) return os_error();
  std::vector<std::string> out;
  for (;;) {
    errno = 0;
    const dirent* e = ::readdir(d.get());
    if (e == nullptr) {
      if (errno != 0) return os_error();
      break;
    }
    const std::string_view name(e->d_name);
    if (name == "." || name == "..") continue;
    out.push_back(sp::join(dir, name));
  }
  return out;
}

IoStatus FsStorage::rename(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return os_error();
  return {};
}

IoStatus FsStorage::remove(const std::string& path) {
  if (::unlink(path.c_str()) != 0) return os_error();
  return {};
}

IoStatus FsStorage::create_dir_all(const std::string& path) {
  return owned_files::create_dirs(path, dir_bits(FileMode::Normal), false);
}

IoStatus FsStorage::cas_write(const std::string& path, std::optional<ByteView> expected, ByteView bytes,
                              FileMode mode) {
  return cas_update(
      path,
      [&](std::optional<ByteView> current) -> IoResult<ByteView> {
        const bool same = current.has_value() == expected.has_value() &&
                          (!current.has_value() || std::ranges::equal(*current, *expected));
        if (!same) return std::unexpected(IoError::custom(IoErrorKind::AlreadyExists, kCasMismatch));
        return bytes;
      },
      mode);
}

IoStatus FsStorage::cas_update(const std::string& path, const UpdateFn& update, FileMode mode) {
  const std::string target = sp::normalize(path);
  const sp::Split parts = sp::split(target);
  const std::string dir = parts.parent.empty() ? std::string(".") : parts.parent;
  if (auto r = owned_files::create_dirs(dir, dir_bits(mode), false); !r) return r;

  const bool utf8_name = parts.name.has_value() && qz_base::is_utf8(*parts.name);
  const std::string lock_path = sp::join(dir, (utf8_name ? *parts.name : std::string("qz_cas")) + ".lock");

  // The target gets exactly replaced_mode(mode), whatever the umask.
  return with_lock(lock_path, LOCK_EX, lock_mode_for(owned_files::replaced_mode(mode)), [&]() -> IoStatus {
    std::optional<Bytes> current;
    // The old content may be key material: wiped on every way out.
    struct Wipe {
      std::optional<Bytes>& bytes;
      ~Wipe() {
        if (bytes && !bytes->empty()) qz_base::secure_wipe(bytes->data(), bytes->size());
      }
    } wipe{current};
    // Read like any owned file, and the file itself: a link is refused,
    // as the rename below would replace the link, not what it names.
    auto read = owned_files::read_regular(target, owned_files::kMaxKeystoreFileBytes, owned_files::FinalLink::Refuse);
    if (read) {
      current = std::move(*read);
    } else if (read.error().os_code != ENOENT) {
      return std::unexpected(read.error());
    }
    auto next = update(current ? std::optional<ByteView>(*current) : std::nullopt);
    if (!next) return std::unexpected(next.error());
    if (auto r = owned_files::create_dirs(dir, dir_bits(mode), false); !r) return r;
    return owned_files::replace_file(target, *next, owned_files::replaced_mode(mode));
  });
}

IoResult<Bytes> FsStorage::read_bytes_tail(const std::string& path, std::uint64_t n) {
  perf::StageTimer open_stage("emit:tip_refresh.open");
  UniqueFd fd = UniqueFd::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  const int open_err = errno;
  open_stage.stop();
  if (!fd) return os_error(open_err);

  perf::StageTimer metadata_stage("emit:tip_refresh.metadata");
  struct stat st{};
  const bool stat_ok = ::fstat(fd.get(), &st) == 0;
  const int stat_err = errno;
  metadata_stage.stop();
  if (!stat_ok) return os_error(stat_err);

  perf::StageTimer read_stage("emit:tip_refresh.read");
  const auto size = static_cast<std::uint64_t>(st.st_size);
  const std::uint64_t offset = n >= size ? 0 : size - n;
  if (offset != 0 && ::lseek(fd.get(), static_cast<off_t>(offset), SEEK_SET) < 0) return os_error();
  Bytes out;
  out.reserve(static_cast<std::size_t>(size - offset));
  if (auto r = read_to_end(fd.get(), out); !r) return std::unexpected(r.error());
  return out;
}

IoResult<std::unique_ptr<AppendWriter>> FsStorage::open_append_writer(const std::string& path) {
  if (auto r = create_parent_dirs(path); !r) return std::unexpected(r.error());
  auto fd = open_append(path);
  if (!fd) return std::unexpected(fd.error());
  return std::make_unique<FdAppendWriter>(std::move(*fd));
}

IoStatus FsStorage::with_advisory_lock(const std::string& lock_path, const std::function<IoStatus()>& fn) {
  return with_lock(lock_path, LOCK_EX, std::nullopt, fn);
}

// The in-process mutex is taken whole either way: the threads of one
// process share the lock file's descriptor, and so its flock.
IoStatus FsStorage::with_shared_advisory_lock(const std::string& lock_path, const std::function<IoStatus()>& fn) {
  return with_lock(lock_path, LOCK_SH, std::nullopt, fn);
}

IoStatus FsStorage::with_lock(const std::string& lock_path, int operation, std::optional<mode_t> mode,
                              const std::function<IoStatus()>& fn) {
  std::shared_ptr<LockFile> handle;
  {
    auto map = lock_files_.lock();
    std::string key = sp::normalize(lock_path);
    if (auto it = map->find(key); it != map->end()) {
      handle = it->second;
    } else {
      const sp::Split parts = sp::split(key);
      if (!parts.parent.empty()) {
        if (auto r = create_dir_all(parts.parent); !r) return r;
      }
      const mode_t bits = mode ? *mode : lock_mode_at(key);
      auto fd = open_lock_file(key, bits);
      if (!fd) return std::unexpected(fd.error());
      handle = std::make_shared<LockFile>(std::move(*fd), key, bits);
      map->emplace(std::move(key), handle);
    }
  }

  auto state = handle->inner.lock();
  // A descriptor inherited across fork() shares its open file description
  // (and so its flock) with the parent; the child needs one of its own to
  // exclude the parent.
  if (state->owner_pid != ::getpid()) {
    state->fd.reset();
    auto fd = open_lock_file(state->path, state->mode);
    if (!fd) return std::unexpected(fd.error());
    state->fd = std::move(*fd);
    state->owner_pid = ::getpid();
  }
  const int fd = state->fd.get();
  while (::flock(fd, operation) != 0) {
    if (errno != EINTR) return os_error();
  }
  // Released on every way out, a panicking callable included; a failure to
  // release is ignored.
  struct Unlock {
    int fd;
    ~Unlock() { ::flock(fd, LOCK_UN); }
  } unlock{fd};
  return fn();
}

}  // namespace qz_core
