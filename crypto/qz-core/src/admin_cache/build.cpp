// The replays: a batch sorted into replay order and applied, and the
// catch-up of a cache without a runtime from the log files as written.
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

#include "admin_cache/indexes.hpp"
#include "admin_cache/replay_order.hpp"
#include "qz_core/runtime/admin.hpp"
#include "qz_base/utf8.hpp"
#include "qz_base/text_trim.hpp"

namespace qz_core::admin_cache {

namespace {

// The sort key of one envelope, read once.
struct OrderKey {
  std::string_view timestamp;
  std::uint64_t sequence = 0;
  std::string_view row_hash;
  std::size_t input = 0;
};

// Absent or non-numeric members leave their defaults (empty text, sequence 0), so such an envelope
// sorts ahead of those that carry them.
OrderKey order_key(const Json& env, std::size_t input) {
  OrderKey k;
  k.input = input;
  if (const std::string* t = string_member(env, "timestamp")) k.timestamp = *t;
  if (const Json* s = member(env, "sequence")) k.sequence = as_u64(*s).value_or(0);
  if (const std::string* r = string_member(env, "row_hash")) k.row_hash = *r;
  return k;
}

}  // namespace

// Orders by timestamp text (byte order), then sequence, then row hash, then input position. The
// last key makes the order total: two envelopes alike in the first three keep their input order.
void sort_into_replay_order(std::vector<const Json*>& batch) {
  std::vector<OrderKey> keys;
  keys.reserve(batch.size());
  for (std::size_t i = 0; i < batch.size(); ++i) keys.push_back(order_key(*batch[i], i));
  std::ranges::sort(keys, [](const OrderKey& a, const OrderKey& b) {
    if (const auto c = a.timestamp.compare(b.timestamp); c != 0) return c < 0;
    if (a.sequence != b.sequence) return a.sequence < b.sequence;
    if (const auto c = a.row_hash.compare(b.row_hash); c != 0) return c < 0;
    return a.input < b.input;
  });
  std::vector<const Json*> sorted;
  sorted.reserve(batch.size());
  for (const OrderKey& k : keys) sorted.push_back(batch[k.input]);
  batch = std::move(sorted);
}

// Sorts the batch, applies each envelope in turn, then sets at_offset_ to the count of row hashes
// now known; refresh reports how far that count grew.
void AdminStateCache::apply_sorted(std::vector<const Json*>& batch) {
  sort_into_replay_order(batch);
  for (const Json* env : batch) apply_envelope(*env);
  at_offset_ = row_hashes_.size();
}

// The batch points into `envelopes` and the sort keys view their strings, so `envelopes` must
// outlive apply_sorted.
void AdminStateCache::replay_envelopes(std::vector<Json> envelopes) {
  std::vector<const Json*> batch;
  batch.reserve(envelopes.size());
  for (const Json& e : envelopes) batch.push_back(&e);
  apply_sorted(batch);
}

void AdminStateCache::replay_forward() {
  std::vector<std::string> files;
  struct stat st{};
  // A log that cannot be stat'ed is skipped, not an error.
  if (::stat(log_path_.c_str(), &st) == 0) files.push_back(log_path_);
  // The paths are compared as written, not resolved, so one file named two ways is read twice; the
  // row-hash set below drops the repeated lines.
  if (std::filesystem::path(admin_log_path_) != std::filesystem::path(log_path_) &&
      ::stat(admin_log_path_.c_str(), &st) == 0) {
    files.push_back(admin_log_path_);
  }

  std::vector<Json> kept;
  RowHashSet met;
  for (const std::string& path : files) {
    const std::optional<std::string> text = read_whole_file(path);
    // A file that cannot be read, or is not valid UTF-8, is skipped whole.
    if (!text || !qz_base::is_utf8(*text)) continue;
    std::string_view rest(*text);
    while (!rest.empty()) {
      const auto lf = rest.find('\n');
      std::string_view line = rest.substr(0, lf);
      rest = lf == std::string_view::npos ? std::string_view() : rest.substr(lf + 1);
      line = qz_base::trim_white_space(line);
      if (line.empty()) continue;
      auto value = parse_json(line);
      if (!value || !value->is_object()) continue;
      const std::string* row_hash = string_member(*value, "row_hash");
      if (row_hash == nullptr || admin_replay::admin_event_type(*value) == nullptr) continue;
      // The first line with a given row hash is kept, with the main log read before the admin log.
      if (!met.insert(*row_hash).second) continue;
      kept.push_back(std::move(*value));
    }
  }
  replay_envelopes(std::move(kept));
}

}  // namespace qz_core::admin_cache
