// The admin lines start-of-session rotation moved out of the main log
// before a cache took them: the rotated file is still among the main log's
// backups, and the cache reads on in it before it goes on with the new log.
#include <sys/stat.h>

#include <cstdint>
#include <limits>
#include <utility>

#include "admin_cache/catch_up.hpp"
#include "owned_files.hpp"
#include "qz_core/log_rotation.hpp"
#include "qz_core/runtime.hpp"

namespace qz_core::admin_cache {

namespace {

// The main log's backups, newest first: those found by listing its folder
// that may be used (another user's file there is passed over).
std::vector<std::string> usable_backups(const Runtime& rt) {
  std::vector<std::string> out;
  const std::string& main = rt.log_path();
  for (const std::uint64_t k :
       log_rotation::usable_backups(main, std::numeric_limits<std::uint64_t>::max(), *rt.storage())) {
    out.push_back(log_rotation::path_with_backup_suffix(main, k));
  }
  return out;
}

// A backup was the main log: this device's own log, not another's.
FileCursor own_log_from_start() {
  FileCursor cursor;
  cursor.foreign = false;
  return cursor;
}

}  // namespace

MainLogWatch watch_main_log(const Runtime& rt, bool first, const std::map<std::string, FileCursor, std::less<>>& cursors,
                            bool holds_applied) {
  MainLogWatch watch;
  const std::string& main = rt.log_path();
  if (rt.config().ceremony.admin_log_location != log_rotation::kMainLog || main.find('{') != std::string::npos) {
    return watch;
  }
  watch.holds_admin = true;
  if (first) {
    // A cache made anew, or folded again from the logs present, starts from
    // them and has nothing left behind to look for.
    watch.by_applied = holds_applied;
  } else if (const auto it = cursors.find(main); it != cursors.end()) {
    watch.followed = it->second;
  }
  return watch;
}

Status take_moved_aside(const Runtime& rt, const MainLogWatch& watch, LogReader& logs, Batch& out) {
  if (!watch.holds_admin) return {};
  if (watch.by_applied) {
    // A cache that took lines of the main log present went on from the
    // files before it (or was made after they were moved aside).
    if (watch.now_met_applied) return {};
    // Newest first: the first backup holding an applied line is where the
    // cache stopped; it and the newer ones (read already) are taken, in the
    // order they were written: oldest first.
    std::vector<Batch> files;
    for (const std::string& path : usable_backups(rt)) {
      FileCursor cursor = own_log_from_start();
      auto read = logs.read(path, cursor, files.emplace_back());
      if (!read) return std::unexpected(std::move(read.error()));
      if (read->met_applied) {
        for (auto file = files.rbegin(); file != files.rend(); ++file) out.append(std::move(*file));
        return {};
      }
    }
    return {};
  }
  if (!watch.followed) return {};
  const FileStamp& was = watch.followed->seen;
  if (watch.now && watch.now->device == was.device && watch.now->inode == was.inode) return {};
  // The file the reader followed left the main log's path: when it is a
  // backup now, it is read on from where the reader left it, then every
  // backup newer than it from its start.
  const std::vector<std::string> backups = usable_backups(rt);
  for (std::size_t i = 0; i < backups.size(); ++i) {
    struct stat st{};
    if (::stat(backups[i].c_str(), &st) != 0) continue;
    const FileStamp stamp = stamp_of(st);
    if (stamp.device != was.device || stamp.inode != was.inode) continue;
    FileCursor cursor = *watch.followed;
    // Its rename moved its change time: whether it was written to since is
    // told by its length and the last line read, which the read checks.
    cursor.seen = stamp;
    if (auto read = logs.read(backups[i], cursor, out); !read) return std::unexpected(std::move(read.error()));
    for (std::size_t j = i; j-- > 0;) {
      FileCursor newer = own_log_from_start();
      if (auto read = logs.read(backups[j], newer, out); !read) return std::unexpected(std::move(read.error()));
    }
    return {};
  }
  return {};
}

}  // namespace qz_core::admin_cache
