#include "qz_core/log_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <simdjson.h>

#include <cerrno>
#include <string_view>

#include "qz_base/utf8.hpp"
#include "qz_core/pathutil.hpp"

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

// The byte size once a torn last line has been ended with one line feed.
[[nodiscard]] Result<std::uint64_t> end_torn_line(const std::string& path, Storage& storage, FileEnd end) {
  if (!end.torn) return end.size;
  auto writer = storage.open_append_writer(path);
  if (!writer) return std::unexpected(Error(std::move(writer.error())));
  if (*writer) {
    const std::uint8_t lf = '\n';
    (void)(*writer)->write_all(ByteView(&lf, 1));
    (void)(*writer)->flush();
    writer->reset();
  }
  return file_size(path).value_or(end.size + 1);
}

}  // namespace

Result<SharedLogFileWriter> LogFileWriter::open(const std::string& path, std::shared_ptr<Storage> storage,
                                                const std::string& repair_lock) {
  // The directory to create; a bare name lives in the current one.
  const std::string parent = pathutil::parent_of(path).value_or("");
  if (!parent.empty()) {
    if (auto r = storage->create_dir_all(parent); !r) return std::unexpected(Error(std::move(r.error())));
  }

  const FileEnd end = file_end(path, *storage);
  std::uint64_t size = end.size;
  if (end.torn && repair_lock.empty()) {
    auto ended = end_torn_line(path, *storage, end);
    if (!ended) return std::unexpected(std::move(ended.error()));
    size = *ended;
  } else if (end.torn) {
    // What looks torn may be a line another process is writing right now:
    // look again once its writers are shut out.
    std::optional<Error> failed;
    auto locked = storage->with_advisory_lock(repair_lock, [&]() -> IoStatus {
      auto ended = end_torn_line(path, *storage, file_end(path, *storage));
      if (!ended) {
        failed.emplace(std::move(ended.error()));
        return std::unexpected(IoError::custom(IoErrorKind::Other, "torn line repair failed"));
      }
      size = *ended;
      return {};
    });
    if (failed) return std::unexpected(std::move(*failed));
    if (!locked) return std::unexpected(Error(std::move(locked.error())));
  }
  return std::make_shared<qz_base::PoisonMutex<LogFileWriter>>("log writer mutex", Key{}, path, std::move(storage),
                                                                size);
}

Status LogFileWriter::append_line(ByteView line) {
  std::vector<std::uint8_t> ended;
  if (open_end_) {
    // A writer in another process stopped mid-line after we opened the
    // file: end its line so ours starts on its own, in the same write.
    ended.reserve(line.size() + 1);
    ended.push_back('\n');
    ended.insert(ended.end(), line.begin(), line.end());
    line = ByteView(ended.data(), ended.size());
  }
  auto written = write_line(line);
  if (written) open_end_ = false;
  return written;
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
