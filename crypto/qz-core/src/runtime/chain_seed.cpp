#include "qz_core/runtime/chain_seed.hpp"

#include <limits>

#include "qz_core/log_file.hpp"
#include "qz_core/log_writers.hpp"

namespace qz_core::log_rotation {

namespace {

// The (event type, sequence, row hash) of an entry when all three are usable.
struct HeadFields {
  const std::string* event_type = nullptr;
  std::optional<std::uint64_t> sequence;
  const std::string* row_hash = nullptr;
};

HeadFields head_fields(const Json& entry) {
  HeadFields f;
  if (auto it = entry.find("event_type"); it != entry.end() && it->is_string()) {
    f.event_type = &it->get_ref<const std::string&>();
  }
  if (auto it = entry.find("sequence"); it != entry.end() && it->is_number_unsigned()) {
    f.sequence = it->get<std::uint64_t>();
  }
  if (auto it = entry.find("row_hash"); it != entry.end() && it->is_string()) {
    f.row_hash = &it->get_ref<const std::string&>();
  }
  return f;
}

// Reads one log's entries into `heads`. `keep_highest`: a pair replaces the
// recorded one only with a greater sequence (template scan); otherwise the
// last usable entry of a type wins.
bool collect_heads(LogFileReader& reader, ChainState::Heads& heads, bool keep_highest) {
  bool init_seen = false;
  while (auto line = reader.next()) {
    if (!*line || !(*line)->is_object()) continue;
    const HeadFields f = head_fields(**line);
    if (f.event_type == nullptr) continue;
    if (*f.event_type == kCeremonyInitEvent) init_seen = true;
    if (!f.sequence || f.row_hash == nullptr) continue;
    auto it = heads.find(*f.event_type);
    if (it == heads.end()) {
      if (keep_highest && *f.sequence == 0) continue;  // no pair counts as sequence 0
      heads.emplace(*f.event_type, EventChain{*f.sequence, *f.row_hash});
    } else if (!keep_highest || *f.sequence > it->second.seq) {
      it->second = EventChain{*f.sequence, *f.row_hash};
    }
  }
  return init_seen;
}

}  // namespace

Result<bool> collect_heads_from_log(const std::string& path, ChainState::Heads& heads, Storage& storage) {
  if (!storage.exists(path)) return false;
  auto reader = LogFileReader::open(path, storage);
  if (!reader) return std::unexpected(std::move(reader.error()));
  ChainState::Heads found;
  const bool init_seen = collect_heads(*reader, found, false);
  for (auto& [type, head] : found) heads.insert_or_assign(type, std::move(head));
  return init_seen;
}

bool collect_heads_from_template(const PathTemplate& tmpl, ChainState::Heads& heads, Storage& storage) {
  const auto dir = parent_dir_of(tmpl.render("__seed_probe__", "__seed_probe__"));
  if (!dir || !storage.exists(*dir)) return false;
  auto listing = storage.list(*dir);
  if (!listing) return false;
  ChainState::Heads found;
  bool init_seen = false;
  for (const std::string& path : *listing) {
    if (!has_ndjson_extension(path)) continue;
    auto reader = LogFileReader::open(path, storage);
    if (!reader) continue;
    if (collect_heads(*reader, found, true)) init_seen = true;
  }
  for (auto& [type, head] : found) heads.insert_or_assign(type, std::move(head));
  return init_seen;
}

Result<bool> seed_chain_from_log(const std::string& path, ChainState& chain, Storage& storage) {
  ChainState::Heads heads;
  auto r = collect_heads_from_log(path, heads, storage);
  if (r) chain.seed(std::move(heads));
  return r;
}

bool seed_chain_from_template(const PathTemplate& tmpl, ChainState& chain, Storage& storage) {
  ChainState::Heads heads;
  const bool init_seen = collect_heads_from_template(tmpl, heads, storage);
  chain.seed(std::move(heads));
  return init_seen;
}

Result<bool> scan_for_ceremony_init(const std::string& path, Storage& storage) {
  if (!storage.exists(path)) return false;
  auto reader = LogFileReader::open(path, storage);
  if (!reader) return std::unexpected(std::move(reader.error()));
  while (auto line = reader->next()) {
    if (!*line) return std::unexpected(std::move(line->error()));
    const Json& v = **line;
    if (!v.is_object()) continue;
    if (auto it = v.find("event_type"); it != v.end() && it->is_string() && *it == kCeremonyInitEvent) return true;
  }
  return false;
}

}  // namespace qz_core::log_rotation
