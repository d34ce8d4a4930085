#pragma once
// The file-system Storage over POSIX calls. One instance per runtime, shared
// by std::shared_ptr among the runtime, its log writers and the keystore.
#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include "qz_base/sync.hpp"
#include "qz_core/storage.hpp"

namespace qz_core {

// Appends all of `bytes` to the file open on `fd` (opened with O_APPEND)
// and, with `sync`, flushes the file to disk. When a write fails or stops
// short, or the sync fails, the file is cut back to the size it had before
// and the failure is returned: a failed append leaves the file as it was,
// with no torn line behind. The caller holds the lock that keeps the
// file's other appenders out meanwhile.
[[nodiscard]] IoStatus append_whole(int fd, ByteView bytes, bool sync = false);

// Reads up to `len` bytes at `offset` of the file open on `fd` into `out`,
// retrying interrupted and short reads. Stops early only at the end of the
// file (one that shrank meanwhile): `out` then holds what was there.
[[nodiscard]] IoStatus read_at(int fd, std::uint64_t offset, std::size_t len, std::string& out);

class FsStorage : public Storage {
 public:
  FsStorage();
  ~FsStorage() override;
  FsStorage(const FsStorage&) = delete;
  FsStorage& operator=(const FsStorage&) = delete;

  [[nodiscard]] IoResult<Bytes> read_bytes(const std::string& path) override;
  [[nodiscard]] IoResult<Bytes> read_bytes_no_follow(const std::string& path) override;
  [[nodiscard]] IoStatus write_bytes(const std::string& path, ByteView bytes, FileMode mode = FileMode::Normal) override;
  [[nodiscard]] IoStatus append_bytes(const std::string& path, ByteView bytes) override;
  bool exists(const std::string& path) override;
  [[nodiscard]] IoResult<std::vector<std::string>> list(const std::string& dir) override;
  [[nodiscard]] IoStatus rename(const std::string& from, const std::string& to) override;
  [[nodiscard]] IoStatus remove(const std::string& path) override;
  [[nodiscard]] IoStatus create_dir_all(const std::string& path) override;
  [[nodiscard]] IoStatus cas_write(const std::string& path, std::optional<ByteView> expected, ByteView bytes,
                     FileMode mode = FileMode::Normal) override;
  [[nodiscard]] IoStatus cas_update(const std::string& path, const UpdateFn& update, FileMode mode = FileMode::Normal) override;
  [[nodiscard]] IoResult<Bytes> read_bytes_tail(const std::string& path, std::uint64_t n) override;
  [[nodiscard]] IoResult<std::unique_ptr<AppendWriter>> open_append_writer(const std::string& path) override;
  [[nodiscard]] IoStatus with_advisory_lock(const std::string& lock_path, const std::function<IoStatus()>& fn) override;
  [[nodiscard]] IoStatus with_shared_advisory_lock(const std::string& lock_path,
                                                   const std::function<IoStatus()>& fn) override;

 private:
  // `mode`: the mode of the lock file, should it be made; by default it
  // follows the file the lock path guards (see lock_mode_at).
  [[nodiscard]] IoStatus with_lock(const std::string& lock_path, int operation, std::optional<mode_t> mode,
                                   const std::function<IoStatus()>& fn);
  // One open lock file behind its own (non re-entrant) mutex.
  struct LockFile;
  // Lock path (compared by components) -> handle. Entries live as long as
  // the storage; the lock files themselves are never deleted.
  qz_base::PoisonMutex<std::unordered_map<std::string, std::shared_ptr<LockFile>>> lock_files_;
};

}  // namespace qz_core
