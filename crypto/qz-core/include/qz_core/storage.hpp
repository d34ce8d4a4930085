#pragma once
// The engine's one interface to files. Every operation but `exists` reports
// the operating system's I/O error (IoError); callers wrap it in Error::Io
// or map it. FsStorage is the only implementation.
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "qz_core/io_error.hpp"

namespace qz_core {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;
template <class T>
using IoResult = std::expected<T, IoError>;
using IoStatus = std::expected<void, IoError>;

// How a file the storage creates is protected: Normal files get 0666 less
// the umask; Secret files (keys, publisher states, kits) get 0600, and a
// write of one is synced to disk together with its directory entry.
enum class FileMode { Normal, Secret };

// An owned append-only byte writer on one open file.
class AppendWriter {
 public:
  virtual ~AppendWriter() = default;
  // Writes all bytes; a line handed over in one call reaches the file in
  // one write(2) unless the kernel reports a short write. A write that
  // fails (a full disk) leaves the file as it was.
  [[nodiscard]] virtual IoStatus write_all(ByteView bytes) = 0;
  [[nodiscard]] virtual IoStatus flush() = 0;
};

class Storage {
 public:
  virtual ~Storage() = default;

  [[nodiscard]] virtual IoResult<Bytes> read_bytes(const std::string& path) = 0;
  // read_bytes for files the engine owns (keystore files, the agents
  // policy): a symbolic link at `path` is refused (ELOOP), not followed.
  [[nodiscard]] virtual IoResult<Bytes> read_bytes_no_follow(const std::string& path) = 0;
  [[nodiscard]] virtual IoStatus write_bytes(const std::string& path, ByteView bytes, FileMode mode = FileMode::Normal) = 0;
  // All of `bytes` at the end of the file, or (on failure) nothing.
  [[nodiscard]] virtual IoStatus append_bytes(const std::string& path, ByteView bytes) = 0;
  virtual bool exists(const std::string& path) = 0;
  [[nodiscard]] virtual IoResult<std::vector<std::string>> list(const std::string& dir) = 0;
  [[nodiscard]] virtual IoStatus rename(const std::string& from, const std::string& to) = 0;
  [[nodiscard]] virtual IoStatus remove(const std::string& path) = 0;
  [[nodiscard]] virtual IoStatus create_dir_all(const std::string& path) = 0;
  // Compare-and-swap replacement under the target's ".lock" file; a
  // mismatch with `expected` is IoErrorKind::AlreadyExists with the text
  // "cas_write: prior snapshot does not match on-disk state".
  [[nodiscard]] virtual IoStatus cas_write(const std::string& path, std::optional<ByteView> expected, ByteView bytes,
                             FileMode mode = FileMode::Normal) = 0;
  // Read-modify-write under the same ".lock" file: `update` gets the file's
  // current bytes (none when it does not exist) and answers the bytes that
  // replace them, which must stay valid until cas_update returns; an error
  // from `update` ends the call with nothing written. Richer results travel
  // out through the callable's captures. Like cas_write, the new content is
  // synced in a temporary file, renamed over the file and the directory is
  // synced.
  using UpdateFn = std::function<IoResult<ByteView>(std::optional<ByteView> current)>;
  [[nodiscard]] virtual IoStatus cas_update(const std::string& path, const UpdateFn& update, FileMode mode = FileMode::Normal) = 0;
  [[nodiscard]] virtual IoResult<Bytes> read_bytes_tail(const std::string& path, std::uint64_t n) = 0;
  // May answer an empty pointer, in which case callers use append_bytes.
  [[nodiscard]] virtual IoResult<std::unique_ptr<AppendWriter>> open_append_writer(const std::string& path) = 0;
  // Runs `fn` once under the in-process mutex and the exclusive flock of
  // `lock_path`. Richer results travel out through the callable's captures.
  [[nodiscard]] virtual IoStatus with_advisory_lock(const std::string& lock_path, const std::function<IoStatus()>& fn) = 0;
  // Runs `fn` once under the in-process mutex and the shared flock of
  // `lock_path`: it excludes a holder of the exclusive lock, not other
  // holders of the shared one in other processes. A storage without shared
  // locks takes the exclusive one.
  [[nodiscard]] virtual IoStatus with_shared_advisory_lock(const std::string& lock_path,
                                                           const std::function<IoStatus()>& fn) {
    return with_advisory_lock(lock_path, fn);
  }
};

}  // namespace qz_core
