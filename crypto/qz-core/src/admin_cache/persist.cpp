// The snapshot file "admin.lkv.json": its exact form, the all-or-nothing
// restore, and the atomic save; also where the admin log lies.

#include <simdjson.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <filesystem>

#include "admin_cache/catch_up.hpp"
#include "qz_base/codec.hpp"
#include "qz_base/ossl.hpp"
#include "qz_base/utf8.hpp"
#include "qz_core/json_text_reader.hpp"
#include "qz_core/log_rotation.hpp"
#include "qz_core/path_template.hpp"
#include "qz_core/pathutil.hpp"
#include "qz_core/runtime.hpp"
#include "owned_files.hpp"

namespace qz_core::admin_cache {

namespace {

constexpr std::array<std::string_view, 7> kStateKeys = {"ceremony",   "groups",     "recipients", "rotations",
                                                         "coupons",    "enrolments", "vault_links"};

// ---- strict readers of a stored snapshot ----

const std::string* text_at(const Json& v, std::string_view key) { return string_member(v, key); }

std::optional<std::uint64_t> u64_at(const Json& v, std::string_view key) {
  const Json* m = member(v, key);
  return m ? as_u64(*m) : std::nullopt;
}

std::string digest_text(std::string_view bytes) { return "sha256:" + qz_base::hex_encode(qz_base::sha256(bytes)); }

// The fold note's members.
constexpr std::string_view kNoteSnapshot = "snapshot";
constexpr std::string_view kNotePublishers = "publishers";
constexpr std::string_view kNoteJudged = "judged";
constexpr std::string_view kNoteRecorded = "recorded";
constexpr std::string_view kNotePrevious = "previous";

Json names_json(const admin_replay::PublisherMap& map) {
  Json out = Json::object();
  for (const auto& [group, devices] : map) out[group] = Json(devices);
  return out;
}

// A map of group to device names as names_json writes it; none for anything
// else.
std::optional<admin_replay::PublisherMap> names_of(const Json* value) {
  if (value == nullptr || !value->is_object()) return std::nullopt;
  admin_replay::PublisherMap out;
  for (const auto& [group, devices] : value->items()) {
    if (!devices.is_array()) return std::nullopt;
    auto& names = out[group];
    for (const Json& d : devices) {
      if (!d.is_string()) return std::nullopt;
      names.insert(d.get<std::string>());
    }
  }
  return out;
}
// A note is a few names per group; anything near this is not one.
constexpr std::uint64_t kMaxNoteBytes = std::uint64_t{16} << 20;

}  // namespace

FileStamp stamp_of(const struct stat& st) {
  return FileStamp{
      .device = static_cast<std::uint64_t>(st.st_dev),
      .inode = static_cast<std::uint64_t>(st.st_ino),
      .size = static_cast<std::uint64_t>(st.st_size),
      .mtime_sec = static_cast<std::int64_t>(st.st_mtim.tv_sec),
      .mtime_nsec = static_cast<std::int64_t>(st.st_mtim.tv_nsec),
      .ctime_sec = static_cast<std::int64_t>(st.st_ctim.tv_sec),
      .ctime_nsec = static_cast<std::int64_t>(st.st_ctim.tv_nsec),
  };
}

std::optional<FileStamp> stamp_at(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return stamp_of(st);
}

std::optional<std::string> read_whole_file(const std::string& path, FileStamp* stamp, std::uint64_t max_bytes,
                                           std::optional<owned_files::Entry> judged) {
  struct stat st{};
  auto fd = judged ? owned_files::open_regular(path, st, *judged) : owned_files::open_regular(path, st);
  if (!fd) return std::nullopt;
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (size > max_bytes) return std::nullopt;
  // Read straight into the text, which keeps room for the padding a JSON
  // reader wants after it; one byte beyond the size sees the end without
  // growing it.
  std::string out;
  out.reserve(static_cast<std::size_t>(size) + 1 + simdjson::SIMDJSON_PADDING);
  std::size_t got = 0;
  for (;;) {
    if (got == out.size()) {
      // The file grew while it was read.
      if (got > max_bytes) return std::nullopt;
      const std::uint64_t room = std::min<std::uint64_t>(max_bytes + 1, std::max<std::uint64_t>(size + 1, got * 2));
      out.resize_and_overwrite(static_cast<std::size_t>(room), [](char*, std::size_t n) { return n; });
    }
    const ssize_t n = ::read(fd->get(), out.data() + got, out.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got > max_bytes) return std::nullopt;
  out.resize(got);
  if (stamp != nullptr) *stamp = stamp_of(st);
  return out;
}

// ---- life ----

AdminStateCache::AdminStateCache() : state_(empty_state()), idx_(std::make_unique<Indexes>()) {}
AdminStateCache::AdminStateCache(AdminStateCache&&) noexcept = default;
AdminStateCache& AdminStateCache::operator=(AdminStateCache&&) noexcept = default;
AdminStateCache::~AdminStateCache() = default;

void AdminStateCache::set_files(std::string yaml_dir, Config config, std::string log_path, std::string admin_log_path,
                                std::string cache_path) {
  yaml_dir_ = std::move(yaml_dir);
  config_ = std::move(config);
  log_path_ = std::move(log_path);
  admin_log_path_ = std::move(admin_log_path);
  cache_path_ = std::move(cache_path);
}

// ---- the document ----

Result<std::string> AdminStateCache::snapshot_text() const {
  Json doc = Json::object();
  doc["version"] = 1;
  doc["ceremony_id"] = config_.ceremony.id;
  Json clock = Json::object();
  for (const auto& [did, types] : clock_) {
    Json entry = Json::object();
    for (const auto& [type, seq] : types) entry[type] = seq;
    clock[did] = std::move(entry);
  }
  doc["clock"] = std::move(clock);
  doc["head_row_hash"] = head_row_hash_ ? Json(*head_row_hash_) : Json(nullptr);
  // The count of the applied row hashes, which at_offset equals after every
  // replay; written from the set so that the file always agrees with itself.
  doc["at_offset"] = static_cast<std::uint64_t>(row_hashes_.size());
  doc["state"] = nullptr;  // written from state_ itself, below
  Json conflicts = Json::array();
  for (const ChainConflict& c : head_conflicts_) conflicts.push_back(conflict_to_json(c));
  doc["head_conflicts"] = std::move(conflicts);
  std::vector<std::string_view> hashes(row_hashes_.begin(), row_hashes_.end());
  std::ranges::sort(hashes);
  Json row_hashes = Json::array();
  for (const std::string_view h : hashes) row_hashes.push_back(std::string(h));
  doc["_row_hashes"] = std::move(row_hashes);
  Json revoked = Json::array();
  for (const auto& [key, row_hash] : revoked_leaves_) {
    Json e = Json::object();
    e["group"] = key.first;
    e["leaf_index"] = key.second;
    e["row_hash"] = row_hash ? Json(*row_hash) : Json(nullptr);
    revoked.push_back(std::move(e));
  }
  doc["_revoked_leaves"] = std::move(revoked);
  Json rotations = Json::array();
  for (const auto& [key, previous] : rotations_seen_) {
    Json e = Json::object();
    e["group"] = key.first;
    e["generation"] = key.second;
    e["previous_kit_sha256"] = previous;
    rotations.push_back(std::move(e));
  }
  doc["_rotations_seen"] = std::move(rotations);
  Json coords = Json::array();
  for (const auto& [key, row_hash] : coord_to_row_hash_) {
    Json e = Json::object();
    e["did"] = std::get<0>(key);
    e["event_type"] = std::get<1>(key);
    e["sequence"] = std::get<2>(key);
    e["row_hash"] = row_hash;
    coords.push_back(std::move(e));
  }
  doc["_coord_to_row_hash"] = std::move(coords);
  // The document as one two-space indented object, its members written one
  // by one so that the state document is not copied: each member's own
  // lines move one level in (a JSON text holds line feeds only between
  // tokens, never inside a string).
  try {
    std::string out = "{";
    for (const auto& [key, value] : doc.items()) {
      out += out.size() == 1 ? "\n  \"" : ",\n  \"";
      out += key;
      out += "\": ";
      const std::string text = (key == "state" ? state_ : value).dump(2, ' ', false, Json::error_handler_t::strict);
      std::size_t from = 0;
      for (std::size_t lf = text.find('\n'); lf != std::string::npos; lf = text.find('\n', from)) {
        out.append(text, from, lf + 1 - from);
        out += "  ";
        from = lf + 1;
      }
      out.append(text, from);
    }
    out += "\n}";
    return out;
  } catch (const Json::exception& e) {
    return std::unexpected(Error(JsonError{e.what()}));
  }
}

Status AdminStateCache::save_to_disk() {
  auto text = snapshot_text();
  if (!text) return std::unexpected(std::move(text.error()));
  const std::filesystem::path target(cache_path_);
  const std::string dir = target.has_parent_path() ? target.parent_path().string() : std::string(".");
  // The folder gets the runtime's mode for it whatever the umask; the
  // snapshot carries decrypted admin fields, so it is the owner's alone.
  if (auto r = owned_files::create_dirs(dir, 0755, true); !r) return std::unexpected(Error(std::move(r.error())));
  // Two renames cannot be one: the note goes first, naming the new snapshot
  // and the one still in place, so that whichever snapshot a kill or a full
  // disk leaves has its note beside it, and no restore has to fold the logs
  // again. The digest is taken only for a document that needs a note:
  // hashing the whole text costs a catch-up of a cache of own lines for
  // nothing.
  std::optional<FoldNote> note;
  if (fold_publishers_ && needs_fold_note(own_did())) {
    note = note_of(digest_text(*text));
    const FoldNote* previous = disk_note_ && disk_note_->snapshot != note->snapshot ? &*disk_note_ : nullptr;
    if (auto r = write_fold_note(*note, previous); !r) return r;
  }
  const ByteView bytes(reinterpret_cast<const std::uint8_t*>(text->data()), text->size());
  if (auto r = owned_files::replace_file(cache_path_, bytes, 0600); !r) return std::unexpected(Error(std::move(r.error())));
  dirty_ = false;
  note_dirty_ = false;
  snapshot_digest_ = note ? std::optional(note->snapshot) : std::nullopt;
  disk_note_ = std::move(note);
  // Taken after the rename, which moves the change time. A file of another
  // length is another writer's, slipped in since: none is noted, so the
  // next catch-up writes again.
  file_stamp_ = stamp_at(cache_path_);
  if (file_stamp_ && file_stamp_->size != text->size()) file_stamp_.reset();
  return {};
}

Status AdminStateCache::save_if_changed() {
  if (dirty_ || !file_stamp_ || stamp_at(cache_path_) != file_stamp_) return save_to_disk();
  if (!note_dirty_) return {};
  if (!fold_publishers_ || !needs_fold_note(own_did())) {
    note_dirty_ = false;
    return {};
  }
  // Only the note changed (another publisher recorded): the snapshot in
  // place stays, and so does its digest; without one, both are written.
  if (!snapshot_digest_) return save_to_disk();
  FoldNote note = note_of(*snapshot_digest_);
  if (auto r = write_fold_note(note, nullptr); !r) return r;
  disk_note_ = std::move(note);
  note_dirty_ = false;
  return {};
}

// ---- the fold note ----

const std::string& AdminStateCache::own_did() const {
  return runtime_ ? runtime_->device_key().did() : config_.device.device_identity;
}

bool AdminStateCache::needs_fold_note(std::string_view own) const {
  return !judged_.empty() || std::ranges::any_of(clock_, [&](const auto& device) { return device.first != own; });
}

AdminStateCache::FoldNote AdminStateCache::note_of(std::string digest) const {
  return FoldNote{std::move(digest), *fold_publishers_, judged_,
                  reader_ && reader_->own ? reader_->own->recorded_publishers() : own_recorded_};
}

namespace {

Json note_json(const std::string& snapshot, const admin_replay::PublisherMap& publishers,
               const std::set<std::string, std::less<>>& judged, const admin_replay::PublisherMap& recorded) {
  Json note = Json::object();
  note[kNoteSnapshot] = snapshot;
  note[kNotePublishers] = names_json(publishers);
  note[kNoteJudged] = Json(judged);
  note[kNoteRecorded] = names_json(recorded);
  return note;
}

}  // namespace

Status AdminStateCache::write_fold_note(const FoldNote& current, const FoldNote* previous) {
  // The note of the new snapshot stands at the top, where builds that know
  // no other read it; the one of the snapshot it replaces beside it.
  Json note = note_json(current.snapshot, current.publishers, current.judged, current.recorded);
  if (previous != nullptr) {
    note[kNotePrevious] = note_json(previous->snapshot, previous->publishers, previous->judged, previous->recorded);
  }
  std::string text;
  try {
    text = note.dump(-1, ' ', false, Json::error_handler_t::strict);
  } catch (const Json::exception& e) {
    return std::unexpected(Error(JsonError{e.what()}));
  }
  const ByteView bytes(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  if (auto r = owned_files::replace_file(fold_note_path(), bytes, 0600); !r) {
    return std::unexpected(Error(std::move(r.error())));
  }
  return {};
}

bool AdminStateCache::load_fold_note() {
  if (!snapshot_digest_) return false;
  // The note and the snapshot are taken as they are: where others can write
  // their folder, only this user's are read.
  std::optional<std::string> text = read_whole_file(fold_note_path(), nullptr, kMaxNoteBytes, owned_files::Entry::File);
  if (!text) return false;
  auto note = parse_json(*text);
  if (!note || !note->is_object()) return false;
  // The note of the snapshot in place: the new one's at the top, or, when
  // a kill stopped a write between the note and its snapshot, the one of
  // the snapshot it was to replace.
  const Json* top = &*note;
  for (const Json* entry : {top, member(*note, kNotePrevious)}) {
    if (entry == nullptr || !entry->is_object()) continue;
    const std::string* snapshot = text_at(*entry, kNoteSnapshot);
    if (snapshot == nullptr || *snapshot != *snapshot_digest_) continue;
    auto publishers = names_of(member(*entry, kNotePublishers));
    auto recorded = names_of(member(*entry, kNoteRecorded));
    const Json* judged_v = member(*entry, kNoteJudged);
    if (!publishers || !recorded || judged_v == nullptr || !judged_v->is_array()) return false;
    std::set<std::string, std::less<>> judged;
    for (const Json& g : *judged_v) {
      if (!g.is_string()) return false;
      judged.insert(g.get<std::string>());
    }
    fold_publishers_ = *publishers;
    own_recorded_ = *recorded;
    judged_ = judged;
    disk_note_ = FoldNote{*snapshot, std::move(*publishers), std::move(judged), std::move(*recorded)};
    // A note found beside the top one is written anew at the next save.
    note_dirty_ = entry != top;
    return true;
  }
  return false;
}

// ---- restore ----

bool AdminStateCache::load_snapshot() {
  FileStamp stamp;
  std::optional<std::string> text =
      read_whole_file(cache_path_, &stamp, owned_files::kMaxSnapshotFileBytes, owned_files::Entry::File);
  if (!text) return false;
  // simdjson's check runs at memory speed; the exact one decides only what
  // it refuses.
  if (!simdjson::validate_utf8(text->data(), text->size()) && !qz_base::is_utf8(*text)) return false;
  // Only a note needs the digest; without one, no time is spent on it.
  std::optional<std::string> digest;
  if (stamp_at(fold_note_path())) digest = digest_text(*text);
  // The document is as large as the whole state: it is read in place, and
  // its lists are moved into the cache rather than copied.
  const std::size_t size = text->size();
  text->resize(size + JsonTextReader::padding());
  auto parsed = JsonTextReader().parse_padded(std::string_view(text->data(), size));
  text.reset();
  if (!parsed || !parsed->is_object()) return false;
  Json& doc = *parsed;

  if (u64_at(doc, "version") != 1u) return false;
  const std::string* ceremony = text_at(doc, "ceremony_id");
  if (ceremony == nullptr || *ceremony != config_.ceremony.id) return false;

  Clock clock;
  const Json* clock_v = member(doc, "clock");
  if (clock_v == nullptr || !clock_v->is_object()) return false;
  for (const auto& [did, types] : clock_v->items()) {
    if (!types.is_object()) return false;
    auto& entry = clock[did];
    for (const auto& [type, seq] : types.items()) {
      const auto n = as_u64(seq);
      if (!n) return false;
      entry[type] = *n;
    }
  }

  std::optional<std::string> head;
  const Json* head_v = member(doc, "head_row_hash");
  if (head_v == nullptr || !(head_v->is_string() || head_v->is_null())) return false;
  if (head_v->is_string()) head = head_v->get<std::string>();

  const auto stored_offset = u64_at(doc, "at_offset");
  if (!stored_offset) return false;

  const auto state_it = doc.find("state");
  if (state_it == doc.end() || !state_it->is_object()) return false;
  Json state = empty_state();
  for (const std::string_view key : kStateKeys) {
    const auto v = state_it->find(key);
    if (v == state_it->end()) return false;
    if (key == "ceremony" ? !(v->is_null() || v->is_object()) : !v->is_array()) return false;
    state[std::string(key)] = std::move(*v);
  }

  std::vector<ChainConflict> conflicts;
  const Json* conflicts_v = member(doc, "head_conflicts");
  if (conflicts_v == nullptr || !conflicts_v->is_array()) return false;
  for (const Json& c : *conflicts_v) {
    // Written complete: the optional row hash stands as a key, null or text.
    if (c.is_object() && string_member(c, "kind") != nullptr && *string_member(c, "kind") == "leaf_reuse_attempt" &&
        member(c, "originally_revoked_at_row_hash") == nullptr) {
      return false;
    }
    auto conflict = conflict_from_json(c);
    if (!conflict) return false;
    conflicts.push_back(std::move(*conflict));
  }

  RowHashSet row_hashes;
  const auto hashes_v = doc.find("_row_hashes");
  if (hashes_v == doc.end() || !hashes_v->is_array()) return false;
  row_hashes.reserve(hashes_v->size());
  for (Json& h : *hashes_v) {
    if (!h.is_string()) return false;
    row_hashes.insert(std::move(h.get_ref<std::string&>()));
  }
  if (*stored_offset != row_hashes.size()) return false;

  const auto list_of = [&](std::string_view key) -> const Json* {
    const Json* v = member(doc, key);
    return v != nullptr && v->is_array() ? v : nullptr;
  };
  std::map<LeafKey, std::optional<std::string>, std::less<>> revoked;
  const Json* revoked_v = list_of("_revoked_leaves");
  if (revoked_v == nullptr) return false;
  for (const Json& e : *revoked_v) {
    const std::string* group = text_at(e, "group");
    const auto leaf = u64_at(e, "leaf_index");
    const Json* row_hash = member(e, "row_hash");
    if (group == nullptr || !leaf || row_hash == nullptr || !(row_hash->is_string() || row_hash->is_null())) {
      return false;
    }
    // Written in key order: each entry lands at the end, in constant time.
    revoked.insert_or_assign(revoked.end(), LeafKey(*group, *leaf),
                             row_hash->is_string() ? std::optional(row_hash->get<std::string>()) : std::nullopt);
  }
  std::map<LeafKey, std::string, std::less<>> rotations;
  const Json* rotations_v = list_of("_rotations_seen");
  if (rotations_v == nullptr) return false;
  for (const Json& e : *rotations_v) {
    const std::string* group = text_at(e, "group");
    const auto generation = u64_at(e, "generation");
    const std::string* previous = text_at(e, "previous_kit_sha256");
    if (group == nullptr || !generation || previous == nullptr) return false;
    rotations.insert_or_assign(rotations.end(), LeafKey(*group, *generation), *previous);
  }
  std::map<CoordKey, std::string, std::less<>> coords;
  const Json* coords_v = list_of("_coord_to_row_hash");
  if (coords_v == nullptr) return false;
  for (const Json& e : *coords_v) {
    const std::string* did = text_at(e, "did");
    const std::string* type = text_at(e, "event_type");
    const auto seq = u64_at(e, "sequence");
    const std::string* row_hash = text_at(e, "row_hash");
    if (did == nullptr || type == nullptr || !seq || row_hash == nullptr) return false;
    coords.insert_or_assign(coords.end(), CoordKey(*did, *type, *seq), *row_hash);
  }

  state_ = std::move(state);
  clock_ = std::move(clock);
  head_row_hash_ = std::move(head);
  head_conflicts_ = std::move(conflicts);
  row_hashes_ = std::move(row_hashes);
  revoked_leaves_ = std::move(revoked);
  rotations_seen_ = std::move(rotations);
  coord_to_row_hash_ = std::move(coords);
  at_offset_ = row_hashes_.size();
  rebuild_indexes();
  file_stamp_ = stamp;
  dirty_ = false;
  snapshot_digest_ = std::move(digest);
  return true;
}

// ---- the admin log ----

std::string resolve_admin_log_path(std::string_view yaml_dir, const Config& config) {
  const std::string fallback = pathutil::resolve(yaml_dir, ".qz/admin/admin.ndjson");
  const std::string& location = config.ceremony.admin_log_location;
  if (location.empty()) return fallback;
  std::string s = location == log_rotation::kMainLog ? config.logs.path : location;
  const auto replace_all = [&s](std::string_view from, const std::string& to) {
    for (std::size_t pos = s.find(from); pos != std::string::npos; pos = s.find(from, pos + to.size())) {
      s.replace(pos, from.size(), to);
    }
  };
  replace_all("{yaml_dir}", qz_base::utf8_lossy(yaml_dir));
  replace_all("{ceremony_id}", config.ceremony.id);
  replace_all("{did}", short_did(config.device.device_identity));
  if (s.find('{') != std::string::npos) return fallback;
  return pathutil::resolve(yaml_dir, s);
}

}  // namespace qz_core::admin_cache
