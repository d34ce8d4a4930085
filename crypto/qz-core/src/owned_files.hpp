#pragma once
// Reading and replacing the files the engine owns (keys, kits, publisher
// states, the cache snapshot, admin logs, packages) so that nothing planted
// in their place is obeyed: a read never blocks on a FIFO or a device and
// never takes in more than a bound per kind of file; a replacement never
// writes through a link or into a special file, and a reader sees either
// the old file or the whole new one.
#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "qz_core/storage.hpp"
#include "qz_core/unique_fd.hpp"

namespace qz_core::owned_files {

// Size bounds of whole-file reads, per kind of file. Keys, reader kits and
// publisher states are a few kilobytes (a kit member of a package is at most
// 64 KiB); 16 MiB leaves room for long HIBE grant histories.
inline constexpr std::uint64_t kMaxKeystoreFileBytes = std::uint64_t{16} << 20;
// The cache snapshot carries the admin state and one row hash per admin
// event: 256 MiB is millions of admin events.
inline constexpr std::uint64_t kMaxSnapshotFileBytes = std::uint64_t{256} << 20;
// Logs read whole (admin logs among them).
inline constexpr std::uint64_t kMaxLogFileBytes = std::uint64_t{4} << 30;

enum class FinalLink { Follow, Refuse };

// ---- what other users may have put where the engine keeps its files ----
//
// In a folder that users other than this one can write (group- or
// world-writable: a sticky one passes the start-up check; or another user's,
// who can write it whatever its mode), they can make the files and folders
// the engine expects there before it does. There an entry is opened without
// following a final link, and what was opened must be this user's (or
// root's) before anything is written. A log or a lock may also be another
// user's when the folder grants no write to all users and the file has the
// folder's group and grants no write to all users either: a group of
// writers sharing one log. In a folder that only this user (or root) can
// write nothing changes: a link there is followed as ever.

// What an entry is to the engine: the name it goes by in texts, and whether
// a group may share it.
enum class Entry { Log, Lock, Folder, File };

// The folder an entry lies in, opened to be looked at (O_PATH, a link on
// the way followed), its status, and the entry's name in it (empty for a
// path that names no entry: "/", ".", "a/..").
struct Folder {
  UniqueFd fd;
  struct stat st{};
  std::string name;
  // Whether users other than this one (and root) may write in it.
  bool shared() const {
    return (st.st_mode & (S_IWGRP | S_IWOTH)) != 0 || (st.st_uid != ::geteuid() && st.st_uid != 0);
  }
};
[[nodiscard]] IoResult<Folder> folder_of(const std::string& path);

// openat(2) of `name` in the folder open at `dir`, again when interrupted;
// an invalid descriptor (errno set) when it fails.
UniqueFd open_at(int dir, const std::string& name, int flags, mode_t mode = 0);

// Whether the entry opened at `path` in `folder`, of status `st`, may be
// used (always, in a folder that is not shared). Refused: a link (ELOOP), a
// folder where a file belongs (EISDIR) or a file where a folder belongs
// (ENOTDIR), any other kind of file (InvalidInput "not a regular file"),
// each as "{what} {path}: {reason}"; and an entry of another user,
// PermissionDenied "{what} \"{path}\" is owned by another user (uid N); it
// must belong to this user". {what} is "log file", "lock file", "folder" or
// "file".
[[nodiscard]] IoStatus judge(const Folder& folder, const struct stat& st, Entry what, const std::string& path);

// open(2) of `path` with `flags` (`mode` when it creates), as openat in the
// folder it lies in. In a shared folder no final link is followed, the open
// does not block (a FIFO put there), an O_TRUNC waits for the judgement, and
// what was opened is judged; an error there names the entry as judge does.
// With `st`, the status of what was opened.
[[nodiscard]] IoResult<UniqueFd> open_entry(const std::string& path, int flags, mode_t mode, Entry what,
                                            struct stat* st = nullptr);

// Judges what stands at `path` without opening it for reading or writing:
// nothing to do in a folder that is not shared, and an absent entry passes.
[[nodiscard]] IoStatus check_entry(const std::string& path, Entry what);

// Whether an entry found by listing its folder (a template's files, a log's
// backups) may be used: anything present in a folder that is not shared;
// in a shared one only what judge takes (a link, a special file or another
// user's entry is passed over, never refused: it must stop nothing). An
// absent entry is not usable.
bool listed_entry_usable(const std::string& path, Entry what);

// Whether `e` is judge's refusal of an entry of another user.
bool is_owner_refusal(const IoError& e);

// `cause` as an error of the entry at `path`: "{what} {path}: {reason}",
// its error number kept.
IoError named_error(std::string_view what, const std::string& path, IoError cause);

// `path` opened for reading, non-blocking so that a FIFO cannot stall the
// open, with its status in `st`, when it is a regular file: a directory is
// EISDIR, any other kind InvalidInput "not a regular file: {path}". With
// FinalLink::Refuse a symbolic link at `path` is ELOOP.
[[nodiscard]] IoResult<UniqueFd> open_regular(const std::string& path, struct stat& st,
                                              FinalLink link = FinalLink::Follow);
// open_regular through open_entry: judged as `what` in a shared folder.
[[nodiscard]] IoResult<UniqueFd> open_regular(const std::string& path, struct stat& st, Entry what);

// InvalidData "larger than {max} bytes: {path}" when `size` exceeds
// `max_bytes`.
[[nodiscard]] IoStatus check_size(const std::string& path, std::uint64_t size, std::uint64_t max_bytes);

// The whole file at `path`, opened by open_regular. It is opened non-blocking and must be a regular
// file; more than `max_bytes` is InvalidData "larger than {max} bytes:
// {path}", checked before and while reading.
// With `st_out`, also the file's status as it was opened.
[[nodiscard]] IoResult<Bytes> read_regular(const std::string& path, std::uint64_t max_bytes,
                                           FinalLink link = FinalLink::Follow, struct stat* st_out = nullptr);

// Replaces `path` with `bytes`: a fresh temporary file in the same folder
// (created exclusively, never through a link, 0600), given `mode` exactly,
// written, synced, renamed over `path`, and the folder synced. Whatever
// stands at `path` (a link or special file included) is replaced, never
// opened. On a failure the temporary file is removed and `path` is as it
// was. The folder must exist. The temporary files of dead writers of the
// same target are removed first (remove_dead_temps). In a shared folder
// (see Folder) what stands at `path` must be this user's: another user's
// entry is refused as judge refuses it ("file ..."), before anything is
// written.
[[nodiscard]] IoStatus replace_file(const std::string& path, ByteView bytes, mode_t mode);

// The first half of replace_file: the new content written and synced under
// its temporary name beside `path`, which is not touched until commit().
// Dropped uncommitted, the temporary file is removed.
class StagedFile {
 public:
  StagedFile(std::string temp, std::string target, std::string dir)
      : temp_(std::move(temp)), target_(std::move(target)), dir_(std::move(dir)) {}
  StagedFile(StagedFile&& o) noexcept
      : temp_(std::move(o.temp_)), target_(std::move(o.target_)), dir_(std::move(o.dir_)), done_(o.done_) {
    o.done_ = true;
  }
  StagedFile& operator=(StagedFile&&) = delete;
  StagedFile(const StagedFile&) = delete;
  StagedFile& operator=(const StagedFile&) = delete;
  ~StagedFile();

