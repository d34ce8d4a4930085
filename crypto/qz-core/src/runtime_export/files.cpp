#include "files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <optional>
#include <variant>

#include "qz_base/utf8.hpp"
#include "owned_files.hpp"
#include "runtime/keystore_files.hpp"

namespace qz_core::runtime_export::files {
namespace {

Error os_error() { return Error(IoError::last_os_error()); }

// The folder `path` lies in ("." for a bare name) and its final name.
std::pair<std::string, std::string> dir_and_name(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return {".", path};
  return {path.substr(0, slash + 1), path.substr(slash + 1)};
}

// A backup "<name>.previous.*" beside `path` that is another link to the
// file `st` describes: what a replace stopped before its rename left.
std::optional<std::string> backup_linked_to(const std::string& path, const struct stat& st) {
  if (st.st_nlink < 2) return std::nullopt;
  const auto [dir, name] = dir_and_name(path);
  std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(dir.c_str()), &::closedir);
  if (!d) return std::nullopt;
  const std::string prefix = name + ".previous.";
  while (const dirent* e = ::readdir(d.get())) {
    if (!std::string_view(e->d_name).starts_with(prefix)) continue;
    struct stat other{};
    if (::fstatat(::dirfd(d.get()), e->d_name, &other, AT_SYMLINK_NOFOLLOW) == 0 && other.st_dev == st.st_dev &&
        other.st_ino == st.st_ino) {
      return join(dir, e->d_name);
    }
  }
  return std::nullopt;
}

// Links `path` to its first free backup name (as move_aside picks it) and
// answers that name, or the errno of the failed link.
std::variant<std::string, int> link_aside(const std::string& path, const std::string& stamp) {
  const std::string base = path + ".previous." + stamp;
  for (unsigned i = 0;; ++i) {
    std::string to = i == 0 ? base : base + "." + std::to_string(i);
    if (::link(path.c_str(), to.c_str()) == 0) return to;
    if (errno != EEXIST) return errno;
  }
}

// Errors of link(2) that say this file cannot get a second name here,
// where a rename still works.
bool no_hard_link(int code) { return code == EPERM || code == EOPNOTSUPP || code == ENOTSUP || code == EMLINK; }

// What killed writers of keystore files left beside a secret's path goes
// before a new secret is written there: each may hold a whole key.
void sweep_before(const std::string& path, FileMode mode) {
  if (mode == FileMode::Secret) keystore_files::remove_dead_temps(dir_and_name(path).first);
}

}  // namespace

std::string join(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  return dir.back() == '/' ? dir + name : dir + "/" + name;
}

Result<std::vector<std::string>> regular_files_sorted(const std::string& dir) {
  std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(dir.c_str()), &::closedir);
  if (!d) return std::unexpected(os_error());
  std::vector<std::string> out;
  for (;;) {
    errno = 0;
    const dirent* e = ::readdir(d.get());
    if (e == nullptr) break;
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    bool regular = e->d_type == DT_REG;
    if (e->d_type == DT_UNKNOWN) {
      struct stat st{};
      regular = ::fstatat(::dirfd(d.get()), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode);
    }
    if (regular && qz_base::is_utf8(name)) out.push_back(name);
  }
  std::sort(out.begin(), out.end());
  return out;
}

bool is_directory(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool is_regular_file(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool exists(const std::string& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0;
}

Result<Bytes> read_file(const std::string& path, std::uint64_t max_bytes) {
  auto r = owned_files::read_regular(path, max_bytes);
  if (!r) return std::unexpected(Error(std::move(r.error())));
  return std::move(*r);
}

Status create_dirs(const std::string& dir, unsigned mode) {
  if (auto r = owned_files::create_dirs(dir, static_cast<mode_t>(mode), true); !r) return std::unexpected(Error(r.error()));
  return {};
}

Status write_file(const std::string& path, ByteView bytes, FileMode mode) {
  // The secrets the exchange writes are keystore files: a keystore write
  // first clears what killed writers of any keystore file left beside it.
  sweep_before(path, mode);
  if (auto r = owned_files::replace_file(path, bytes, owned_files::replaced_mode(mode)); !r) {
    return std::unexpected(Error(r.error()));
  }
  return {};
}

Status move_aside(const std::string& path, const std::string& stamp) {
  const std::string base = path + ".previous." + stamp;
  for (unsigned i = 0;; ++i) {
    const std::string to = i == 0 ? base : base + "." + std::to_string(i);
    if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
    if (errno == EEXIST) continue;
    if (errno == EINVAL || errno == ENOSYS) {
      // A file system without no-replace renames: check, then rename.
      if (exists(to)) continue;
      if (::rename(path.c_str(), to.c_str()) == 0) return {};
    }
    return std::unexpected(os_error());
  }
}

Status replace_keeping_backup(const std::string& path, ByteView bytes, FileMode mode, const std::string& stamp) {
  const auto aside_then_write = [&]() -> Status {
    if (auto m = move_aside(path, stamp); !m) return m;
    return write_file(path, bytes, mode);
  };
  struct stat old{};
  if (::lstat(path.c_str(), &old) != 0 || !S_ISREG(old.st_mode)) return aside_then_write();
  std::optional<std::string> backup = backup_linked_to(path, old);
  const bool made = !backup;
  if (made) {
    auto linked = link_aside(path, stamp);
    if (const int* code = std::get_if<int>(&linked)) {
      if (no_hard_link(*code)) return aside_then_write();
      return std::unexpected(Error(IoError::from_errno(*code)));
    }
    backup = std::get<std::string>(std::move(linked));
  }
  sweep_before(path, mode);
  auto staged = owned_files::stage_file(path, bytes, owned_files::replaced_mode(mode));
  auto done = staged ? staged->commit() : IoStatus(std::unexpected(std::move(staged.error())));
  if (done) return {};
  // Undone: the old file goes back when the new one took its name (only
  // the folder sync failed), else the link made here goes.
  struct stat now{};
  const bool swapped = ::lstat(path.c_str(), &now) == 0 && (now.st_dev != old.st_dev || now.st_ino != old.st_ino);
  if (swapped) {
    (void)::rename(backup->c_str(), path.c_str());
  } else if (made) {
    (void)::unlink(backup->c_str());
  }
  return std::unexpected(Error(std::move(done.error())));
}

Result<Installed> install_file(const std::string& path, ByteView bytes, FileMode mode, const std::string& stamp) {
  if (!exists(path)) {
    if (auto w = write_file(path, bytes, mode); !w) return std::unexpected(std::move(w.error()));
    return Installed::Written;
  }
  auto current = read_file(path);
  if (current && std::ranges::equal(*current, bytes)) return Installed::Unchanged;
  if (auto w = replace_keeping_backup(path, bytes, mode, stamp); !w) return std::unexpected(std::move(w.error()));
  return Installed::Replaced;
}

Status sync_dir(const std::string& dir) {
  if (auto r = owned_files::sync_dir(dir); !r) return std::unexpected(Error(r.error()));
  return {};
}

}  // namespace qz_core::runtime_export::files
