#pragma once
// The engine object: everything an emit or a read needs, built once from a
// ceremony configuration file and the keystore directory it names, then
// shared by reference count. After construction it changes only through
// the locks it holds (handler list, chain state, group states, publishers,
// writer pools).
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "qz_base/keyed_hash.hpp"
#include "qz_core/agents_policy.hpp"
#include "qz_core/chain.hpp"
#include "qz_core/config.hpp"
#include "qz_core/envelope_line.hpp"
#include "qz_core/error.hpp"
#include "qz_core/handlers.hpp"
#include "qz_core/json.hpp"
#include "qz_core/log_writers.hpp"
#include "qz_core/runtime/admin.hpp"
#include "qz_core/runtime/group_state.hpp"
#include "qz_core/runtime/read.hpp"
#include "qz_core/runtime/types.hpp"
#include "qz_core/signing.hpp"
#include "qz_core/storage.hpp"

namespace qz_core {

// A set of texts with lookups by string_view (the texts a line brings are
// looked up in it, so it hashes with the per-process key).
using TextSet = std::unordered_set<std::string, qz_base::KeyedHash, std::equal_to<>>;

// The per-group results of encrypting one event's group fields.
struct EncryptedGroups {
  // Each encrypted group's ciphertext and index tokens: its member of the
  // line, and its share of the row hash when that is on.
  RowHashGroups groups;
  Json qz_aad = Json::object(); // group -> merged AAD, non-empty ones only
};

// The routed fields of one event.
struct RoutedFields {
  Json public_fields = Json::object();
  std::map<std::string, Json, std::less<>> buckets;  // group -> its fields
};

// The public face is what the bindings and the admin and package modules
// use: construction, emit, routing, the group-cipher and admin verbs, the
// admin state, and read access to the parts a reader or an exporter needs.
// The emit pipeline's steps, the chain state and the writer sets stay
// inside.
class Runtime {
  struct Key {};
  struct Parts;

 public:
  // Builds a runtime from a configuration file and its keystore, then runs
  // the start-up effects (stdout handler, level threshold, the ceremony's
  // init event when fresh, the agents policy event when new).
  [[nodiscard]] static Result<std::shared_ptr<Runtime>> init_with_options(const std::string& config_path);

  Runtime(Key, Parts parts, ChainState::Heads chain_heads);
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // ---- emitting ----

  // One event: level filter, checks, stamps, routing, group encryption,
  // the chained and signed line appended to its log, the handlers. Returns
  // the line (ending with a line feed), or none when the level filter
  // dropped the event. `aad` must be an object (possibly empty).
  [[nodiscard]] Result<std::optional<std::string>> emit_inner(std::string_view level, std::string_view event_type, Json fields,
                                                std::optional<std::string> timestamp,
                                                std::optional<std::string> event_id, std::optional<bool> sign,
                                                const Json& aad);
  // emit_inner without options; the line itself is not returned.
  [[nodiscard]] Status emit(std::string_view level, std::string_view event_type, Json fields);

  // Routing of one event's fields to the public part and to group buckets.
  // With no groups configured, the fields of an admin event (`admin_event`)
  // that nothing routes are public.
  [[nodiscard]] Result<RoutedFields> route_fields(Json fields, bool admin_event = false) const;

  // ---- group ciphers ----

  // Rebuilds a configured group's cipher from the keystore and swaps it
  // in; an unconfigured group is left alone. On error nothing changes.
  [[nodiscard]] Status reload_group_cipher(std::string_view group);
  // Swaps a cipher into a configured group (after a recipient verb), with
  // the state file it reflects when known; false when the group has no state.
  bool swap_group_cipher(std::string_view group, SharedGroupCipher cipher,
                         std::optional<StateFileMark> state_file = std::nullopt);

  // ---- admin verbs (recipients of ryx publisher groups, vault links) ----

