#pragma once
// NDJSON log files: the whole-file line reader and the append-only writer of
// one log (opened with the repair of a torn last line).
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "qz_base/sync.hpp"
#include "qz_core/error.hpp"
#include "qz_core/json.hpp"
#include "qz_core/storage.hpp"
#include "qz_core/unique_fd.hpp"

namespace qz_core {

// The lines of one log file, read whole at open, and a cursor over them.
class LogFileReader {
 public:
  // Fails with Error::Io when the read fails, and with the "log file"
  // malformed error when the bytes are not UTF-8 as a whole.
  [[nodiscard]] static Result<LogFileReader> open(const std::string& path, Storage& storage);

  // The next non-empty line parsed as JSON (or its Error::Json; the lines
  // after a bad one are still delivered); nullopt at the end.
  std::optional<Result<Json>> next();

 private:
  explicit LogFileReader(std::vector<std::string> lines) : lines_(std::move(lines)) {}
  std::vector<std::string> lines_;
  std::size_t pos_ = 0;
};

class LogFileWriter;
// A writer is owned behind this mutex and shared by everyone who appends.
using SharedLogFileWriter = std::shared_ptr<qz_base::PoisonMutex<LogFileWriter>>;

class LogFileWriter {
  struct Key {};

 public:
  // Prepares `path` for appending: creates its parent directory and, when
  // the file ends inside a line (an interrupted writer), appends one line
  // feed so the next line starts on its own. The file itself is created by
  // the first append.
  [[nodiscard]] static Result<SharedLogFileWriter> open(const std::string& path, std::shared_ptr<Storage> storage);

  LogFileWriter(Key, std::string path, std::shared_ptr<Storage> storage, std::uint64_t size);

  // Appends one whole line (with its line feed) in one write and adds its
  // length to the known size. Opens the append writer on first use, or
  // falls back to Storage::append_bytes when the storage offers none.
  [[nodiscard]] Status append_line(ByteView line);

  const std::string& path() const { return path_; }
  const std::shared_ptr<Storage>& storage() const { return storage_; }
  std::unique_ptr<AppendWriter>& append_writer() { return append_writer_; }
  // Read-only handle for tail reads, opened on first use.
  qz_base::PoisonMutex<std::optional<UniqueFd>>& tail_file() { return tail_file_; }
  std::atomic<std::uint64_t>& known_size() { return known_size_; }
  bool no_append_writer() const { return no_append_writer_; }
  void set_no_append_writer() { no_append_writer_ = true; }
  bool tail_by_storage() const { return tail_by_storage_; }
  void set_tail_by_storage() { tail_by_storage_ = true; }

 private:
  std::string path_;
  std::shared_ptr<Storage> storage_;
  std::unique_ptr<AppendWriter> append_writer_;
  qz_base::PoisonMutex<std::optional<UniqueFd>> tail_file_{"log_file reader mutex"};
  std::atomic<std::uint64_t> known_size_;
  bool no_append_writer_ = false;  // the storage offered no append writer
  bool tail_by_storage_ = false;   // the tail file failed to open
};

}  // namespace qz_core
