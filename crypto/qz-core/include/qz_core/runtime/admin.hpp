#pragma once
// The stateless admin replay: which log files hold a ceremony's admin
// events, the order the events are replayed in, and the two folds over them
// (the admin state document and a group's recipient roster). The Runtime
// entry points (Runtime::read_admin_replay_raw, admin_state, recipients)
// put these together; the incremental admin cache lists its files with the
// same function, so both always see the same events.
#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "qz_core/admin_reduce.hpp"
#include "qz_core/config.hpp"
#include "qz_core/json.hpp"
#include "qz_core/runtime/read.hpp"
#include "qz_core/runtime/types.hpp"
#include "qz_core/signing.hpp"
#include "qz_core/storage.hpp"

namespace qz_core {

class Runtime;

namespace admin_replay {

// Event types that change the admin state begin with one of these (the
// trailing dot included; matched byte for byte). The catalog's policy and
// tampered-row events carry none of them.
inline constexpr std::array<std::string_view, 7> kAdminEventPrefixes = {
    "qz.ceremony.", "qz.group.", "qz.recipient.", "qz.rotation.", "qz.coupon.", "qz.enrolment.", "qz.vault."};

bool is_admin_event_type(std::string_view event_type);

// The longest admin line (without its line feed) an admin-log snapshot
// carries and absorb parses: a parsed line takes many times its text in
// memory. Emit refuses a longer line of these types, so that one line
// cannot keep every later snapshot from being taken.
inline constexpr std::size_t kMaxAdminLineBytes = std::size_t{1} << 20;

// The event type of an envelope that is an object with a string
// "event_type" beginning with one of the prefixes; null otherwise.
const std::string* admin_event_type(const Json& envelope);

// What the list of replay logs depends on.
struct LogSources {
  Storage& storage;
  const Config& config;
  // The configuration file's directory: the base of the templates.
  const std::string& yaml_dir;
  std::string_view device_did;
  // The main log path as the runtime holds it.
  const std::string& main_log_path;
};

// Where absorb appends the admin lines it takes from other devices: the
// admin log when `ceremony.admin_log_location` names one file (as
// admin_cache::resolve_admin_log_path resolves it); when admin lines share
// the main log, or the location holds per-event tokens,
// "<yaml_dir>/.qz/admin/admin.ndjson" (a verified read of the main log
// names this device alone, and a template names no one file).
std::string absorbed_log_path(std::string_view yaml_dir, const Config& config);

// The existing log files that may hold admin events, each once (by
// canonical path), in this order: the main log; the files of `logs.path`;
// then, unless `ceremony.admin_log_location` is exactly "main_log", the
// files of that location; last absorbed_log_path, so that whatever absorb
// wrote is replayed, cached and exported on. A template that does not parse
// adds nothing.
std::vector<std::string> replay_log_files(const LogSources& sources);
std::vector<std::string> replay_log_files(const Runtime& rt);

// Stable sort by the envelope's "timestamp", then its "event_id" (each the
// string member's bytes, "" when absent or not a string).
void sort_replay_order(std::vector<ReadEntry>& entries);

using Names = std::set<std::string, std::less<>>;
// Per group, a set of devices.
using PublisherMap = std::map<std::string, Names, std::less<>>;

// The records of this device's own lines that trust rests on: the
// publishers it took kits from and the latest "as_of" of their packages, the
// packages it absorbed, the peers it sent kits to or recorded, the
// recipients it added and revoked. Sets only: taking a line twice, or lines
// in another order, gives the same records, so the records kept in the
// keystore (own_records_file) and those of the lines still in the logs
// simply add up.
struct KeptRecords {
  PublisherMap publishers;
  // The part of `publishers` its own "qz.group.added" lines name.
  PublisherMap group_records;
  // (group, publisher) -> the latest "as_of" (by text: the exporter writes
  // one fixed format).
  std::map<std::pair<std::string, std::string>, std::string, std::less<>> latest_as_of;
  Names absorbed_packages;
  Names compiled_peers;
  // (group, leaf, recipient identity) of its own added recipients.
  std::set<std::tuple<std::string, std::uint64_t, std::optional<std::string>>> added;
  std::set<std::pair<std::string, std::uint64_t>, std::less<>> revoked;

  // Takes the records of one reduced own line; whether anything was new.
  bool add(const admin_reduce::StateDelta& d);
  // Whether every record of one reduced own line is here already (add
  // would change nothing); a line that records nothing is held.
  bool holds(const admin_reduce::StateDelta& d) const;
  // Takes every record of `other`; whether anything was new.
  bool merge(const KeptRecords& other);
  // The records of `other` that this one lacks (an "as_of" counts when it is
  // later than the one held).
  KeptRecords missing_from(const KeptRecords& other) const;
  bool empty() const;
  bool operator==(const KeptRecords&) const = default;
};

// Whether an own line of this type records something KeptRecords keeps.
bool keeps_records(std::string_view event_type);

// Whether lines that name this device as their writer were signed by it:
// anyone who can write a file the logs are read from can write a line
// naming this device, and only its signature tells its own lines from
// those. This device's did:key is decoded once, at the first check.
class OwnSignatures {
 public:
  explicit OwnSignatures(std::string own_did) : own_did_(std::move(own_did)) {}
  // Whether `envelope`, a line as it stands in a log (sealed fields still
  // sealed), names this device, its "row_hash" is the one its content gives
  // and its "signature" verifies over that row-hash text under this
  // device's did:key. An unsigned line is not.
  bool signed_by_own(const Json& envelope);

