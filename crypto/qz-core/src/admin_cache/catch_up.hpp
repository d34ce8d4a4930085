#pragma once
// How a cache follows its runtime's admin logs between calls: per file, the
// identity of the file, how far it was read and the last whole line read, so
// that a catch-up reads only what was appended since.
#include <sys/types.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "admin_cache/indexes.hpp"
#include "qz_base/ossl.hpp"
#include "qz_core/cipher/ryx.hpp"
#include "qz_core/json_text_reader.hpp"
#include "qz_core/runtime/read.hpp"
#include "runtime/line_scan.hpp"
#include "runtime/own_records_file.hpp"

namespace qz_core::admin_cache {

struct FileCursor {
  // The file as it was last looked at.
  FileStamp seen;
  // Just past the last whole line read.
  std::uint64_t offset = 0;
  // Where that line began, and its digest (line feed included).
  std::uint64_t last_line_start = 0;
  qz_base::Digest32 last_line_digest{};
  // Decided once per file (again when it is read from the start).
  std::optional<bool> foreign;
};

// The reader kits of the keystore, for logs of other devices.
struct ForeignKits {
  std::vector<std::pair<std::string, std::shared_ptr<cipher::RyxReaderCipher>>> groups;
};

// What a directory looked like when the log list was made.
struct DirStamp {
  std::string dir;
  bool present = false;
  dev_t device = 0;
  ino_t inode = 0;
  std::int64_t mtime_sec = 0;
  std::int64_t mtime_nsec = 0;
  bool operator==(const DirStamp&) const = default;
};

// What the directory `dir` looks like now.
DirStamp dir_stamp_of(const std::string& dir);
// Whether a directory looked like this long enough ago that a change within
// the same tick of the file system's clock would show in its stamp.
bool settled(const DirStamp& s);

// The runtime's admin log files (the admin replay's list), made again only
// when a directory the list depended on changed: a file appearing,
// vanishing or being renamed changes the directory that holds it.
class LogList {
 public:
  const std::vector<std::string>& files_of(const Runtime& rt);

 private:
  bool listed_ = false;
  std::vector<std::string> files_;
  std::vector<DirStamp> stamps_;
};

// What reading one log file found.
struct FileRead {
  // The file was there to be read.
  bool present = false;
  // It holds a line this cache applied before (passed over by its header).
  bool met_applied = false;
};

// Whether a line (as written, or merged) names this device and records
// something its trust rests on.
bool own_trust_line(const Json& line, std::string_view own_did);

// Admin lines read for a catch-up, in the order they apply, with the text
// as written of those that name this device and record something its trust
// rests on (by their index in `lines`): the few whose records are not held
// yet are read again to check their signatures.
struct Batch {
  std::vector<Json> lines;
  std::vector<std::pair<std::size_t, std::string>> own_texts;

  bool empty() const { return lines.empty(); }
  // Appends `other`'s lines after these.
  void append(Batch&& other);
};

// Reads admin log files for a cache: the whole lines appended since a
// file's cursor, decrypted the way the runtime's reader decrypts them and
// merged; lines the cache applied before (`applied`, `coords`) are passed
// over by their header. `kits` holds the keystore's reader kits once a log
// of another device needed them.
class LogReader {
 public:
  LogReader(const read::ReadContext& ctx, std::optional<ForeignKits>& kits, const RowHashSet& applied,
            const std::map<CoordKey, std::string, std::less<>>& coords);
  LogReader(const LogReader&) = delete;
  LogReader& operator=(const LogReader&) = delete;
  ~LogReader();

  // Appends the admin lines of `path` past `cursor` to `out`, and moves
  // the cursor past the last whole line (a file no longer the one the
  // cursor saw is read from its start). An absent file reads as nothing.
  [[nodiscard]] Result<FileRead> read(const std::string& path, FileCursor& cursor, Batch& out);

 private:
  const read::ReadContext& ctx_;
  std::optional<ForeignKits>& kits_;
  const RowHashSet& applied_;
  const std::map<CoordKey, std::string, std::less<>>& coords_;
  std::string chunk_;
  line_scan::Scanner scanner_;
  JsonTextReader json_;
};

struct AdminStateCache::Reader {
  LogList logs;
  std::map<std::string, FileCursor, std::less<>> cursors;
  std::optional<ForeignKits> kits;
  // This device's own records that decide its publishers: those kept in
  // the keystore, those of the fold note, and those of every line read
  // since the reader began.
  std::optional<admin_replay::OwnRecords> own;
  // Whether the kept records were taken, and how far their file was read.
  bool kept_read = false;
  own_records_file::Mark kept_mark;
  // The groups whose publisher keys the keystore held at the last look,
  // and its folder then: a key added, removed or replaced changes it.
  admin_replay::Names published;
  std::optional<DirStamp> keystore;
  // Whether a catch-up of this reader went through (the main log's
  // backups are looked at for applied lines before the first one only).
  bool caught_up = false;
};

// What a catch-up needs to know to take the lines that start-of-session
// rotation moved out of the main log before the cache took them. Only a
// main log of one fixed path that admin lines share has them.
struct MainLogWatch {
  bool holds_admin = false;
  // A reader's first catch-up, of a cache restored with applied lines:
  // unless the main log present holds one of them, the newest backup
  // holding one is where the cache stopped.
  bool by_applied = false;
  // The file the reader last read at the main log's path.
  std::optional<FileCursor> followed;
  // The file there now (none when there is none), and whether this
  // catch-up met a line the cache applied in it.
  std::optional<FileStamp> now;
  bool now_met_applied = false;
};

// Set up before a catch-up reads the logs present; `now` is filled in as
// the main log is read. `first`: the reader's first catch-up; `cursors`:
// where it left each file; `holds_applied`: the cache holds applied lines.
MainLogWatch watch_main_log(const Runtime& rt, bool first, const std::map<std::string, FileCursor, std::less<>>& cursors,
                            bool holds_applied);

// The lines of the main log's backups the cache has yet to take, onto
// `out`: from the newest backup holding a line the cache applied (by
// applied lines), or from where the reader left the file that was moved
// from the main log's path into the backups (by identity), and every newer
// backup whole. None found: nothing.
[[nodiscard]] Status take_moved_aside(const Runtime& rt, const MainLogWatch& watch, LogReader& logs, Batch& out);

}  // namespace qz_core::admin_cache
