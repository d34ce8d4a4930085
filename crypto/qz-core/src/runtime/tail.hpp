#pragma once
// The chain-tip refresh of the locked append: before a chained line is
// written, whatever other writers (other processes, other runtimes) have
// appended to the log since this writer last looked is read back, and the
// chain heads of the event types found there are taken from the file.
#include <cstdint>
#include <string_view>

#include "qz_core/chain.hpp"
#include "qz_core/log_file.hpp"
#include "qz_core/storage.hpp"

namespace qz_core::tail {

// Bytes read per step, going backwards from the end of the file.
inline constexpr std::uint64_t kWindow = 65536;

// Collects, per event type, the head given by the last usable entry of
// that type among the lines it is fed from the last to the first.
class HeadCollector {
 public:
  void line(std::string_view line);
  bool has(std::string_view event_type) const { return heads_.find(event_type) != heads_.end(); }
  ChainState::Heads take() { return std::move(heads_); }

 private:
  ChainState::Heads heads_;
};

// Feeds the lines of `text` to `collector`, last first.
void scan_text_backwards(std::string_view text, HeadCollector& collector);

// Feeds the lines of the byte range [from, to) of an open file, last first,
// reading windows of kWindow bytes; `from` must start a line.
IoStatus scan_file_backwards(int fd, std::uint64_t from, std::uint64_t to, HeadCollector& collector);

// The refresh, run under the log's advisory lock and the writer's mutex.
// The first refresh of a writer reads its whole file (a writer may have
// been opened after other processes wrote lines this runtime never
// seeded); later ones read only what was appended since (nothing at all
// when the file did not grow). Every event type found is seeded into
// `chain`. A missing file reports IoErrorKind::NotFound.
IoStatus refresh_tip(LogFileWriter& writer, ChainState& chain);

}  // namespace qz_core::tail
