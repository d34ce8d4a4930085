#pragma once
// Start-of-session rotation of the main log, the protocol-event log's
// writer set, and the plain resolution of the protocol-event log path used
// by the start-up scans.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "qz_core/error.hpp"
#include "qz_core/log_writers.hpp"
#include "qz_core/storage.hpp"
#include "qz_core/yaml_value.hpp"

namespace qz_core::log_rotation {

// The special `ceremony.admin_log_location` that sends protocol events to
// the main log.
inline constexpr std::string_view kMainLog = "main_log";

// The protocol-event log path for a start-up scan, without parsing:
// "{event_type}" becomes `event_type`, "{event_class}" "qz", "{date}"
// today's UTC date, "{yaml_dir}" the directory (lossy UTF-8),
// "{ceremony_id}" the ceremony id and "{did}" the short device identifier
// (the same one the writer set's template uses, so the scan looks where
// the events are written). Other brace text stays. A relative result is
// joined to `yaml_dir`. Never fails.
std::string resolve_pel_static(std::string_view location, const std::string& yaml_dir, std::string_view ceremony_id,
                               std::string_view device_did, std::string_view event_type = "qz.ceremony.init");

// The writer set of the protocol-event log. "main_log" shares the main
// log's set (LogWriters::share); anything else is parsed as a template and
// built like the main log's.
[[nodiscard]] Result<LogWriters> build_pel_writer(const LogWriters& main, std::string_view admin_log_location,
                                    const std::string& yaml_dir, std::string_view ceremony_id,
                                    std::string_view device_did, std::shared_ptr<Storage> storage);

struct RotationConfig {
  bool rotate_on_init = false;
  std::uint64_t backup_count = 5;
  bool operator==(const RotationConfig&) const = default;
};

// From the configuration's `handlers` list: the first mapping whose "kind"
// is "file" or "file.rotating" supplies "rotate_on_init" (a boolean) and
// "backup_count" (a non-negative integer); anything missing or of another
// type keeps its default.
RotationConfig read_rotation_config(const std::vector<yaml::Value>& handlers);

// True the first time this process asks for a log. The log is keyed by
// one normalised absolute path: made absolute and normalised lexically, its
// parent resolved as far as it exists, and the file name joined. Other
// spellings of the same file (relative paths, a symbolic link to its
// directory) count as seen, whether or not its directory existed at the
// first start.
bool rotation_first_time_this_process(const std::string& log_path);

// "<path>.<n>".
std::string path_with_backup_suffix(std::string_view path, std::uint64_t n);

// The numbers 1..`max` of the backups of `log_path` that exist (files
// named "<path>.<n>" as path_with_backup_suffix spells them), ascending,
// found by listing the log's directory rather than by trying every number.
std::vector<std::uint64_t> existing_backups(const std::string& log_path, std::uint64_t max, Storage& storage);

// existing_backups less those this device may not use: in a folder others
// can write, another user's file, a link or a special file at a backup's
// name is passed over (never read, and it stops nothing).
std::vector<std::uint64_t> usable_backups(const std::string& log_path, std::uint64_t max, Storage& storage);

// Moves a non-empty log aside and puts a new empty log (made with the mode
// the storage gives the logs it makes) at its name in the same step, so
// that the name is never free for another user to take: backup N (the
// count, at least 1) is removed, k becomes k+1 for the backups found below
// N, highest first, and the log becomes backup 1. Nothing happens to a log
// that cannot be read or is empty, nor, in a folder others can write, when
// a backup found among 1..N is not this device's to remove or move
// (another user's, root running or not, a link, a special file). No name
// taken meanwhile is replaced: the rotation stops there, the log staying
// in place. A log left as one file with backup 1 by a rotation that was
// killed midway only gets its new log. Failures are ignored; answers
// whether the log was moved aside.
bool rotate_log_on_session_start(const std::string& log_path, std::uint64_t backup_count, Storage& storage);

}  // namespace qz_core::log_rotation