  // Renames the file over its target and syncs the folder. A failed rename
  // leaves the target as it was (the temporary file goes with the object).
  [[nodiscard]] IoStatus commit();
  const std::string& temp_path() const { return temp_; }

 private:
  std::string temp_;
  std::string target_;
  std::string dir_;
  bool done_ = false;
};
[[nodiscard]] IoResult<StagedFile> stage_file(const std::string& path, ByteView bytes, mode_t mode);

// A fresh file in `dir` beside `name`, made exclusively and never through a
// link, with `mode` less the umask: "." + the name + ".tmp." + the process
// id, or with "." and 16 random hexadecimal digits appended when that name
// is taken (a leftover of a killed process that had our id, or a planted
// entry: never opened). Answers its path and the open file.
[[nodiscard]] IoResult<std::pair<std::string, UniqueFd>> create_temp(const std::string& dir, const std::string& name,
                                                                     mode_t mode = 0600);

// Removes from `dir` the temporary files this helper names
// ".{file}.tmp.{pid}" or ".{file}.tmp.{pid}.{16 hex digits}" whose {file}
// `is_target` accepts and whose process no longer exists: a writer killed
// between creating and renaming one leaves it behind, and it may hold a
// whole key or package. This process's own, those of live processes (or of
// processes we may not signal) and anything not a regular file stay, and
// so does, in a folder others can write, a file this user did not make:
// only a file of its own can be a temporary file this user left.
// Best effort: a folder that cannot be listed is left as it is.
void remove_dead_temps(const std::string& dir, const std::function<bool(std::string_view)>& is_target);

// The mode a replaced file gets: secrets the owner's alone, every other
// file readable by all (a package without secrets, a configuration file).
constexpr mode_t replaced_mode(FileMode mode) { return mode == FileMode::Secret ? 0600 : 0644; }

// Creates `dir` and its missing ancestors. With `exact` every folder made
// here gets `mode` whatever the umask; otherwise `mode` less the umask. The
// first folder found on the way down (`dir` itself when it exists, else the
// one the first new folder goes into) is judged as a Folder in the folder
// that holds it, before anything is made.
[[nodiscard]] IoStatus create_dirs(const std::string& dir, mode_t mode, bool exact);
// create_dirs of the folder `path` lies in (none for a bare name).
[[nodiscard]] IoStatus create_parent_dirs(const std::string& path, mode_t mode, bool exact);

// Flushes a folder's entries (a rename into it, a file made in it) to disk.
// A file system that cannot sync folders (EINVAL) is not an error.
[[nodiscard]] IoStatus sync_dir(const std::string& dir);

[[nodiscard]] IoStatus sync_fd(int fd);
[[nodiscard]] IoStatus write_all(int fd, ByteView bytes);
// write_all from `off` on, moving `off` past every byte written, also when
// it fails.
[[nodiscard]] IoStatus write_all(int fd, ByteView bytes, std::size_t& off);

}  // namespace qz_core::owned_files
