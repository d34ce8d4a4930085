#include "qz_core/runtime/chain_seed.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <simdjson.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "qz_core/log_file.hpp"
#include "qz_core/log_writers.hpp"
#include "qz_core/unique_fd.hpp"
#include "owned_files.hpp"
#include "runtime/line_scan.hpp"

namespace qz_core::log_rotation {

namespace {

using line_scan::HeadFields;

// Bytes read per step; a longer line grows the buffer.
constexpr std::size_t kChunk = std::size_t{1} << 20;

enum class Stop { No, Yes };

// Reads a log file front to back in chunks, handing each non-empty line
// (without its line feed, the last one possibly without one) to `on_line`
// with the padding the scanner needs after it. Answers the mark of the
// last complete line, or none when the file cannot be read this way or is
// not UTF-8 as a whole: the caller then reads it with LogFileReader, which
// gives the error text every reader of logs gives. `on_line` may stop the
// lines; the rest of the file is still checked for UTF-8.
template <class OnLine>
std::optional<ScanMark> stream_lines(const std::string& path, OnLine on_line) {
  struct stat st{};
  auto opened = owned_files::open_regular(path, st);
  if (!opened) return std::nullopt;
  const UniqueFd fd = std::move(*opened);

  const std::size_t pad = line_scan::padding();
  std::vector<char> buf(kChunk + pad);
  std::size_t held = 0;      // bytes in buf: a cut line carried over, then new bytes
  std::uint64_t done = 0;    // file offset of buf[0]
  Stop stop = Stop::No;
  for (;;) {
    if (held == buf.size() - pad) buf.resize(2 * (buf.size() - pad) + pad);
    const ssize_t n = ::read(fd.get(), buf.data() + held, buf.size() - pad - held);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    const bool eof = n == 0;
    held += static_cast<std::size_t>(n);
    // Lines are whole up to the last line feed; at the end of the file the
    // rest is a line too (as LogFileReader reads it).
    const char* last_lf = static_cast<const char*>(::memrchr(buf.data(), '\n', held));
    const std::size_t whole = eof ? held : (last_lf == nullptr ? 0 : static_cast<std::size_t>(last_lf - buf.data()) + 1);
    if (!simdjson::validate_utf8(buf.data(), whole)) return std::nullopt;
    std::size_t start = 0;
    while (start < whole && stop == Stop::No) {
      const char* lf = static_cast<const char*>(std::memchr(buf.data() + start, '\n', whole - start));
      const std::size_t end = lf == nullptr ? whole : static_cast<std::size_t>(lf - buf.data());
      if (end > start) stop = on_line(std::string_view(buf.data() + start, end - start));
      start = end + 1;
    }
    if (eof) {
      const std::uint64_t complete = last_lf == nullptr ? done : done + (last_lf - buf.data()) + 1;
      return ScanMark{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino), complete};
    }
    std::memmove(buf.data(), buf.data() + whole, held - whole);
    done += whole;
    held -= whole;
  }
}

// How heads found in one file are recorded.
enum class Rule {
  LastWins,  // the last usable line of a type in file order
  Highest,   // the highest sequence; of equal ones the first read
};

// Records one line's head into `heads` when the line is this device's and
// usable; answers whether it is an initialisation entry.
bool record_head(const HeadFields& f, std::string_view own_did, Rule rule, ChainState::Heads& heads) {
  if (!f.object || !f.event_type) return false;
  const bool init = *f.event_type == kCeremonyInitEvent;
  if (!f.sequence || !f.row_hash || f.device_identity != own_did) return init;
  const auto it = heads.find(*f.event_type);
  if (it == heads.end()) {
    if (rule == Rule::Highest && *f.sequence == 0) return init;  // no pair counts as sequence 0
    heads.emplace(std::string(*f.event_type), EventChain{*f.sequence, std::string(*f.row_hash)});
  } else if (rule == Rule::LastWins || *f.sequence > it->second.seq) {
    it->second.seq = *f.sequence;
    it->second.prev_hash.assign(*f.row_hash);
  }
  return init;
}

// The same through LogFileReader: files the stream cannot read.
[[nodiscard]] Result<bool> collect_heads_by_reader(const std::string& path, std::string_view own_did, Rule rule,
                                     ChainState::Heads& heads, Storage& storage) {
  auto reader = LogFileReader::open(path, storage);
  if (!reader) return std::unexpected(std::move(reader.error()));
  bool init_seen = false;
  while (auto line = reader->next()) {
    if (!*line || !(*line)->is_object()) continue;
    if (record_head(line_scan::head_fields_of(**line), own_did, rule, heads)) init_seen = true;
  }
  return init_seen;
}

// Reads one log's heads into `heads`; answers whether it holds an
// initialisation entry.
[[nodiscard]] Result<bool> collect_heads(const std::string& path, std::string_view own_did, Rule rule, ChainState::Heads& heads,
                           Storage& storage, ScanMark* mark) {
  ChainState::Heads found = heads;
  bool init_seen = false;
  line_scan::Scanner scanner;
  const auto streamed = stream_lines(path, [&](std::string_view line) {
    if (record_head(scanner.scan_padded(line), own_did, rule, found)) init_seen = true;
    return Stop::No;
  });
  if (!streamed) return collect_heads_by_reader(path, own_did, rule, heads, storage);
  if (mark != nullptr) *mark = *streamed;
  heads = std::move(found);
  return init_seen;
}

}  // namespace

