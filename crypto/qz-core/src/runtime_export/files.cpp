#include "files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include "qz_base/utf8.hpp"
#include "qz_core/fs_storage.hpp"
#include "qz_core/unique_fd.hpp"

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
  return ::stat(path.c_str(), &st) == 0;
}

Result<Bytes> read_file(const std::string& path) {
  FsStorage fs;
  auto r = fs.read_bytes(path);
  if (!r) return std::unexpected(Error(std::move(r.error())));
  return std::move(*r);
}

Status create_dirs(const std::string& dir, unsigned mode) {
  if (dir.empty() || is_directory(dir)) return {};
  const std::filesystem::path p(dir);
  if (p.has_parent_path() && p.parent_path() != p) {
    if (auto r = create_dirs(p.parent_path().string(), mode); !r) return r;
  }
  if (::mkdir(dir.c_str(), static_cast<mode_t>(mode)) == 0 || (errno == EEXIST && is_directory(dir))) return {};
  return std::unexpected(os_error());
}

Status write_file(const std::string& path, ByteView bytes, FileMode mode) {
  const bool secret = mode == FileMode::Secret;
  UniqueFd fd = UniqueFd::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | (secret ? 0 : O_TRUNC), secret ? 0600 : 0666);
  if (!fd) return std::unexpected(os_error());
  if (secret && (::fchmod(fd.get(), 0600) != 0 || ::ftruncate(fd.get(), 0) != 0)) return std::unexpected(os_error());
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_error());
    }
    done += static_cast<std::size_t>(n);
  }
  while (::fsync(fd.get()) != 0) {
    if (errno != EINTR) return std::unexpected(os_error());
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
  UniqueFd fd = UniqueFd::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (!fd) return std::unexpected(os_error());
  while (::fsync(fd.get()) != 0) {
    if (errno != EINTR) return std::unexpected(os_error());
  }
  return {};
}

}  // namespace qz_core::runtime_export::files
