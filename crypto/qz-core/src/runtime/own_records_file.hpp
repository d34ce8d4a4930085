#pragma once
// This device's own records kept in its keystore, so that they count after
// the lines that made them leave the logs (start-of-session rotation moved
// the main log aside, a log was cut, the admin log moved elsewhere).
//
// The file is a journal: a first line naming its format and this device,
// then one record per line. Records are sets (KeptRecords), so a line taken
// twice changes nothing, and a line is only ever appended: a writer that
// dies leaves at most a torn last line, which readers pass over and the
// next append cuts away. What trust rests on is then the records kept here
// plus those of the own lines still in the logs.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "qz_core/config.hpp"
#include "qz_core/error.hpp"
#include "qz_core/json.hpp"
#include "qz_core/runtime/admin.hpp"
#include "qz_core/runtime/group_state.hpp"
#include "qz_core/storage.hpp"

namespace qz_core {
class Runtime;
}

namespace qz_core::own_records_file {

using admin_replay::KeptRecords;

// A keystore file of its own: no group file name, nothing any export packs
// or any package installs. Its lock is the same name with ".lock".
inline constexpr std::string_view kFileName = "own-records.jsonl";
inline constexpr std::string_view kLockName = "own-records.jsonl.lock";

std::string path_in(const std::string& keystore_dir);

// Where this device's own lines may be (the logs the admin replay reads),
// its keystore, and what opens their sealed fields.
struct Sources {
  admin_replay::LogSources logs;
  const std::string& keystore_dir;
  const GroupStates& groups;
};

// The sources of a runtime.
Sources sources_of(const Runtime& rt);

// How far a reader read the file: which file it was, and the end of the
// last whole record read.
struct Mark {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t offset = 0;
};

// The records kept, or none when the file is not there or is not a file
// of this format and this device. A record line that does not read (a
// torn last line) is passed over. A file that cannot be read is an error.
// With `mark`, only the records appended since it are read when it marks
// this file, and it moves past what was read.
[[nodiscard]] Result<std::optional<KeptRecords>> read(const std::string& keystore_dir, std::string_view own_did,
                                                      Mark* mark = nullptr);

// The records of this device's own lines in one log file (none when the
// file is not there): of lines that name this device, those it signed. A
// line whose records `held` (when given) holds already adds nothing and is
// not checked.
[[nodiscard]] Result<KeptRecords> records_in_log(const Sources& src, const std::string& path,
                                                 const KeptRecords* held = nullptr);

// The records of one own admin line given as its event type and fields (the
// fields as emitted, sealed ones included).
KeptRecords records_of_fields(std::string_view event_type, const Json& fields);

// The records of own admin lines as they stand in a log (sealed fields
// opened with the runtime's group keys); other devices' lines add nothing.
// The lines are taken as this device's without a signature check: for
// lines whose signatures were verified already (an absorbed own snapshot).
KeptRecords records_of_lines(const Sources& src, const std::vector<const Json*>& lines);

// The records kept, made first when there are none: then from every log
// the admin replay reads and from the main log's rotated backups, once.
// Where the file cannot be made and nothing was found to keep (a keystore
// that cannot be written), the records found are answered all the same.
[[nodiscard]] Result<KeptRecords> ensure(const Sources& src, Mark* mark = nullptr);

// ensure, but only when there is no file at all: a start that finds one
// reads nothing.
[[nodiscard]] Status prepare(const Sources& src);

// Adds `records` to the file (made first as ensure makes it when there is
// none); `sync` flushes the append to disk.
[[nodiscard]] Status keep(const Sources& src, const KeptRecords& records, bool sync = false);

// Before start-of-session rotation moves the main log aside: every record
// of its own lines is kept. False when they could not be: the log is then
// better left in place.
bool keep_before_rotation(const Sources& src);

}  // namespace qz_core::own_records_file
