#pragma once
// Plain file-system work of export and absorb (no Storage, no advisory
// locks): sorted directory listings, whole-file reads, private writes,
// backups that never replace an earlier backup.
#include <optional>
#include <string>
#include <vector>

#include "qz_core/error.hpp"
#include "qz_core/storage.hpp"
#include "owned_files.hpp"

namespace qz_core::runtime_export::files {

// Regular files (by their own directory entry: links are not followed)
// with UTF-8 names, sorted by name bytes. Unreadable entries are skipped.
[[nodiscard]] Result<std::vector<std::string>> regular_files_sorted(const std::string& dir);

// stat, following links.
bool is_directory(const std::string& path);
bool is_regular_file(const std::string& path);
// Whether anything stands at `path`, a link (dangling or not) or a special
// file included: whatever stands where a file is installed is moved aside.
bool exists(const std::string& path);

// The whole regular file (a final link followed); a FIFO, device or
// directory is refused without blocking, and so is a file larger than
// `max_bytes` (by default the bound of keystore files).
[[nodiscard]] Result<Bytes> read_file(const std::string& path,
                                      std::uint64_t max_bytes = owned_files::kMaxKeystoreFileBytes);

// Creates `dir` and its missing parents; every folder made here gets
// exactly `mode`, whatever the umask.
[[nodiscard]] Status create_dirs(const std::string& dir, unsigned mode);

// Replaces the file whole through a fresh temporary file in its folder
// (synced, renamed over it, the folder synced): 0600 for secrets, else
// 0644. Never writes through a link or into a special file at `path`.
[[nodiscard]] Status write_file(const std::string& path, ByteView bytes, FileMode mode);

// Moves `path` aside to "<path>.previous.<stamp>", or with ".1", ".2", ...
// appended when that name is taken: an earlier backup is never replaced.
[[nodiscard]] Status move_aside(const std::string& path, const std::string& stamp);

// Replaces the file at `path` as write_file does, keeping the file it
// replaces as move_aside names it, with never a moment without a file at
// `path`: the backup is a second link to the old file, made before the new
// one is renamed over it. A backup such a link left by an earlier call
// that stopped half-way is taken as this call's own, not made twice. On a
// failure `path` is as it was and the link made here is gone. What is no
// regular file at `path`, or a file system without hard links, is moved
// aside first instead.
[[nodiscard]] Status replace_keeping_backup(const std::string& path, ByteView bytes, FileMode mode,
                                            const std::string& stamp);

// What install_file did at its path.
enum class Installed { Unchanged, Written, Replaced };

// Puts `bytes` at `path`: nothing when the file there holds them already,
// write_file where nothing is there, else replace_keeping_backup. What
// cannot be read as a file there (a dangling link, a FIFO, a folder) holds
// nothing to keep: it is replaced like a file that differs.
[[nodiscard]] Result<Installed> install_file(const std::string& path, ByteView bytes, FileMode mode,
                                             const std::string& stamp);

// Flushes a directory's entries (after renames) to disk.
[[nodiscard]] Status sync_dir(const std::string& dir);

std::string join(const std::string& dir, const std::string& name);

}  // namespace qz_core::runtime_export::files
