// The stateless admin replay: collect the logs that may hold admin events,
// read and order every entry, and fold the reduced events into the admin
// state document or a group's recipient roster. Nothing is kept between
// calls and nothing is written.
#include "qz_core/runtime/admin.hpp"

#include <algorithm>
#include <cstdint>
#include <map>
#include <numeric>
#include <set>
#include <utility>

#include "qz_core/admin_cache.hpp"
#include "qz_core/admin_reduce.hpp"
#include "qz_core/log_writers.hpp"
#include "qz_core/path_template.hpp"
#include "qz_core/pathutil.hpp"
#include "qz_core/runtime.hpp"
#include "runtime/own_records_file.hpp"
#include "runtime/read_internal.hpp"

namespace qz_core {
namespace admin_replay {
namespace {

namespace delta = admin_reduce::delta;

// Where admin lines absorbed from other devices are kept when this
// ceremony writes its own admin events into the main log: the main log's
// verified reads accept only this device's signer.
constexpr std::string_view kAbsorbedAdminLog = ".qz/admin/admin.ndjson";
constexpr std::string_view kMainLogLocation = "main_log";

void push_template(const LogSources& src, std::string_view text, std::vector<std::string>& found,
                   SeenLogPaths& seen) {
  auto tmpl = PathTemplate::parse(text, src.yaml_dir, src.config.ceremony.id, src.device_did);
  if (!tmpl) return;  // a location that cannot be a log holds no admin events
  push_template_log_paths(src.storage, *tmpl, found, seen);
}

std::optional<std::string> string_member(const Json& object, std::string_view key) {
  const auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get_ref<const std::string&>();
}

// The reduced admin event of one entry and the time it carries, or none
// when the entry is no admin event or does not reduce. `ts_from_merged`:
// the time is read from the merged object (a group field "timestamp"
// wins), else from the envelope as stored.
struct Reduced {
  admin_reduce::StateDelta delta;
  std::optional<std::string> ts;
};

// The entry is used up: its envelope becomes the merged object.
std::optional<Reduced> reduce_entry(ReadEntry&& entry, std::string_view event_type, bool ts_from_merged) {
  std::optional<std::string> header_ts;
  if (!ts_from_merged) header_ts = string_member(entry.envelope, "timestamp");
  Json merged = read::apply_schema_defaults(event_type, read::merge_envelope(std::move(entry)));
  auto reduced = admin_reduce::reduce(merged);
  if (!reduced) return std::nullopt;  // malformed admin events leave no trace
  return Reduced{std::move(*reduced), ts_from_merged ? string_member(merged, "timestamp") : std::move(header_ts)};
}

// A reduced admin line and the device that wrote it; for a line of this
// device that records something trust rests on, also the line as it stood
// in its log, whose signature decides whether it counts.
struct Line {
  std::string device;
  Reduced reduced;
  std::optional<Json> envelope;
};

// Every entry that is an admin event and reduces, in the given order; the
// entries are used up.
std::vector<Line> reduce_all(std::vector<ReadEntry>& entries, bool ts_from_merged, std::string_view own_did) {
  std::vector<Line> lines;
  lines.reserve(entries.size());
  for (ReadEntry& entry : entries) {
    const std::string* type = admin_event_type(entry.envelope);
    if (type == nullptr) continue;
    const std::string event_type = *type;
    std::string device = string_member(entry.envelope, "device_identity").value_or(std::string());
    // Such lines are few (enrolments, groups, recipients): the copy is kept
    // until the records they give are known.
    std::optional<Json> envelope;
    if (device == own_did && keeps_records(event_type)) envelope = entry.envelope;
    std::optional<Reduced> r = reduce_entry(std::move(entry), event_type, ts_from_merged);
    if (r) lines.push_back(Line{std::move(device), std::move(*r), std::move(envelope)});
  }
  return lines;
}

// The records of this device's own lines, on top of `kept`: a line whose
// records are not held yet counts only when this device signed it.
OwnRecords own_records_from(const std::vector<Line>& lines, std::string_view own_did, Names published,
                            const KeptRecords* kept) {
  OwnRecords own{std::string(own_did), std::move(published)};
  if (kept != nullptr) own.add_kept(*kept);
  OwnSignatures signatures{std::string(own_did)};
  for (const Line& line : lines) {
    if (line.envelope) {
      own.add(line.device, line.reduced.delta, *line.envelope, signatures);
    } else {
      own.add(line.device, line.reduced.delta);
    }
  }
  return own;
}

// The group a fact about one group's readers names, when the line is one.
const std::string* fact_group(const admin_reduce::StateDelta& d) {
  if (const auto* x = std::get_if<delta::RecipientAdded>(&d)) return &x->group;
  if (const auto* x = std::get_if<delta::RecipientRevoked>(&d)) return &x->group;
  if (const auto* x = std::get_if<delta::CouponIssued>(&d)) return &x->group;
  if (const auto* x = std::get_if<delta::RotationCompleted>(&d)) return &x->group;
  return nullptr;
}

// Whether a line's facts fold under the publishers as this device knows them.
bool line_counts(const PublisherMap& publishers, std::string_view own_did, const Line& line) {
  if (const std::string* group = fact_group(line.reduced.delta)) {
    return fact_counts(publishers, own_did, *group, line.device);
  }
  if (const auto* added = std::get_if<delta::GroupAdded>(&line.reduced.delta)) {
    return group_added_counts(publishers, own_did, added->group, line.device, added->publisher_identity);
  }
  return true;
}

using RecipientKey = std::pair<std::string, std::uint64_t>;
using EnrolmentKey = std::pair<std::string, std::string>;

// The fold state of the admin document. The keyed tables are ordered by
// their keys (texts by bytes, then leaf numbers), which is the order the
// document lists them in.
struct StateFold {
  std::optional<AdminCeremony> ceremony;
  std::vector<AdminGroupRecord> groups;
  std::vector<AdminRotation> rotations;
  std::vector<AdminCoupon> coupons;
  std::map<RecipientKey, AdminRecipientRecord> recipients;
  std::map<EnrolmentKey, AdminEnrolment> enrolments;
  std::map<std::string, AdminVaultLink> vaults;
  // The leaves a counted revocation line names, whether or not it found
  // their record.
  std::set<RecipientKey> revocations;
  const std::optional<std::string>* ts = nullptr;
  std::string_view own_device;

