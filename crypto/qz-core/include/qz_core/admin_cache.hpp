#pragma once
// The incremental admin state: admin envelopes folded once each into the
// admin state document, kept as plain JSON (not as the typed records) and
// started from the empty document, with a clock per device and event type,
// the row hash applied last, and the conflicting histories it met.
//
// The document's lists are indexed by what the handlers look up (recipients
// by group and leaf, enrolments by group and peer, links by vault, forks by
// coordinate), so one envelope costs a few logarithmic lookups whatever the
// length of the history.
#include <compare>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include "qz_base/keyed_hash.hpp"
#include "qz_core/config.hpp"
#include "qz_core/error.hpp"
#include "qz_core/json.hpp"
#include "qz_core/runtime/admin.hpp"
#include "qz_core/runtime/types.hpp"

namespace qz_core {

class Runtime;

namespace admin_cache {

// {"ceremony":null,"groups":[],"recipients":[],"rotations":[],"coupons":[],
//  "enrolments":[],"vault_links":[]}, keys in this order.
inline Json empty_state() { return to_json(AdminState{}); }

// ---- conflicts ----

struct LeafReuseAttempt {
  std::string group;
  std::uint64_t leaf_index = 0;
  std::string attempted_row_hash;
  std::optional<std::string> originally_revoked_at_row_hash;
  bool operator==(const LeafReuseAttempt&) const = default;
  auto operator<=>(const LeafReuseAttempt&) const = default;
};

struct SameCoordinateFork {
  std::string did;
  std::string event_type;
  std::uint64_t sequence = 0;
  std::string row_hash_a;
  std::string row_hash_b;
  bool operator==(const SameCoordinateFork&) const = default;
  auto operator<=>(const SameCoordinateFork&) const = default;
};

struct RotationConflict {
  std::string group;
  std::uint64_t generation = 0;
  std::string previous_kit_sha256_a;
  std::string previous_kit_sha256_b;
  bool operator==(const RotationConflict&) const = default;
  auto operator<=>(const RotationConflict&) const = default;
};

using ChainConflict = std::variant<LeafReuseAttempt, SameCoordinateFork, RotationConflict>;

// "leaf_reuse_attempt", "same_coordinate_fork" or "rotation_conflict".
std::string_view conflict_kind(const ChainConflict& conflict);
// {"kind": ..., then the fields in declaration order}; an absent optional
// text is null.
Json conflict_to_json(const ChainConflict& conflict);
// The conflict an object describes when it names a known kind and holds
// every field of that kind with its type ("kind" anywhere, other keys
// ignored, "originally_revoked_at_row_hash" a string, null or absent).
std::optional<ChainConflict> conflict_from_json(const Json& value);

// ---- value readers shared by the fold and the snapshot ----

// The value as an unsigned 64-bit integer: a JSON integer from 0 to 2^64-1
// (no fraction, no exponent); none for anything else.
std::optional<std::uint64_t> as_u64(const Json& value);
// The member `key` of an object, or null when absent (or not an object).
const Json* member(const Json& object, std::string_view key);

// ---- the cache ----

// Row hashes come from other devices' lines: keyed per process.
using RowHashSet = std::unordered_set<std::string, qz_base::KeyedHash, std::equal_to<>>;

// What a file looked like at one look: which file it is, its length and
// its modification and change times. Two equal stamps of one path mean the
// file was not replaced, removed or rewritten in between (the change time,
// which no caller can set, moves with every write).
struct FileStamp {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t size = 0;
  std::int64_t mtime_sec = 0;
  std::int64_t mtime_nsec = 0;
  std::int64_t ctime_sec = 0;
  std::int64_t ctime_nsec = 0;
  bool operator==(const FileStamp&) const = default;
};

using Clock = std::map<std::string, std::map<std::string, std::uint64_t, std::less<>>, std::less<>>;
using LeafKey = std::pair<std::string, std::uint64_t>;
using CoordKey = std::tuple<std::string, std::string, std::uint64_t>;

class AdminStateCache {
 public:
  // A detached cache over the empty document. Construction for a runtime
  // (snapshot restore, catch-up, first save) is for_runtime's.
  AdminStateCache();
  AdminStateCache(AdminStateCache&&) noexcept;
  AdminStateCache& operator=(AdminStateCache&&) noexcept;
  ~AdminStateCache();

  // ---- folding ----

  // Applies one envelope (a JSON object in the layout of a log line, admin
  // fields at the top level). Never fails.
  void apply_envelope(const Json& envelope);
  // Sorts a batch into replay order (timestamp text, sequence, row hash;
  // stable), applies each, then sets at_offset.
  void replay_envelopes(std::vector<Json> envelopes);
  // The catch-up of a cache without a runtime: the admin lines of the main
  // log and the admin log as written (nothing decrypted).
  void replay_forward();