  // Mints the next reader kit of a ryx publisher group from its state file,
  // stores the state, writes the kit (mode 0600) to `out_kit_path`, whose
  // file name must end with ".ryx.mykit", swaps the rebuilt cipher in and
  // emits "qz.recipient.added". Returns the new leaf. A "qz.recipient.added"
  // line emit would refuse as too long is refused before anything changes.
  [[nodiscard]] Result<std::uint64_t> admin_add_recipient(std::string_view group, const std::string& out_kit_path,
                                            const std::optional<std::string>& recipient_did);
  // A reader kit minted from a ryx publisher group's state with nothing
  // stored: `next_state` issues `leaf`; `prior` is the state file's content
  // it was minted from (none: there was no file).
  struct MintedKit {
    std::string group;
    std::uint64_t leaf = 0;
    qz_base::SecretBytes kit;
    qz_base::SecretBytes next_state;
    std::optional<qz_base::SecretBytes> prior;
  };
  // Mints the next leaf as admin_add_recipient would; changes nothing.
  [[nodiscard]] Result<MintedKit> admin_mint_kit(std::string_view group) const;
  // Stores a minted kit's state over the file it was minted from (a file
  // changed since is the keystore-diverged error), adopts it and swaps the
  // rebuilt cipher in. The outer error: nothing was stored. The inner one:
  // the state is stored and adopted, the cipher could not be rebuilt.
  [[nodiscard]] Result<Status> admin_store_minted(const MintedKit& kit);
  // Whether the "qz.recipient.added" line of the group's next leaf, for
  // `recipient_did`, fits a snapshot (else the emit's own error); changes
  // nothing. Run before anything is minted or stored.
  [[nodiscard]] Status admin_check_added(std::string_view group, const std::optional<std::string>& recipient_did);
  // Emits "qz.recipient.added" for a stored kit.
  [[nodiscard]] Status admin_record_added(const MintedKit& kit, const std::optional<std::string>& recipient_did);
  // Revokes an issued leaf the same way; emits "qz.recipient.revoked" unless
  // this device's own records (kept, or of its lines in the logs) revoke the
  // leaf already. A leaf the publisher state had revoked before first brings
  // the kept records up to date from the logs (own_records_kept), so that
  // the retry of a revocation whose record was not kept completes it. A leaf
  // outside the tree, one not issued yet and the leaf of this device's own
  // kit of the group are refused with nothing changed.
  [[nodiscard]] Status admin_revoke_recipient(std::string_view group, std::uint64_t leaf_index);
  // The size of the revoked set of the in-memory publisher state.
  [[nodiscard]] Result<std::uint64_t> admin_revoked_count(std::string_view group);
  // Emits "qz.vault.linked" unless this device's own admin lines hold the
  // same link open (a replay that fails counts as no link).
  [[nodiscard]] Status vault_link(std::string_view vault_did, std::string_view project_id);
  // Emits "qz.vault.unlinked", linked or not.
  [[nodiscard]] Status vault_unlink(std::string_view vault_did, std::string_view project_id,
                      const std::optional<std::string>& reason);

  // ---- admin state (runtime/admin.cpp) ----

  // The entries of every log that may hold admin events
  // (admin_replay::replay_log_files), in replay order. The first failing
  // read ends the call.
  [[nodiscard]] Result<std::vector<ReadEntry>> read_admin_replay_raw() const;
  // The admin state replayed from the logs, optionally narrowed to one
  // group; the ceremony comes from the configuration when the logs hold
  // no initialisation.
  [[nodiscard]] Result<AdminState> admin_state(std::optional<std::string_view> group = std::nullopt) const;
  // What this device's own admin lines record (admin_replay::OwnRecords),
  // from one replay, the records kept in the keystore of own lines that
  // left the logs, and the keystore's publisher keys. Writes nothing.
  [[nodiscard]] Result<admin_replay::OwnRecords> own_records() const;
  // The same for the trust rules of an exchange: the kept records are made
  // first when there are none, and take what the logs' own lines record
  // that they lack (a line written by a runtime killed before it kept it).
  [[nodiscard]] Result<admin_replay::OwnRecords> own_records_kept() const;
  // The records kept in the keystore (own_records_file), made first when
  // there are none; keep_records adds to them.
  [[nodiscard]] Result<admin_replay::KeptRecords> kept_records() const;
  [[nodiscard]] Status keep_records(const admin_replay::KeptRecords& records) const;
  // The reader roster of one group as its recipient events tell it.
  [[nodiscard]] Result<std::vector<RecipientEntry>> recipients(std::string_view group, bool include_revoked) const;

  // ---- fields ----

  // The paths a runtime reads and writes are fixed at start: a relative
  // configuration path is joined to the working folder of that moment, so
  // that a later change of working folder moves none of its files.
  // `as_given()` keeps them as the caller's configuration path gives them,
  // for what callers are shown; nothing is read through those.
  struct PathsAsGiven {
    std::string config_path;
    std::string yaml_dir;
    std::string keystore_dir;
    std::string log_path;
  };
  const PathsAsGiven& as_given() const { return as_given_; }

  const std::string& config_path() const { return config_path_; }
  const Config& config() const { return config_; }
  const DeviceKey& device_key() const { return device_key_; }
  const GroupStates& groups() const { return groups_; }
  const LogWriters& main_writers() const { return main_writers_; }
  // The main log path as configured (joined to the configuration's
  // directory unless absolute); not rendered, template tokens stay in it.
  const std::string& log_path() const { return log_path_; }
  const RyxPublishers& ryx_publishers() const { return ryx_publishers_; }
  const OwnKitBytes& own_kit_bytes() const { return own_kit_bytes_; }
  const std::string& keystore_dir() const { return keystore_dir_; }
  const std::optional<PolicyDocument>& policy() const { return policy_; }
  HandlerList& handlers() { return handlers_; }
  const std::string& run_id() const { return run_id_; }
  const Config::FieldRouting& field_to_groups() const { return field_to_groups_; }
  const TextSet& public_fields() const { return public_fields_; }
  const TextSet& public_groups() const { return public_groups_; }
  const std::shared_ptr<Storage>& storage() const { return storage_; }
  // The configuration file's directory: the base of relative paths.
  const std::string& yaml_dir() const { return yaml_dir_; }
  // A keystore over this runtime's keystore directory and storage.
  LocalKeystore keystore() const { return LocalKeystore(keystore_dir_, storage_); }

