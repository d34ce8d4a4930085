#pragma once
// The stateless admin replay: which log files hold a ceremony's admin
// events, the order the events are replayed in, and the two folds over them
// (the admin state document and a group's recipient roster). The Runtime
// entry points (Runtime::read_admin_replay_raw, admin_state, recipients)
// put these together; the incremental admin cache lists its files with the
// same function, so both always see the same events.
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qz_core/config.hpp"
#include "qz_core/json.hpp"
#include "qz_core/runtime/read.hpp"
#include "qz_core/runtime/types.hpp"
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

// The existing log files that may hold admin events, each once (by
// canonical path), in this order: the main log; the files of `logs.path`;
// then, unless `ceremony.admin_log_location` is exactly "main_log", the
// files of that location, and when it is, "<yaml_dir>/.qz/admin/admin.ndjson"
// (where admin lines absorbed from other devices are kept). A template that
// does not parse adds nothing.
std::vector<std::string> replay_log_files(const LogSources& sources);
std::vector<std::string> replay_log_files(const Runtime& rt);

// Stable sort by the envelope's "timestamp", then its "event_id" (each the
// string member's bytes, "" when absent or not a string).
void sort_replay_order(std::vector<ReadEntry>& entries);

// The admin state folded from entries in replay order. `fallback` is the
// ceremony used when no initialisation was folded. With `group`, the group
// lists keep only that group's records (ceremony and vault links whole).
AdminState fold_state(std::vector<ReadEntry> entries, const AdminCeremony& fallback,
                      std::optional<std::string_view> group);

// The roster of `group` folded from entries in replay order: active entries
// by leaf, then (with include_revoked) revoked entries by leaf.
std::vector<RecipientEntry> fold_recipients(std::vector<ReadEntry> entries, std::string_view group,
                                            bool include_revoked);

}  // namespace admin_replay
}  // namespace qz_core