  // ---- queries ----

  // Copies of the recipient records of `group` (records without a string
  // group count as group ""), active ones only unless `include_revoked`,
  // stably ordered by leaf index (0 when it is not an unsigned integer).
  // With a runtime, this device's readers are shown as its kept records
  // hold them (see state()).
  std::vector<Json> recipients(std::string_view group, bool include_revoked) const;
  // True once a same-coordinate fork was found.
  bool diverged() const;

  std::uint64_t at_offset() const { return at_offset_; }
  const std::optional<std::string>& head_row_hash() const { return head_row_hash_; }
  const std::vector<ChainConflict>& head_conflicts() const { return head_conflicts_; }
  const Json& state_document() const { return state_; }
  const Clock& clock() const { return clock_; }
  std::size_t applied_count() const { return row_hashes_.size(); }

  // ---- files ----

  // Where the snapshot lives and which ceremony it belongs to; set by
  // for_runtime, or by callers that keep a cache of their own.
  void set_files(std::string yaml_dir, Config config, std::string log_path, std::string admin_log_path,
                 std::string cache_path);
  const std::string& cache_path() const { return cache_path_; }
  const std::string& admin_log_path() const { return admin_log_path_; }
  const std::string& log_path() const { return log_path_; }
  const std::string& yaml_dir() const { return yaml_dir_; }
  const Config& config() const { return config_; }

  // The snapshot document exactly as save_to_disk writes it.
  [[nodiscard]] Result<std::string> snapshot_text() const;
  // Writes the snapshot: a unique temporary file beside it (0600), synced,
  // renamed over it, the directory synced. Error::Io or Error::Json.
  [[nodiscard]] Status save_to_disk();
  // Restores from the snapshot file when it holds everything save_to_disk
  // writes for this ceremony; otherwise the cache stays as it is. Returns
  // whether it restored. Never fails.
  bool load_snapshot();
  // Saves when the file at cache_path may not hold this cache: its contents
  // changed since the last save (a failed save stays pending until a later
  // one succeeds), or the file there is not the one this cache last wrote or
  // restored (removed, replaced, rewritten). Otherwise the file is left as
  // it is.
  [[nodiscard]] Status save_if_changed();
  bool save_pending() const { return dirty_; }
  // Beside the snapshot: the publishers and judged groups its document was
  // folded under, and the digest of the snapshot they belong to.
  std::string fold_note_path() const { return cache_path_ + ".fold"; }

  // ---- the runtime ----

  [[nodiscard]] static Result<AdminStateCache> for_runtime(std::shared_ptr<Runtime> runtime);
  // Catches up with the runtime's admin logs and saves when anything
  // changed or the file is not this cache's (save_if_changed); without a
  // runtime, nothing.
  [[nodiscard]] Status sync_from_runtime();
  // The growth of at_offset over one catch-up and save.
  [[nodiscard]] Result<std::uint64_t> refresh();
  // Catches up, then a copy of the state document with this device's
  // readers shown as its kept records hold them: a reader whose added line
  // the document never took (it had left the logs) is listed on its leaf
  // with its identity, active or revoked, its kit digest and times null;
  // an active record whose revocation only the records hold shows revoked.
  // Nothing of this is stored: the snapshot keeps what the lines made.
  [[nodiscard]] Result<Json> state();
  const std::shared_ptr<Runtime>& runtime() const { return runtime_; }

 private:
  struct Indexes;
  struct Reader;

  // The handlers.
  void on_group_added(const Json& env, const std::optional<std::string>& ts);
  void on_recipient_added(const Json& env, const std::optional<std::string>& ts, const std::string& row_hash);
  void on_recipient_revoked(const Json& env, const std::optional<std::string>& ts, const std::string& row_hash);
  void on_rotation_completed(const Json& env, const std::optional<std::string>& ts);
  void on_coupon_issued(const Json& env, const std::optional<std::string>& ts);
  void on_enrolment_compiled(const Json& env, const std::optional<std::string>& ts);
  void on_enrolment_absorbed(const Json& env, const std::optional<std::string>& ts);
  void update_existing_enrolment(Json& record, const Json& env, const std::optional<std::string>& ts);
  void on_vault_linked(const Json& env, const std::optional<std::string>& ts);
  void on_vault_unlinked(const Json& env, const std::optional<std::string>& ts);

