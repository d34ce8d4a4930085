#include "runtime/tail.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include <utility>

#include "qz_core/fs_storage.hpp"
#include "qz_core/json.hpp"
#include "runtime/line_scan.hpp"

namespace qz_core::tail {

namespace {

// The event type of a line laid out by this system's writer (device
// identity, timestamp, event id, event type as its first four members, none
// of them escaped), read without parsing the line; none for any other
// layout.
std::optional<std::string_view> quick_event_type(std::string_view line) {
  static constexpr std::string_view kKeys[] = {"{\"device_identity\":\"", "\",\"timestamp\":\"", "\",\"event_id\":\"",
                                               "\",\"event_type\":\""};
  std::size_t pos = 0;
  for (std::size_t i = 0; i < 4; ++i) {
    if (line.substr(pos, kKeys[i].size()) != kKeys[i]) return std::nullopt;
    pos += kKeys[i].size();
    const std::size_t q = line.find('"', pos);
    if (q == std::string_view::npos) return std::nullopt;
    const std::string_view value = line.substr(pos, q - pos);
    if (value.find('\\') != std::string_view::npos) return std::nullopt;
    if (i == 3) return value;
    pos = q;
  }
  return std::nullopt;
}

}  // namespace

void HeadCollector::line(std::string_view line) {
  if (line.empty()) return;
  // Most lines of a long scan belong to types already found: skip them
  // without parsing.
  if (rule_ == Rule::Last) {
    if (const auto quick = quick_event_type(line); quick && has(*quick)) return;
  }
  thread_local line_scan::Scanner scanner;
  const line_scan::HeadFields f = scanner.scan(line);
  if (!f.object || !f.event_type || !f.sequence || !f.row_hash || f.device_identity != own_did_) return;
  const auto it = heads_.find(*f.event_type);
  if (it == heads_.end()) {
    heads_.emplace(std::string(*f.event_type), EventChain{*f.sequence, std::string(*f.row_hash)});
  } else if (rule_ == Rule::Highest && *f.sequence > it->second.seq) {
    it->second = EventChain{*f.sequence, std::string(*f.row_hash)};
  }
}

void scan_text_backwards(std::string_view text, HeadCollector& collector) {
  while (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  while (!text.empty()) {
    const std::size_t lf = text.rfind('\n');
    if (lf == std::string_view::npos) {
      collector.line(text);
      return;
    }
    collector.line(text.substr(lf + 1));
    text = text.substr(0, lf);
  }
}

IoStatus scan_file_backwards(int fd, std::uint64_t from, std::uint64_t to, HeadCollector& collector) {
  std::string window;
  std::string carry;  // the start of the earliest line seen so far, cut by a window edge
  std::uint64_t end = to;
  while (end > from) {
    const std::uint64_t start = end - from > kWindow ? end - kWindow : from;
    if (auto r = read_at(fd, start, static_cast<std::size_t>(end - start), window); !r) return r;
    window += carry;
    carry.clear();
    std::string_view text = window;
    if (start > from) {
      // The window's first line may begin before the window: keep it for
      // the next, earlier window.
      const std::size_t lf = text.find('\n');
      if (lf == std::string_view::npos) {
        carry.assign(text);
        end = start;
        continue;
      }
      carry.assign(text.substr(0, lf));
      text = text.substr(lf + 1);
    }
    scan_text_backwards(text, collector);
    end = start;
  }
  if (!carry.empty()) scan_text_backwards(carry, collector);
  return {};
}

namespace {

// Where a refresh reads from, and whether what it finds only moves heads
// forward.
struct Range {
  std::uint64_t from = 0;
  bool forward = false;
};

Range range_of(LogFileWriter& writer, const struct stat& st, bool first) {
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (first) {
    const std::optional<ScanMark> mark = std::exchange(writer.scan_mark(), std::nullopt);
    if (mark && mark->device == static_cast<std::uint64_t>(st.st_dev) &&
        mark->inode == static_cast<std::uint64_t>(st.st_ino) && size >= mark->offset) {
      return {mark->offset, true};
    }
    return {0, false};
  }
  const std::uint64_t known = writer.known_size().load();
  // A file smaller than what this writer knows was replaced or cut: read
  // it all again. So is one that ended inside a line when this writer last
  // looked: that line may have been cut off and others written in its
  // place, so the known size need not fall on the start of a line.
  if (size < known || writer.open_end()) return {0, false};
  return {known, true};
}

}  // namespace

IoStatus refresh_tip(LogFileWriter& writer, ChainState& chain, std::string_view own_did) {
  if (!writer.tail_by_storage()) {
    auto handle = writer.tail_file().lock();
    bool by_storage = false;
    bool first = false;
    if (!handle->has_value()) {
      UniqueFd opened = UniqueFd::open(writer.path().c_str(), O_RDONLY | O_CLOEXEC);
      if (!opened) {
        const int err = errno;
        if (err == ENOENT) return std::unexpected(IoError::from_errno(err));
        writer.set_tail_by_storage();
        by_storage = true;
      } else {
        handle->emplace(std::move(opened));
        first = true;
      }
    }
    if (!by_storage) {
      const int fd = (*handle)->get();
      struct stat st{};
      if (::fstat(fd, &st) != 0) return std::unexpected(IoError::last_os_error());
      const auto size = static_cast<std::uint64_t>(st.st_size);
      if (!first && size == writer.known_size().load()) return {};
      const Range range = range_of(writer, st, first);
      HeadCollector collector(own_did, range.forward ? HeadCollector::Rule::Highest : HeadCollector::Rule::Last);
      if (auto r = scan_file_backwards(fd, range.from, size, collector); !r) return r;
      writer.known_size().store(size);
      if (size > 0) {
        std::uint8_t last = '\n';
        ssize_t n;
        do {
          n = ::pread(fd, &last, 1, static_cast<off_t>(size - 1));
        } while (n < 0 && errno == EINTR);
        if (n == 1) writer.set_open_end(last != '\n');
      }
      if (range.forward) {
        chain.seed_forward(collector.take());
      } else {
        chain.seed(collector.take());
      }
      return {};
    }
  }
  // No read handle could be opened: read through the storage, whole.
  Storage& storage = *writer.storage();
  if (!storage.exists(writer.path())) return std::unexpected(IoError::from_errno(ENOENT));
  auto bytes = storage.read_bytes(writer.path());
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  HeadCollector collector(own_did, HeadCollector::Rule::Last);
  scan_text_backwards(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()), collector);
  chain.seed(collector.take());
  return {};
}

}  // namespace qz_core::tail
