#pragma once
// Reading logs back: the plain reader (own logs through the runtime's group
// ciphers, logs of other devices through the reader kits of the keystore),
// the verified reader with per-entry validity flags, the shaping of entries
// into flat records, and the secure read policies built on top of them.
//
// The functions take the pieces of a runtime they use (ReadContext):
// `context_of` gives them for a Runtime, and callers that hold the pieces
// without a runtime build one themselves.
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qz_core/config.hpp"
#include "qz_core/error.hpp"
#include "qz_core/json.hpp"
#include "qz_core/log_writers.hpp"
#include "qz_core/runtime/group_state.hpp"
#include "qz_core/storage.hpp"

namespace qz_core {

class Runtime;

// Group name -> the group's decrypted plaintext or a marker value.
using PlaintextMap = std::map<std::string, Json, std::less<>>;

// One entry of a read: the line exactly as stored and the plaintext of
// every group the reader opened.
struct ReadEntry {
  Json envelope;
  PlaintextMap plaintext;
  // The 1-based number of the entry's line in its file, where the reader
  // keeps it (the verified reader does); 0 otherwise.
  std::size_t line = 0;
};

// The validity of one entry of a verified read.
struct ValidFlags {
  bool signature = false;
  bool row_hash = false;
  bool chain = false;
  bool all() const { return signature && row_hash && chain; }
  bool operator==(const ValidFlags&) const = default;
};

using ValidatedEntries = std::vector<std::pair<ReadEntry, ValidFlags>>;

// The six agent instruction texts lifted out of a record.
struct Instructions {
  std::string instruction;
  std::string use_for;
  std::string do_not_use_for;
  std::string consequences;
  std::string on_violation_or_error;
  std::string policy;
  bool operator==(const Instructions&) const = default;
};

// One record of a secure read.
struct SecureEntry {
  Json fields = Json::object();
  std::vector<std::string> hidden_groups;
  std::vector<std::string> decrypt_errors;
  std::optional<Instructions> instructions;
};

enum class SecureReadMode { Skip, Raise, Forensic };

namespace read {

inline constexpr std::string_view kNoReadKey = "$no_read_key";
inline constexpr std::string_view kDecryptError = "$decrypt_error";
inline constexpr std::string_view kParseErrorType = "<parse-error>";
inline constexpr std::string_view kTamperedRowEvent = "qz.read.tampered_row_skipped";

// {"<key>": true}.
Json marker(std::string_view key);
// Whether `value` is an object holding `key` with the value true.
bool is_marker(const Json& value, std::string_view key);

// The stand-in for a line (or a line's group payload) that cannot be used:
// envelope {"event_type": "<parse-error>", "_parse_error": text}, no plaintext.
ReadEntry parse_error_entry(std::string text);

// The pieces of a runtime a read uses. Everything is borrowed.
struct ReadContext {
  const Config& config;
  const GroupStates& groups;
  std::string_view own_did;
  const std::string& keystore_dir;
  // The main log as the runtime holds it (template tokens not rendered).
  const std::string& main_log_path;
  // The main log's writer set: its static path, or the template whose
  // existing files make up the main log. Null: `main_log_path` itself.
  const LogWriters* main_writers;
  Storage& storage;
};

// Key files of the keystore by kind: group names, sorted, without repeats.
struct ForeignReaderMaterial {
  std::vector<std::string> ryx_groups;   // "<g>.ryx.mykit"
  std::vector<std::string> hibe_groups;  // "<g>.hibe.sk"
  std::vector<std::string> jwe_groups;   // "<g>.jwe.mykey"
};

// Whether `log_path` is a log of another device that this keystore can read
// with ryx reader kits: it does not resolve to the main log, the keystore
// holds a "<g>.ryx.mykit", and the log's first parsable line names a
// device identity other than `own_did`. Error::Io when the keystore cannot
// be listed.
[[nodiscard]] Result<bool> is_foreign_log(const std::string& log_path, const std::string& main_log_path, std::string_view own_did,
                            const std::string& keystore_dir, Storage& storage);
// The same, judged from `content`, the whole log as the caller just read it
// (the file is not read again).
[[nodiscard]] Result<bool> is_foreign_log_text(const std::string& log_path, const std::string& main_log_path,
                                               std::string_view own_did, const std::string& keystore_dir,
                                               Storage& storage, std::string_view content);

[[nodiscard]] Result<ForeignReaderMaterial> discover_foreign_reader_material(const std::string& keystore_dir, Storage& storage);

// The files that make up the main log, in path order: the static path, or
// every existing file a dynamic template can produce (each token matching
// any text within one path component). Files that do not exist are left out.
std::vector<std::string> main_log_files(const ReadContext& ctx);

// What a read of a foreign log does with a line that is not JSON. Own logs
// give such a line a parse-error entry either way.
enum class ForeignBadLines {
  Fail,  // the read ends with the line's Error::Json
  Skip,  // the line is left out (the admin replay: one torn line must not
         // cost the whole admin state)
};

// The plain read of one log: own logs decrypted with the group ciphers,
// foreign logs with the keystore's reader kits. Nothing is verified. An
// absent log is an empty list.
[[nodiscard]] Result<std::vector<ReadEntry>> read_from(const ReadContext& ctx, const std::string& path,
                                                       ForeignBadLines bad_lines = ForeignBadLines::Fail);
// The plain read of the main log (every file of a template, in path order).
[[nodiscard]] Result<std::vector<ReadEntry>> read_raw(const ReadContext& ctx);

// The same reads handing each entry over as soon as it is read, so a
// caller that converts entries never holds the whole log twice. An error
// may come after some entries were handed over.
using EntrySink = std::function<void(ReadEntry&&)>;
using ValidatedSink = std::function<void(ReadEntry&&, const ValidFlags&)>;
[[nodiscard]] Status read_from_each(const ReadContext& ctx, const std::string& path, const EntrySink& sink,
                                    ForeignBadLines bad_lines = ForeignBadLines::Fail);
[[nodiscard]] Status read_raw_each(const ReadContext& ctx, const EntrySink& sink);
[[nodiscard]] Status read_from_with_validity_each(const ReadContext& ctx, const std::string& path, const ValidatedSink& sink);
[[nodiscard]] Status read_raw_with_validity_each(const ReadContext& ctx, const ValidatedSink& sink);

// The verified read of one log: one entry and its flags per stored line.
// Foreign logs are refused with Error::NotImplemented.
[[nodiscard]] Result<ValidatedEntries> read_from_with_validity(const ReadContext& ctx, const std::string& path);
// The verified read of the main log; the chain runs across its files.
[[nodiscard]] Result<ValidatedEntries> read_raw_with_validity(const ReadContext& ctx);

// The public part of a line as its writer hashed it: every member except
// the nine header members and the group objects (objects holding
// "ciphertext"); "qz_aad" only when it is a string. Values are borrowed
// from `envelope`.
std::map<std::string_view, const Json*> recompute_public_fields(const Json& envelope);

// The row hash a line's content gives, as the verified read computes it
// (header texts, public part, each group's ciphertext and index tokens);
// none when a group's ciphertext is not valid base64.
std::optional<std::string> recompute_row_hash(const Json& envelope);

// Whether the line's "row_hash" is the one recompute_row_hash gives and no
// public member holds a separator of the row hash (a NUL in a name or a
// string value, an "=" in a name): no writer puts one there, and with one
// two different lines could give the same row hash.
bool row_hash_matches(const Json& envelope);

// The flat record of an entry: basics, other members, decrypted group
// fields, then "_hidden_groups" and "_decrypt_errors" when not empty.
Json flatten_raw_entry(const ReadEntry& entry);
// The same, taking the entry's values instead of copying them.
Json flatten_raw_entry(ReadEntry&& entry);

struct AttachedInstructions {
  std::vector<std::string> hidden_groups;
  std::optional<Instructions> instructions;
  std::vector<std::string> decrypt_errors;
};
// Takes "_hidden_groups", "_decrypt_errors" and, when the "qz.agents" group
// was opened, the six instruction keys out of `record`. A removed member's
// place is taken by the record's last member.
AttachedInstructions attach_instructions(Json& record, const PlaintextMap& plaintext);

// Removes `key` from an object: the last member moves into its place.
// Returns the removed value, none when the key was absent.
std::optional<Json> swap_remove(Json& object, std::string_view key);

// One object of an entry's envelope members and its decrypted group
// members: groups in name order, each object's members in their order; a
// key already present (a header key included) takes the group's value in
// its place, a new key is appended. A non-object envelope starts empty;
// group values that are not objects add nothing.
Json merge_envelope(const ReadEntry& entry);
// The same, reusing the entry's envelope.
Json merge_envelope(ReadEntry&& entry);

// Completes admin events written before a field existed: a
// "qz.recipient.revoked" without "recipient_identity" gets it as null, a
// "qz.recipient.added" without "cipher" gets "ryx". Present keys are kept.
Json apply_schema_defaults(std::string_view event_type, Json object);

// "skip", "raise" or "forensic", exactly; otherwise Error::InvalidConfig
// "qz.secure_read: unknown on_invalid=\"...\"; expected 'skip' | 'raise' | 'forensic'".
[[nodiscard]] Result<SecureReadMode> parse_secure_read_mode(std::string_view text);

// Emits one event (level, event type, fields); used by the skip mode to
// record a dropped entry. Its failures are ignored.
using EmitFn = std::function<Status(std::string_view level, std::string_view event_type, Json fields)>;

// The entries of the main log that pass all three checks, as records with
// their instructions lifted out; failing entries per `mode`.
[[nodiscard]] Result<std::vector<SecureEntry>> secure_read(const ReadContext& ctx, SecureReadMode mode, const EmitFn& emit);

// The context of a runtime's own reads: its configuration, groups, device
// identity, keystore, main log and storage, borrowed.
ReadContext context_of(const Runtime& rt);

// The skip mode's recorder for a runtime: its own emit.
EmitFn emit_through(Runtime& rt);

}  // namespace read

}  // namespace qz_core