  void operator()(delta::CeremonyInit& d) {
    if (!admin_reduce::ceremony_init_replaces(ceremony ? &ceremony->device_identity : nullptr, d.device_identity,
                                              own_device)) {
      return;
    }
    ceremony = AdminCeremony{std::move(d.ceremony_id), std::move(d.cipher), std::move(d.device_identity),
                             std::move(d.created_at)};
  }
  void operator()(delta::GroupAdded& d) {
    groups.push_back({std::move(d.group), std::move(d.cipher), std::move(d.publisher_identity), std::move(d.added_at)});
  }
  void operator()(delta::RecipientAdded& d) {
    if (!d.leaf_index) return;
    RecipientKey key{d.group, *d.leaf_index};
    recipients.insert_or_assign(
        std::move(key), AdminRecipientRecord{std::move(d.group), *d.leaf_index, std::move(d.recipient_identity),
                                             std::move(d.kit_sha256), *ts, std::string(kStatusActive),
                                             std::nullopt, std::nullopt});
  }
  void operator()(delta::RecipientRevoked& d) {
    if (!d.leaf_index) return;
    revocations.emplace(d.group, *d.leaf_index);
    const auto it = recipients.find(RecipientKey{d.group, *d.leaf_index});
    if (it == recipients.end()) return;
    it->second.active_status = kStatusRevoked;
    it->second.revoked_at = *ts;
  }
  void operator()(delta::CouponIssued& d) {
    coupons.push_back({std::move(d.group), d.slot, std::move(d.recipient_identity), std::move(d.issued_to), *ts});
  }
  void operator()(delta::RotationCompleted& d) {
    // Only this group's kits that are still active retire; revoked ones
    // stay revoked.
    for (auto it = recipients.lower_bound(RecipientKey{d.group, 0});
         it != recipients.end() && it->first.first == d.group; ++it) {
      if (it->second.active_status != kStatusActive) continue;
      it->second.active_status = kStatusRetired;
      it->second.retired_at = *ts;
    }
    rotations.push_back(
        {std::move(d.group), std::move(d.cipher), d.generation, std::move(d.previous_kit_sha256), std::move(d.rotated_at)});
  }
  void operator()(delta::EnrolmentCompiled& d) {
    EnrolmentKey key{d.group, d.peer_identity};
    enrolments.insert_or_assign(std::move(key), AdminEnrolment{std::move(d.group), std::move(d.peer_identity),
                                                               std::move(d.package_sha256),
                                                               std::string(kStatusOffered), std::move(d.compiled_at),
                                                               std::nullopt});
  }
  void operator()(delta::EnrolmentAbsorbed& d) {
    EnrolmentKey key{d.group, d.publisher_identity};
    const auto it = enrolments.find(key);
    if (it != enrolments.end()) {
      // The compiled record keeps its package digest and compile time.
      it->second.status = kStatusAbsorbed;
      it->second.absorbed_at = std::move(d.absorbed_at);
      return;
    }
    enrolments.emplace(std::move(key), AdminEnrolment{std::move(d.group), std::move(d.publisher_identity),
                                                      std::move(d.package_sha256), std::string(kStatusAbsorbed),
                                                      std::nullopt, std::move(d.absorbed_at)});
  }
  void operator()(delta::VaultLinked& d) {
    std::string key = d.vault_identity;
    vaults.insert_or_assign(std::move(key), AdminVaultLink{std::move(d.vault_identity), std::move(d.project_id),
                                                           std::move(d.linked_at), std::nullopt});
  }
  void operator()(delta::VaultUnlinked& d) {
    // A vault has one link: unlinking closes it whatever project it names.
    const auto it = vaults.find(d.vault_identity);
    if (it != vaults.end()) it->second.unlinked_at = std::move(d.unlinked_at);
  }
  void operator()(delta::Unknown&) {}

