#include "qz_core/log_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <simdjson.h>

#include <algorithm>
#include <cerrno>
#include <string_view>

#include "qz_base/utf8.hpp"
#include "qz_core/fs_storage.hpp"
#include "qz_core/pathutil.hpp"
#include "owned_files.hpp"

namespace qz_core {

namespace {

std::optional<std::uint64_t> file_size(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(st.st_size);
}

// The file's last byte, or none when it cannot be read.
std::optional<std::uint8_t> last_byte(const std::string& path) {
  UniqueFd fd = UniqueFd::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (!fd) return std::nullopt;
  if (::lseek(fd.get(), -1, SEEK_END) < 0) return std::nullopt;
  std::uint8_t b = 0;
  for (;;) {
    const ssize_t n = ::read(fd.get(), &b, 1);
    if (n == 1) return b;
    if (n < 0 && errno == EINTR) continue;
    return std::nullopt;
  }
}

}  // namespace

Result<LogFileReader> LogFileReader::open(const std::string& path, Storage& storage, Lines which) {
  auto bytes = storage.read_bytes(path);
  if (!bytes) return std::unexpected(Error(std::move(bytes.error())));
  std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  // A writer beside us may be half-way through its last line.
  if (which == Lines::Complete) text = text.substr(0, text.rfind('\n') + 1);
  // simdjson's check is many times faster; the platform's names the fault.
  if (!simdjson::validate_utf8(text.data(), text.size())) {
    if (auto bad = qz_base::check_utf8(text)) {
      return std::unexpected(Error::malformed("log file", "log file is not valid UTF-8: " + bad->message()));
    }
  }
  const std::size_t end = text.size();
  return LogFileReader(std::move(*bytes), end);
}

std::optional<Result<Json>> LogFileReader::next() {
  const std::string_view all(reinterpret_cast<const char*>(bytes_.data()), bytes_.size());
  while (pos_ < end_) {
    std::size_t lf = all.find('\n', pos_);
    if (lf == std::string_view::npos || lf > end_) lf = end_;
    const std::string_view line = all.substr(pos_, lf - pos_);
    pos_ = lf + 1;
    ++line_;
    if (line.empty()) continue;
    // The bytes after a line (its line feed, the lines that follow) serve
    // as the parser's padding; only the last lines need a copy.
    auto value = lf + JsonTextReader::padding() <= all.size() ? json_->parse_padded(line) : json_->parse(line);
    if (!value) return Result<Json>(std::unexpected(Error(std::move(value.error()))));
    return Result<Json>(std::move(*value));
  }
  return std::nullopt;
}

LogFileWriter::LogFileWriter(Key, std::string path, std::shared_ptr<Storage> storage, std::uint64_t size)
    : path_(std::move(path)), storage_(std::move(storage)), known_size_(size) {}

namespace {

[[nodiscard]] IoStatus pread_exact(int fd, std::uint64_t offset, std::size_t len, std::string& out) {
  if (auto r = read_at(fd, offset, len, out); !r) return r;
  if (out.size() != len) return std::unexpected(IoError::custom(IoErrorKind::Other, "log file shrank while its end was read"));
  return {};
}

// A whole envelope line: one JSON object, laid out from "{" to "}" without
// blanks around it. No proper start of such a line is one: its outermost
// brace closes only at its end.
bool is_whole_line(std::string_view text) {
  if (text.size() < 2 || text.front() != '{' || text.back() != '}') return false;
  // Rarely needed: a parser of its own keeps no memory of a long line.
  simdjson::dom::parser parser;
  const simdjson::padded_string padded(text);
  simdjson::dom::element root;
  if (parser.parse(padded).get(root) != simdjson::SUCCESS) return false;
  return root.is_object();
}

// Where the bytes after the file's last line feed start, and whether they
// form a whole line; none when that line is longer than `max_tail`.
struct Tail {
  std::uint64_t start = 0;
  bool whole = false;
};

[[nodiscard]] IoResult<std::optional<Tail>> read_tail_line(int fd, std::uint64_t size, std::uint64_t max_tail) {
  // Windows growing by doubling, the last one just past the cap: at most
  // about twice the tail's bytes are read.
  std::uint64_t window = std::min<std::uint64_t>({65536, size, max_tail + 1});
  std::string bytes;
  for (;;) {
    const std::uint64_t from = size - window;
    if (auto r = pread_exact(fd, from, static_cast<std::size_t>(window), bytes); !r) return std::unexpected(r.error());
    const std::size_t lf = bytes.rfind('\n');
    if (lf != std::string::npos || from == 0) {
      const std::size_t begin = lf == std::string::npos ? 0 : lf + 1;
      if (bytes.size() - begin > max_tail) return std::optional<Tail>();
      return std::optional<Tail>(Tail{from + begin, is_whole_line(std::string_view(bytes).substr(begin))});
    }
    if (window > max_tail) return std::optional<Tail>();
    window = std::min({size, window * 2, max_tail + 1});
  }
}

}  // namespace

IoResult<std::uint64_t> mend_log_end(int fd, std::uint64_t max_tail) {
  // Under the append lock only appenders that take no lock (other
  // programs) can change the file: a tail that changed while it was judged
  // is judged again.
  for (int attempt = 0; attempt < 4; ++attempt) {
    struct stat st{};
    if (::fstat(fd, &st) != 0) return std::unexpected(IoError::last_os_error());
    const auto size = static_cast<std::uint64_t>(st.st_size);
    if (size == 0) return size;
    std::string last;
    if (auto r = pread_exact(fd, size - 1, 1, last); !r) return std::unexpected(r.error());
    if (last[0] == '\n') return size;
    auto tail = read_tail_line(fd, size, max_tail);
    if (!tail) return std::unexpected(tail.error());
    if (::fstat(fd, &st) != 0) return std::unexpected(IoError::last_os_error());
    if (static_cast<std::uint64_t>(st.st_size) != size) continue;
    if (!*tail || (*tail)->whole) {
      // A whole line only lacks its line feed; one too long to judge is
      // ended too, as its start is not known.
      const std::uint8_t lf = '\n';
      if (auto r = append_whole(fd, ByteView(&lf, 1)); !r) return std::unexpected(r.error());
      return size + 1;
    }
    // ftruncate either cuts or leaves the file as it was.
    const std::uint64_t cut = (*tail)->start;
    while (::ftruncate(fd, static_cast<off_t>(cut)) != 0) {
      if (errno != EINTR) return std::unexpected(IoError::last_os_error());
    }
    return cut;
  }
  return std::unexpected(IoError::custom(IoErrorKind::Other, "log file end kept changing under the append lock"));
}

namespace {

// How a log file ends: its byte size, and whether its last line lacks the
// line feed (a writer stopped in mid-line, or one still writing).
struct FileEnd {
  std::uint64_t size = 0;
  bool torn = false;
};

FileEnd file_end(const std::string& path, Storage& storage) {
  if (!storage.exists(path)) return {};
  const std::uint64_t size = file_size(path).value_or(0);
  if (size == 0) return {};
  const auto last = last_byte(path);
  return {size, last.has_value() && *last != '\n'};
}

// Mends the end of the file at `path` (see mend_log_end); answers its size
// after. A file gone meanwhile has nothing to mend.
[[nodiscard]] Result<std::uint64_t> mend_file_end(const std::string& path) {
  auto fd = owned_files::open_entry(path, O_RDWR | O_APPEND | O_CLOEXEC, 0, owned_files::Entry::Log);
  if (!fd) {
    if (fd.error().os_code == ENOENT) return 0;
    return std::unexpected(Error(std::move(fd.error())));
  }
  auto mended = mend_log_end(fd->get());
  if (!mended) return std::unexpected(Error(std::move(mended.error())));
  return *mended;
}

}  // namespace

Result<SharedLogFileWriter> LogFileWriter::open(const std::string& path, std::shared_ptr<Storage> storage,
                                                const std::string& repair_lock) {
  // The directory to create; a bare name lives in the current one.
  const std::string parent = pathutil::parent_of(path).value_or("");
  if (!parent.empty()) {
    if (auto r = storage->create_dir_all(parent); !r) return std::unexpected(Error(std::move(r.error())));
  }
  // A log another user put where others can write is refused before its
  // end is looked at.
  if (auto r = owned_files::check_entry(path, owned_files::Entry::Log); !r) {
    return std::unexpected(Error(std::move(r.error())));
  }

  const FileEnd end = file_end(path, *storage);
  std::uint64_t size = end.size;
  if (end.torn && !repair_lock.empty()) {
    // What looks torn may be a line another process is writing right now:
    // look again once its writers are shut out.
    std::optional<Error> failed;
    auto locked = storage->with_advisory_lock(repair_lock, [&]() -> IoStatus {
      auto mended = mend_file_end(path);
      if (!mended) {
        failed.emplace(std::move(mended.error()));
        return std::unexpected(IoError::custom(IoErrorKind::Other, "torn line repair failed"));
      }
      size = *mended;
      return {};
    });
    if (failed) return std::unexpected(std::move(*failed));
    if (!locked) return std::unexpected(Error(std::move(locked.error())));
  }
  auto writer = std::make_shared<qz_base::PoisonMutex<LogFileWriter>>("log writer mutex", Key{}, path,
                                                                       std::move(storage), size);
  // Without the lock the end is mended by the first append, under it.
  if (end.torn && repair_lock.empty()) writer->lock()->set_open_end(true);
  return writer;
}

Status LogFileWriter::mend_end() {
  auto mended = mend_file_end(path_);
  if (!mended) return std::unexpected(std::move(mended.error()));
  known_size_.store(*mended);
  open_end_ = false;
  return {};
}

Status LogFileWriter::append_line(ByteView line) {
  if (open_end_) {
    if (auto r = mend_end(); !r) return r;
  }
  return write_line(line);
}

bool LogFileWriter::ends_inside_a_line() {
  if (open_end_) return true;
  const auto size = file_size(path_);
  if (!size || *size == 0 || *size == known_size_.load()) return false;
  const auto last = last_byte(path_);
  open_end_ = last.has_value() && *last != '\n';
  return open_end_;
}

Status LogFileWriter::append_beside_others(const SharedLogFileWriter& writer, const std::string& lock_path, bool shared,
                                           ByteView line) {
  std::shared_ptr<Storage> storage = writer->lock()->storage();
  std::optional<Status> appended;
  const auto append_unless_torn = [&]() -> IoStatus {
    auto w = writer->lock();
    if (!w->ends_inside_a_line()) appended = w->append_line(line);
    return {};
  };
  if (shared) {
    if (auto r = storage->with_shared_advisory_lock(lock_path, append_unless_torn); !r) {
      return std::unexpected(Error(std::move(r.error())));
    }
  } else {
    (void)append_unless_torn();
  }
  if (appended) return std::move(*appended);
  // The file ends inside a line: mended (or found mended) and appended to
  // with every appender of this system shut out.
  auto locked = storage->with_advisory_lock(lock_path, [&]() -> IoStatus {
    auto w = writer->lock();
    (void)w->ends_inside_a_line();
    appended = w->append_line(line);
    return {};
  });
  if (!locked) return std::unexpected(Error(std::move(locked.error())));
  return std::move(*appended);
}

Status LogFileWriter::write_line(ByteView line) {
  if (!append_writer_ && !no_append_writer_) {
    auto opened = storage_->open_append_writer(path_);
    if (!opened) return std::unexpected(Error(std::move(opened.error())));
    if (*opened) {
      // The new writer is kept only once it has taken the whole line.
      if (auto r = (*opened)->write_all(line); !r) return std::unexpected(Error(std::move(r.error())));
      append_writer_ = std::move(*opened);
      known_size_.fetch_add(line.size());
      if (auto r = append_writer_->flush(); !r) return std::unexpected(Error(std::move(r.error())));
      return {};
    }
    no_append_writer_ = true;
  }
  if (append_writer_) {
    if (auto r = append_writer_->write_all(line); !r) return std::unexpected(Error(std::move(r.error())));
    known_size_.fetch_add(line.size());
    if (auto r = append_writer_->flush(); !r) return std::unexpected(Error(std::move(r.error())));
    return {};
  }
  if (auto r = storage_->append_bytes(path_, line); !r) return std::unexpected(Error(std::move(r.error())));
  known_size_.fetch_add(line.size());
  return {};
}

}  // namespace qz_core