Result<bool> collect_heads_from_log(const std::string& path, std::string_view own_did, ChainState::Heads& heads,
                                    Storage& storage, ScanMark* mark) {
  if (!storage.exists(path)) return false;
  ChainState::Heads found;
  auto init_seen = collect_heads(path, own_did, Rule::LastWins, found, storage, mark);
  if (!init_seen) return init_seen;
  for (auto& [type, head] : found) heads.insert_or_assign(type, std::move(head));
  return init_seen;
}

bool collect_heads_from_template(const PathTemplate& tmpl, std::string_view own_did, ChainState::Heads& heads,
                                 Storage& storage) {
  const auto dir = parent_dir_of(tmpl.render("__seed_probe__", "__seed_probe__"));
  if (!dir || !storage.exists(*dir)) return false;
  auto listing = storage.list(*dir);
  if (!listing) return false;
  ChainState::Heads found;
  bool init_seen = false;
  for (const std::string& path : *listing) {
    // Another user's file beside the logs (where others can write) is no
    // log of this device's: its lines would set where the chains go on.
    if (!has_ndjson_extension(path) || !listed_log(path)) continue;
    auto r = collect_heads(path, own_did, Rule::Highest, found, storage, nullptr);
    if (r && *r) init_seen = true;
  }
  for (auto& [type, head] : found) heads.insert_or_assign(type, std::move(head));
  return init_seen;
}

Result<bool> scan_for_ceremony_init(const std::string& path, Storage& storage) {
  if (!storage.exists(path)) return false;
  line_scan::Scanner scanner;
  bool found = false;
  const auto streamed = stream_lines(path, [&](std::string_view line) {
    // A line that is not a JSON object (one torn by a writer that died,
    // say) is passed over, as the admin replay passes it over.
    const HeadFields f = scanner.scan_padded(line);
    if (f.object && f.event_type == kCeremonyInitEvent) {
      found = true;
      return Stop::Yes;
    }
    return Stop::No;
  });
  if (streamed) return found;

  auto reader = LogFileReader::open(path, storage);
  if (!reader) return std::unexpected(std::move(reader.error()));
  while (auto line = reader->next()) {
    if (!*line) continue;
    const Json& v = **line;
    if (!v.is_object()) continue;
    if (auto it = v.find("event_type"); it != v.end() && it->is_string() && *it == kCeremonyInitEvent) return true;
  }
  return false;
}

}  // namespace qz_core::log_rotation