 private:
  // Every part of a runtime, in declaration order of the fields.
  struct Parts {
    std::string config_path;
    Config config;
    DeviceKey device_key;
    GroupStates groups;
    LogWriters main_writers;
    LogWriters pel_writers;
    std::string log_path;
    RyxPublishers ryx_publishers;
    OwnKitBytes own_kit_bytes;
    std::string keystore_dir;
    std::optional<std::filesystem::path> temp_dir;
    std::optional<PolicyDocument> policy;
    std::string run_id;
    Config::FieldRouting field_to_groups;
    TextSet public_fields;
    TextSet public_groups;
    std::shared_ptr<Storage> storage;
    std::string yaml_dir;
    PathsAsGiven as_given;
  };

  // Assembles a runtime from finished parts, without start-up effects.
  // The chain state is handed over already seeded.
  static std::shared_ptr<Runtime> assemble(Parts parts, ChainState::Heads chain_heads);

  // The start-up effects; none of them can fail.
  void apply_post_init_effects(bool fresh);

  // Per-group index tokens, ciphertexts and AAD of routed buckets.
  [[nodiscard]] Result<EncryptedGroups> encrypt_groups(std::map<std::string, Json, std::less<>> buckets, const Json& aad,
                                         bool row_hash_on) const;

  // Hands a written line to the handlers; never fails.
  void fan_out_to_handlers(ByteView line);
  void add_handler(std::shared_ptr<QzHandler> handler);

  // Before an emit encrypts for a ryx publisher group: when the group's
  // state file was replaced since its cipher was built (another runtime's
  // verb), adopts the file's state and swaps in a cipher rebuilt from it,
  // so a revocation made anywhere holds for every later line. One stat when
  // nothing changed; a file that does not load leaves the cipher as it is.
  void follow_state_file(std::string_view group);

  ChainState& chain() { return chain_; }
  const LogWriters& pel_writers() const { return pel_writers_; }
  const std::optional<std::filesystem::path>& temp_dir() const { return temp_dir_; }
  // The writer set of an event type: the protocol-event log's for "qz."
  // types unless ceremony.admin_log_location is "main_log".
  const LogWriters& writers_for(std::string_view event_type) const;

  // The pipeline of emit_inner after the level filter, and its stamps.
  [[nodiscard]] Result<std::string> emit_line(std::string_view level, std::string_view event_type, Json fields,
                                              std::optional<std::string> timestamp,
                                              std::optional<std::string> event_id, std::optional<bool> sign,
                                              const Json& aad);
  void stamp_fields(std::string_view event_type, Json& fields) const;
  // Whether emit would write this event (at the chain head held now) as a
  // line an admin-log snapshot carries, if its type is carried; emit's own
  // error otherwise. Writes nothing and uses no sequence number.
  [[nodiscard]] Status check_line_fits(std::string_view level, std::string_view event_type, Json fields);

  struct PreparedLine;
  [[nodiscard]] Result<PreparedLine> prepare_line(std::string_view level, std::string_view event_type, Json fields,
                                                  std::optional<std::string> timestamp,
                                                  std::optional<std::string> event_id, std::optional<bool> sign,
                                                  const Json& aad);

  struct WriteInputs;
  // The write step's inputs for a prepared line; `hash_fields`, filled here
  // with its public fields when the row hash is on, must outlive them.
  static WriteInputs write_inputs(const PreparedLine& p, std::string_view event_type, std::optional<bool> sign,
                                  RowHashFields& hash_fields);
  [[nodiscard]] Result<std::string> write_step(const WriteInputs& in);
  // The line (row hash, signature, envelope) at this place in the chain.
  std::string render_line(const WriteInputs& in, std::uint64_t sequence, std::string_view prev_hash,
                          std::string& row_hash_out) const;
  [[nodiscard]] Result<std::string> build_and_write(const WriteInputs& in, std::uint64_t sequence, std::string_view prev_hash,
                                      const SharedLogFileWriter& writer, std::string& row_hash_out);
  std::optional<std::string> last_published_policy_hash() const;

  std::string config_path_;
  Config config_;
  DeviceKey device_key_;
  ChainState chain_;
  GroupStates groups_;
  LogWriters main_writers_;
  LogWriters pel_writers_;
  std::string log_path_;
  RyxPublishers ryx_publishers_;
  OwnKitBytes own_kit_bytes_;
  std::string keystore_dir_;
  std::optional<std::filesystem::path> temp_dir_;
  std::optional<PolicyDocument> policy_;
  HandlerList handlers_{kHandlersMutexName};
  std::string run_id_;
  Config::FieldRouting field_to_groups_;
  TextSet public_fields_;
  TextSet public_groups_;
  std::shared_ptr<Storage> storage_;
  std::string yaml_dir_;
  PathsAsGiven as_given_;
  // Derived once: where unrouted fields go ("default", else the first group).
  std::optional<std::string> fallback_group_;
  bool pel_is_main_ = false;
};

}  // namespace qz_core