  // The list `key` of the state when it is an array, else null.
  Json* state_list(std::string_view key);
  // What this device's kept records show over the document's recipients
  // (of `group` when given): the positions of records shown revoked, and
  // the records of readers it lacks.
  struct KeptReaders;
  KeptReaders kept_readers(std::optional<std::string_view> group) const;
  // The state document as state() answers it.
  Json shown_state() const;
  // Rebuilds every index from the state document and the conflicts.
  void rebuild_indexes();
  void add_conflict(ChainConflict conflict);
  void apply_sorted(std::vector<const Json*>& batch);
  // Whether the envelope's facts fold under fold_publishers_; notes the
  // group of another device's line as judged.
  bool counts(const Json& env, std::string_view type);
  // Whether the document holds lines of a device other than `own` (or
  // judgements of such lines): then what it was folded under is kept in the
  // fold note, so that a restore need not fold the logs again.
  bool needs_fold_note(std::string_view own) const;
  // This device's identity: the runtime's, else the configured one.
  const std::string& own_did() const;
  // What one snapshot was folded under, as the fold note keeps it.
  struct FoldNote {
    std::string snapshot;  // "sha256:<hex>" of the snapshot text
    admin_replay::PublisherMap publishers;
    std::set<std::string, std::less<>> judged;
    admin_replay::PublisherMap recorded;
  };
  // The note of the document as it stands, for the snapshot text of `digest`.
  FoldNote note_of(std::string digest) const;
  // Restores fold_publishers_ and judged_ from the fold note when it
  // belongs to the snapshot restored; otherwise leaves them.
  bool load_fold_note();
  // Replaces the fold note with `current`, and beside it `previous`: the
  // note of the snapshot still in place until `current`'s replaces it.
  [[nodiscard]] Status write_fold_note(const FoldNote& current, const FoldNote* previous);
  // Back to the empty document, nothing applied, nothing read; the
  // conflicts found so far stay.
  void reset_fold();

  std::string yaml_dir_;
  Config config_;
  std::string log_path_;
  std::string admin_log_path_;
  std::string cache_path_;
  std::shared_ptr<Runtime> runtime_;
  Json state_;
  Clock clock_;
  std::optional<std::string> head_row_hash_;
  std::vector<ChainConflict> head_conflicts_;
  // Of the conflicts listed before the document was last folded again from
  // the logs, those the new fold has not found again.
  std::multiset<ChainConflict> refold_conflicts_;
  RowHashSet row_hashes_;
  std::map<LeafKey, std::optional<std::string>, std::less<>> revoked_leaves_;
  std::map<LeafKey, std::string, std::less<>> rotations_seen_;
  std::map<CoordKey, std::string, std::less<>> coord_to_row_hash_;
  std::uint64_t at_offset_ = 0;

  // The publishers, per group, this device knew when the document was
  // folded (for a runtime's cache): facts of other devices about a group
  // fold only from its publisher. None: every line folds.
  std::optional<admin_replay::PublisherMap> fold_publishers_;
  // The groups a folded line of another device was judged for by its
  // group's publishers: only a change of their publishers folds again.
  std::set<std::string, std::less<>> judged_;
  // This device's records of publishers from its own lines applied before,
  // restored with the fold note: they still count when those lines have
  // left the logs.
  admin_replay::PublisherMap own_recorded_;
  // Restored from a snapshot of this device's own lines only, saved by a
  // build that kept no fold note, whose fold has not yet been checked
  // against this device's publishers.
  bool restored_own_ = false;
  // The fold note may not match fold_publishers_ and judged_.
  bool note_dirty_ = true;
  // "sha256:<hex>" of the snapshot text this cache last restored or wrote,
  // when it was taken (only a snapshot with a fold note needs it).
  std::optional<std::string> snapshot_digest_;
  // The fold note of the snapshot at cache_path, when it has one.
  std::optional<FoldNote> disk_note_;

  std::unique_ptr<Indexes> idx_;
  std::unique_ptr<Reader> reader_;
  // The snapshot may differ from the file at cache_path.
  bool dirty_ = true;
  // The snapshot file as this cache last restored or wrote it (none: no
  // such file known).
  std::optional<FileStamp> file_stamp_;

  friend struct SnapshotAccess;
};

// The location of the admin log the runtime writes: "main_log" gives the
// main log path; "{yaml_dir}", "{ceremony_id}" and "{did}" (the short form
// of the device identity) are substituted; a location still holding "{"
// gives "<yaml_dir>/.qz/admin/admin.ndjson"; relative results are joined
// to `yaml_dir`.
std::string resolve_admin_log_path(std::string_view yaml_dir, const Config& config);

}  // namespace admin_cache
}  // namespace qz_core
