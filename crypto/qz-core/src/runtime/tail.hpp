#pragma once
// The chain-tip refresh of the locked append: before a chained line is
// written, whatever other writers (other processes, other runtimes) have
// appended to the log since this writer last looked is read back, and the
// chain heads of the event types found there are taken from the file.
#include <cstdint>
#include <string>
#include <string_view>

#include "qz_core/chain.hpp"
#include "qz_core/log_file.hpp"
#include "qz_core/storage.hpp"

namespace qz_core::tail {

// Bytes read per step, going backwards from the end of the file.
inline constexpr std::uint64_t kWindow = 65536;

// Collects, per event type, a head from the usable entries of this
// device (its did:key as "device_identity") among the lines it is fed from
// the last to the first.
class HeadCollector {
 public:
  enum class Rule {
    Last,     // the last entry of a type in file order
    Highest,  // the entry of a type with the highest sequence
  };
  HeadCollector(std::string_view own_did, Rule rule) : own_did_(own_did), rule_(rule) {}

  void line(std::string_view line);
  bool has(std::string_view event_type) const { return heads_.find(event_type) != heads_.end(); }
  ChainState::Heads take() { return std::move(heads_); }

 private:
  std::string_view own_did_;
  Rule rule_;
  ChainState::Heads heads_;
};

// Feeds the lines of `text` to `collector`, last first.
void scan_text_backwards(std::string_view text, HeadCollector& collector);

// Feeds the lines of the byte range [from, to) of an open file, last first,
// reading windows of kWindow bytes; `from` must start a line.
[[nodiscard]] IoStatus scan_file_backwards(int fd, std::uint64_t from, std::uint64_t to, HeadCollector& collector);

// The refresh, run under the log's advisory lock and the writer's mutex.
// It reads what was appended since this writer last looked (nothing at all
// when the file did not grow) and moves a type's head only forward: to an
// entry whose sequence is above the head held. So a copy of an old line
// appended by someone who can write the file does not become the tip, and
// deleting the lines after it stays visible in the chain.
//
// The first refresh of a writer goes on from where the start-up scan
// stopped (the writer's scan mark) when the file is the same one and not
// shorter; without a mark it reads the whole file (a writer may have been
// opened after other processes wrote lines this runtime never seeded). A
// file that shrank, or a first read without a usable mark, re-seeds the
// heads of the types found from the file's own last entries. A missing
// file reports IoErrorKind::NotFound.
[[nodiscard]] IoStatus refresh_tip(LogFileWriter& writer, ChainState& chain, std::string_view own_did);

}  // namespace qz_core::tail