  // The readers this device added and revoked as its kept records hold
  // them, once their lines have left the logs: a reader whose added line is
  // gone is listed on its leaf with its identity, revoked when the records
  // or a line revoke it, else active; the records keep no kit digest, time
  // or retirement, so those stay empty. A record made from a line keeps
  // what its lines made of it, except that a revocation whose line is gone
  // revokes it.
  void add_kept(const KeptRecords& kept) {
    for (const auto& [group, leaf, identity] : kept.added) {
      RecipientKey key{group, leaf};
      if (recipients.contains(key)) continue;
      const bool revoked = revocations.contains(key) || kept.revoked.contains(key);
      recipients.emplace(std::move(key),
                         AdminRecipientRecord{group, leaf, identity, std::nullopt, std::nullopt,
                                              std::string(revoked ? kStatusRevoked : kStatusActive), std::nullopt,
                                              std::nullopt});
    }
    for (const auto& key : kept.revoked) {
      if (revocations.contains(key)) continue;
      const auto it = recipients.find(key);
      if (it == recipients.end() || it->second.active_status == kStatusRevoked) continue;
      it->second.active_status = kStatusRevoked;
      it->second.revoked_at.reset();
    }
  }
};

using Roster = std::map<std::uint64_t, RecipientEntry>;

// The roster's readers of `group` as this device's kept records hold them,
// over the tables its lines made (as StateFold::add_kept does for the
// document): a reader whose added line is gone joins on its leaf with its
// identity (a revocation line that found no entry gets the identity); a
// revocation whose line is gone revokes, and one with no reader at all is
// listed as a revocation line without an entry is.
void add_kept_readers(const KeptRecords& kept, std::string_view group, Roster& active, Roster& revoked) {
  for (const auto& [g, leaf, identity] : kept.added) {
    if (g != group || active.contains(leaf)) continue;
    if (const auto it = revoked.find(leaf); it != revoked.end()) {
      if (!it->second.recipient_identity) it->second.recipient_identity = identity;
      continue;
    }
    const bool gone = kept.revoked.contains(std::make_pair(g, leaf));
    (gone ? revoked : active)
        .emplace(leaf, RecipientEntry{leaf, identity, std::nullopt, std::nullopt, gone, std::nullopt});
  }
  // A leaf already in the revoked table keeps its entry (its line is in the
  // logs, or it was just listed from the records).
  for (const auto& [g, leaf] : kept.revoked) {
    if (g != group || revoked.contains(leaf)) continue;
    RecipientEntry entry{leaf, std::nullopt, std::nullopt, std::nullopt, true, std::nullopt};
    if (auto node = active.extract(leaf)) entry = std::move(node.mapped());
    entry.revoked = true;
    entry.revoked_at.reset();
    revoked.insert_or_assign(leaf, std::move(entry));
  }
}

template <class Map>
auto values_of(Map& map) {
  std::vector<typename Map::mapped_type> out;
  out.reserve(map.size());
  for (auto& [key, value] : map) out.push_back(std::move(value));
  return out;
}

template <class Record>
void keep_group(std::vector<Record>& records, std::string_view group) {
  std::erase_if(records, [&](const Record& r) { return r.group != group; });
}

}  // namespace

bool is_admin_event_type(std::string_view event_type) {
  return std::ranges::any_of(kAdminEventPrefixes, [&](std::string_view p) { return event_type.starts_with(p); });
}

const std::string* admin_event_type(const Json& envelope) {
  if (!envelope.is_object()) return nullptr;
  const auto it = envelope.find("event_type");
  if (it == envelope.end() || !it->is_string()) return nullptr;
  const std::string& type = it->get_ref<const std::string&>();
  return is_admin_event_type(type) ? &type : nullptr;
}

std::string absorbed_log_path(std::string_view yaml_dir, const Config& config) {
  if (config.ceremony.admin_log_location == kMainLogLocation) return pathutil::resolve(yaml_dir, kAbsorbedAdminLog);
  return admin_cache::resolve_admin_log_path(yaml_dir, config);
}

std::vector<std::string> replay_log_files(const LogSources& src) {
  std::vector<std::string> found;
  SeenLogPaths seen;
  push_existing_log_path(src.storage, src.main_log_path, found, seen);
  push_template(src, src.config.logs.path, found, seen);
  const std::string& location = src.config.ceremony.admin_log_location;
  if (location != kMainLogLocation) push_template(src, location, found, seen);
  // A templated location's own files need not include the file absorb
  // appends to (under "{event_class}/" or "{date}/" folders they never do).
  push_existing_log_path(src.storage, absorbed_log_path(src.yaml_dir, src.config), found, seen);
  return found;
}

std::vector<std::string> replay_log_files(const Runtime& rt) {
  return replay_log_files(LogSources{*rt.storage(), rt.config(), rt.yaml_dir(), rt.device_key().did(), rt.log_path()});
}

void sort_replay_order(std::vector<ReadEntry>& entries) {
  // The keys are taken once per entry (a member lookup walks the object);
  // the views stay valid because the entries do not move while sorting.
  struct Keys {
    std::string_view timestamp;
    std::string_view event_id;
  };
  auto text = [](const Json& env, std::string_view key) -> std::string_view {
    if (!env.is_object()) return {};
    const auto it = env.find(key);
    if (it == env.end() || !it->is_string()) return {};
    return it->get_ref<const std::string&>();
  };
  std::vector<Keys> keys;
  keys.reserve(entries.size());
  for (const ReadEntry& e : entries) keys.push_back({text(e.envelope, "timestamp"), text(e.envelope, "event_id")});
  std::vector<std::size_t> order(entries.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  // string_view compares with char_traits<char>, which orders bytes as
  // unsigned values: the byte order the replay promises.
  std::ranges::stable_sort(order, [&](std::size_t a, std::size_t b) {
    if (const int c = keys[a].timestamp.compare(keys[b].timestamp); c != 0) return c < 0;
    return keys[a].event_id < keys[b].event_id;
  });
  std::vector<ReadEntry> sorted;
  sorted.reserve(entries.size());
  for (const std::size_t i : order) sorted.push_back(std::move(entries[i]));
  entries = std::move(sorted);
}

AdminState fold_state(std::vector<ReadEntry> entries, const AdminCeremony& fallback,
                      std::optional<std::string_view> group, const Names& published, const KeptRecords* kept) {
  std::vector<Line> lines = reduce_all(entries, true, fallback.device_identity);
  const OwnRecords own = own_records_from(lines, fallback.device_identity, published, kept);
  const PublisherMap& publishers = own.fact_publishers();
  StateFold fold;
  fold.own_device = fallback.device_identity;
  for (Line& line : lines) {
    if (!line_counts(publishers, own.own_did(), line)) continue;
    fold.ts = &line.reduced.ts;
    std::visit(fold, line.reduced.delta);
  }
  fold.add_kept(own.kept());
  AdminState state;
  state.ceremony = fold.ceremony ? std::move(fold.ceremony) : fallback;
  state.groups = std::move(fold.groups);
  state.recipients = values_of(fold.recipients);
  state.rotations = std::move(fold.rotations);
  state.coupons = std::move(fold.coupons);
  state.enrolments = values_of(fold.enrolments);
  state.vault_links = values_of(fold.vaults);
  if (group) {
    keep_group(state.groups, *group);
    keep_group(state.recipients, *group);
    keep_group(state.rotations, *group);
    keep_group(state.coupons, *group);
    keep_group(state.enrolments, *group);
  }
  return state;
}

std::vector<RecipientEntry> fold_recipients(std::vector<ReadEntry> entries, std::string_view group,
                                            bool include_revoked, std::string_view own_did, const Names& published,
                                            const KeptRecords* kept) {
  std::vector<Line> lines = reduce_all(entries, false, own_did);
  const OwnRecords own = own_records_from(lines, own_did, published, kept);
  const PublisherMap& publishers = own.fact_publishers();
  Roster active;
  Roster revoked;
  for (Line& line : lines) {
    Reduced* r = &line.reduced;
    if (auto* added = std::get_if<delta::RecipientAdded>(&r->delta)) {
      if (!added->leaf_index || added->group != group) continue;
      if (!fact_counts(publishers, own_did, group, line.device)) continue;
      const std::uint64_t leaf = *added->leaf_index;
      // A revoked entry of the same leaf stays where it is.
      active.insert_or_assign(leaf, RecipientEntry{leaf, std::move(added->recipient_identity), std::move(r->ts),
                                                   std::move(added->kit_sha256), false, std::nullopt});
    } else if (auto* gone = std::get_if<delta::RecipientRevoked>(&r->delta)) {
      if (!gone->leaf_index || gone->group != group) continue;
      if (!fact_counts(publishers, own_did, group, line.device)) continue;
      const std::uint64_t leaf = *gone->leaf_index;
      RecipientEntry entry_of_leaf{leaf, std::nullopt, std::nullopt, std::nullopt, true, std::nullopt};
      if (auto node = active.extract(leaf)) entry_of_leaf = std::move(node.mapped());
      entry_of_leaf.revoked = true;
      entry_of_leaf.revoked_at = std::move(r->ts);
      revoked.insert_or_assign(leaf, std::move(entry_of_leaf));
    }
  }
  add_kept_readers(own.kept(), group, active, revoked);
  std::vector<RecipientEntry> out = values_of(active);
  if (include_revoked) {
    for (auto& [leaf, e] : revoked) out.push_back(std::move(e));
  }
  return out;
}

OwnRecords own_records_of(std::vector<ReadEntry> entries, std::string_view own_did, Names published,
                          const KeptRecords* kept) {
  return own_records_from(reduce_all(entries, true, own_did), own_did, std::move(published), kept);
}

}  // namespace admin_replay

namespace {

// What every replay of this device's records folds: the records kept in the
// keystore as they stand (none made here; none taken without `with_kept`),
// the entries of the logs in replay order and the groups it publishes.
struct ReplayInputs {
  std::optional<admin_replay::KeptRecords> kept;
  std::vector<ReadEntry> entries;
  admin_replay::Names published;
  const admin_replay::KeptRecords* kept_or_null() const { return kept ? &*kept : nullptr; }
};

Result<ReplayInputs> replay_inputs(const Runtime& rt, bool with_kept) {
  ReplayInputs in;
  if (with_kept) {
    auto kept = own_records_file::read(rt.keystore_dir(), rt.device_key().did());
    if (!kept) return std::unexpected(std::move(kept.error()));
    in.kept = std::move(*kept);
  }
  auto entries = rt.read_admin_replay_raw();
  if (!entries) return std::unexpected(std::move(entries.error()));
  in.entries = std::move(*entries);
  auto published = admin_replay::published_groups(*rt.storage(), rt.keystore_dir());
  if (!published) return std::unexpected(std::move(published.error()));
  in.published = std::move(*published);
  return in;
}

}  // namespace

Result<admin_replay::OwnRecords> Runtime::own_records() const {
  auto in = replay_inputs(*this, true);
  if (!in) return std::unexpected(std::move(in.error()));
  return admin_replay::own_records_of(std::move(in->entries), device_key_.did(), std::move(in->published),
                                      in->kept_or_null());
}

Result<admin_replay::OwnRecords> Runtime::own_records_kept() const {
  // The records kept first: the lines of the logs whose records they hold
  // are not checked again, and those of the others (signed by this device)
  // are kept too.
  auto kept = kept_records();
  if (!kept) return std::unexpected(std::move(kept.error()));
  auto in = replay_inputs(*this, false);
  if (!in) return std::unexpected(std::move(in.error()));
  admin_replay::OwnRecords own =
      admin_replay::own_records_of(std::move(in->entries), device_key_.did(), std::move(in->published), &*kept);
  if (auto r = keep_records(kept->missing_from(own.kept())); !r) return std::unexpected(std::move(r.error()));
  return own;
}

Result<admin_replay::KeptRecords> Runtime::kept_records() const {
  return own_records_file::ensure(own_records_file::sources_of(*this));
}

Status Runtime::keep_records(const admin_replay::KeptRecords& records) const {
  return own_records_file::keep(own_records_file::sources_of(*this), records);
}

Result<std::vector<ReadEntry>> Runtime::read_admin_replay_raw() const {
  std::vector<ReadEntry> entries;
  for (const std::string& path : admin_replay::replay_log_files(*this)) {
    // A line that is not JSON (torn by a writer that died) is left out of
    // other devices' logs too, as own logs' parse-error entries are.
    auto read = read::read_from(read::context_of(*this), path, read::ForeignBadLines::Skip);
    if (!read) return std::unexpected(std::move(read.error()));
    if (entries.empty()) {
      entries = std::move(*read);
    } else {
      entries.insert(entries.end(), std::make_move_iterator(read->begin()), std::make_move_iterator(read->end()));
    }
  }
  // Absorbed admin lines share this runtime's admin log with its own.
  read::detail::open_other_devices_lines(read::context_of(*this), entries);
  admin_replay::sort_replay_order(entries);
  return entries;
}

Result<AdminState> Runtime::admin_state(std::optional<std::string_view> group) const {
  auto in = replay_inputs(*this, true);
  if (!in) return std::unexpected(std::move(in.error()));
  const AdminCeremony fallback{config_.ceremony.id, config_.ceremony.cipher, device_key_.did(), std::nullopt};
  return admin_replay::fold_state(std::move(in->entries), fallback, group, in->published, in->kept_or_null());
}

Result<std::vector<RecipientEntry>> Runtime::recipients(std::string_view group, bool include_revoked) const {
  auto in = replay_inputs(*this, true);
  if (!in) return std::unexpected(std::move(in.error()));
  return admin_replay::fold_recipients(std::move(in->entries), group, include_revoked, device_key_.did(),
                                       in->published, in->kept_or_null());
}

}  // namespace qz_core
