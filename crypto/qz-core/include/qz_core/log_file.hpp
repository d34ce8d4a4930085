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
#include "qz_core/json_text_reader.hpp"
#include "qz_core/storage.hpp"
#include "qz_core/unique_fd.hpp"

namespace qz_core {

// The lines of one log file, read whole at open, and a cursor over them.
class LogFileReader {
 public:
  enum class Lines {
    All,       // every line, a last one without its line feed included
    Complete,  // a last line without its line feed is not written yet: left out
  };
  // Fails with Error::Io when the read fails, and with the "log file"
  // malformed error when the bytes are not UTF-8 as a whole (of the lines
  // read: a left-out last line may end inside a character).
  [[nodiscard]] static Result<LogFileReader> open(const std::string& path, Storage& storage, Lines lines = Lines::All);

  // The next non-empty line parsed as JSON (or its Error::Json; the lines
  // after a bad one are still delivered); nullopt at the end.
  std::optional<Result<Json>> next();
  // The 1-based number of the line `next` delivered last (0 before).
  std::size_t line_number() const { return line_; }

 private:
  LogFileReader(Bytes bytes, std::size_t end) : bytes_(std::move(bytes)), end_(end) {}
  // The file's bytes as read; lines are parsed where they lie.
  Bytes bytes_;
  std::size_t end_ = 0;  // the lines read end here
  std::size_t pos_ = 0;  // where the next line starts
  std::size_t line_ = 0;
  std::unique_ptr<JsonTextReader> json_ = std::make_unique<JsonTextReader>();
};

// How far a start-up scan read one log: the file (device and inode) and
// the offset just past its last complete line. The writer's first tip
// refresh starts there when the file is still the same and not shorter.
struct ScanMark {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t offset = 0;
};

// The longest last line without its line feed that mend_log_end judges:
// the start of a longer one is not looked for.
inline constexpr std::uint64_t kMaxTornTailBytes = std::uint64_t{16} << 20;

// Mends the end of the log open at `fd` (for writing, with O_APPEND); the
// caller holds the log's exclusive append lock. A file that ends inside a
// line holds either a whole envelope line that only lacks its line feed
// (the bytes after the last line feed are one JSON object, from "{" to
// "}"), which gets it, or the torn start of one (a writer died mid-line),
// which is cut back to the line feed before it. A tail longer than
// `max_tail` is ended with a line feed. Answers the file's size after, or
// the I/O error of a failed read, write or truncate, the file as it was.
[[nodiscard]] IoResult<std::uint64_t> mend_log_end(int fd, std::uint64_t max_tail = kMaxTornTailBytes);

class LogFileWriter;
// A writer is owned behind this mutex and shared by everyone who appends.
using SharedLogFileWriter = std::shared_ptr<qz_base::PoisonMutex<LogFileWriter>>;

class LogFileWriter {
  struct Key {};

 public:
  // Prepares `path` for appending: creates its parent directory and, when
  // the file ends inside a line (an interrupted writer), mends its end
  // (mend_log_end) so the next line starts on its own. The file itself is
  // created by the first append. With `repair_lock`, that repair runs under
  // the exclusive advisory lock of that path, the append lock of the file;
  // without it the repair waits for the first append, which its caller
  // runs under that lock (append_line, append_beside_others).
  [[nodiscard]] static Result<SharedLogFileWriter> open(const std::string& path, std::shared_ptr<Storage> storage,
                                          const std::string& repair_lock = {});

  LogFileWriter(Key, std::string path, std::shared_ptr<Storage> storage, std::uint64_t size);

  // Appends one whole line (with its line feed) in one write and adds its
  // length to the known size; the caller holds the file's exclusive append
  // lock. When the file was seen to end inside a line (at open or by the
  // last tip refresh), its end is mended first (mend_log_end). Opens the
  // append writer on first use, or falls back to Storage::append_bytes
  // when the storage offers none.
  [[nodiscard]] Status append_line(ByteView line);

  // Appends one line for a caller that does not hold the append lock
  // `lock_path`: with `shared`, under its shared side (appenders that need
  // not exclude each other), else under no lock (a file of one writer).
  // A file found ending inside a line is mended and appended to under the
  // exclusive lock instead, so that no appender is half-way through a line
  // the mend would take for torn.
  [[nodiscard]] static Status append_beside_others(const SharedLogFileWriter& writer, const std::string& lock_path,
                                                   bool shared, ByteView line);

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
  // Set once, before the first append, by the runtime's start-up scan;
  // taken by the first tip refresh.
  std::optional<ScanMark>& scan_mark() { return scan_mark_; }
  // Set by a tip refresh, under the append lock: whether the file now ends
  // inside a line.
  void set_open_end(bool open_end) { open_end_ = open_end; }
  bool open_end() const { return open_end_; }

 private:
  std::string path_;
  std::shared_ptr<Storage> storage_;
  std::unique_ptr<AppendWriter> append_writer_;
  qz_base::PoisonMutex<std::optional<UniqueFd>> tail_file_{"log_file reader mutex"};
  std::atomic<std::uint64_t> known_size_;
  bool no_append_writer_ = false;  // the storage offered no append writer
  bool tail_by_storage_ = false;   // the tail file failed to open
  std::optional<ScanMark> scan_mark_;
  bool open_end_ = false;

  [[nodiscard]] Status write_line(ByteView line);
  [[nodiscard]] Status mend_end();
  // Whether the file ends inside a line, looked at only when it has grown
  // or shrunk behind this writer's back.
  bool ends_inside_a_line();
};

}  // namespace qz_core