 private:
  std::string own_did_;
  std::optional<DidVerifier> verifier_;
};

// What this device's own admin lines (those whose "device_identity" is this
// device and, for the records trust rests on, that it signed) record, with
// the records kept from own lines that have left the logs. It is the ground
// of whom this device trusts and of whose facts about a group count: absorb
// verified other devices' lines against their sender only, so a line of
// another device never changes it.
class OwnRecords {
 public:
  // `published`: the groups whose publisher keys this device's keystore
  // holds (published_groups).
  OwnRecords(std::string own_did, Names published);

  // Takes one reduced line of `device`; other devices' lines are passed over.
  // Its records are taken as they are: for lines read from the logs, use
  // the overload below, which checks the signature.
  void add(std::string_view device, const admin_reduce::StateDelta& d);
  // The same for one merged admin object (header and fields side by side)
  // written by `device` (as its header names it: a decrypted field may
  // carry any name); one that does not reduce is passed over.
  void add(std::string_view device, const Json& merged);
  // add, for a line read from a log, `envelope` being the line as it stands
  // there: a line of this device that records something not held yet
  // counts only when `signatures` finds it signed by this device. Lines
  // whose records are held already are not checked (they add nothing).
  void add(std::string_view device, const admin_reduce::StateDelta& d, const Json& envelope,
           OwnSignatures& signatures);
  // Takes records kept from this device's own lines.
  void add_kept(const KeptRecords& kept);
  void add_kept(KeptRecords&& kept);
  // The groups whose publisher keys the keystore holds, looked at again.
  void set_published(Names published);

  const std::string& own_did() const { return own_did_; }
  const KeptRecords& kept() const { return kept_; }
  // Per group, the "publisher_identity" of this device's own "qz.group.added"
  // and "qz.enrolment.absorbed" lines.
  const PublisherMap& recorded_publishers() const { return kept_.publishers; }
  // This device, every recorded publisher, the peers of its own
  // "qz.enrolment.compiled" lines, and the identities of the recipients its
  // own lines added and did not revoke.
  Names known() const;
  // The "package_sha256" of its own "qz.enrolment.absorbed" lines.
  const Names& absorbed_packages() const { return kept_.absorbed_packages; }
  // The latest "as_of" its own "qz.enrolment.absorbed" lines record for
  // kits of `group` from `publisher` (by text: the exporter writes one fixed
  // format); none when no such line carries one.
  const std::string* latest_as_of(std::string_view group, std::string_view publisher) const;
  // Whether one of its own lines revokes the leaf.
  bool revoked(std::string_view group, std::uint64_t leaf) const;
  // Whether its own lines leave this link open (a link replaces the vault's
  // earlier one; an unlink closes it whatever project it names). Only the
  // lines in the logs tell: no trust rests on it.
  bool vault_linked(std::string_view vault, std::string_view project) const;
  // Per group, the devices whose facts about it count: this device for a
  // group it publishes, else its recorded publishers. A group without an
  // entry has no known publisher.
  const PublisherMap& fact_publishers() const;

 private:
  std::string own_did_;
  Names published_;
  KeptRecords kept_;
  // vault -> (project, open)
  std::map<std::string, std::pair<std::string, bool>, std::less<>> vaults_;
  mutable std::optional<PublisherMap> fact_publishers_;
};

// Whether a "qz.recipient.added", "qz.recipient.revoked", "qz.coupon.issued"
// or "qz.rotation.completed" about `group` written by `device` counts: always
// from this device (`own_did`), whose own records are the ground of trust;
// from another device only when it is the group's publisher, or while none
// is known.
bool fact_counts(const PublisherMap& publishers, std::string_view own_did, std::string_view group,
                 std::string_view device);
// Whether a "qz.group.added" of `device` naming `named` as the publisher of
// `group` counts: always from this device; from another device when it is
// the group's publisher, or while none is known, only when it names itself.
bool group_added_counts(const PublisherMap& publishers, std::string_view own_did, std::string_view group,
                        std::string_view device, std::string_view named);

// The groups whose publisher keys ("<g>.ryx.state" or "<g>.hibe.msk") the
// keystore holds; none when the keystore folder does not exist.
[[nodiscard]] Result<Names> published_groups(Storage& storage, const std::string& keystore_dir);

// The admin state folded from entries in replay order. `fallback` is the
// ceremony used when no initialisation was folded; its device identity is
// this device's, whose own lines all fold and (with `published`) decide
// which facts of other devices fold. With `group`, the group lists keep only that group's
// records (ceremony and vault links whole). The recipients this device added
// and revoked count from `kept` too, once their lines have left the logs: a
// reader known from the records alone is listed on its leaf with its
// identity, "active" or "revoked", its kit digest and times empty; a record
// whose revocation only the records hold is "revoked".
AdminState fold_state(std::vector<ReadEntry> entries, const AdminCeremony& fallback,
                      std::optional<std::string_view> group, const Names& published = {},
                      const KeptRecords* kept = nullptr);

// The roster of `group` folded from entries in replay order: active entries
// by leaf, then (with include_revoked) revoked entries by leaf. Lines of
// other devices fold only from the group's publisher, as in fold_state, and
// this device's kept records list its readers as fold_state lists them.
std::vector<RecipientEntry> fold_recipients(std::vector<ReadEntry> entries, std::string_view group,
                                            bool include_revoked, std::string_view own_did = {},
                                            const Names& published = {}, const KeptRecords* kept = nullptr);

// This device's own records from entries in replay order, on top of `kept`:
// a line naming this device that records something not held yet counts
// only when this device signed it (OwnRecords::add with its envelope).
OwnRecords own_records_of(std::vector<ReadEntry> entries, std::string_view own_did, Names published,
                          const KeptRecords* kept = nullptr);

}  // namespace admin_replay
}  // namespace qz_core
