#include "files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "qz_base/utf8.hpp"
#include "owned_files.hpp"
#include "runtime/keystore_files.hpp"

namespace qz_core::runtime_export::files {
namespace {

Error os_error() { return Error(IoError::last_os_error()); }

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
  if (mode == FileMode::Secret) {
    const std::size_t slash = path.rfind('/');
    keystore_files::remove_dead_temps(slash == std::string::npos ? std::string(".") : path.substr(0, slash + 1));
  }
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

Status sync_dir(const std::string& dir) {
  if (auto r = owned_files::sync_dir(dir); !r) return std::unexpected(Error(r.error()));
  return {};
}

}  // namespace qz_core::runtime_export::files
