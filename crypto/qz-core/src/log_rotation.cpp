#include "qz_core/log_rotation.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <set>
#include <system_error>

#include "qz_base/utf8.hpp"
#include "qz_core/path_template.hpp"
#include "qz_core/pathutil.hpp"
#include "qz_core/unique_fd.hpp"
#include "owned_files.hpp"

namespace qz_core::log_rotation {

namespace {

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  std::size_t pos = 0;
  while ((pos = text.find(from, pos)) != std::string::npos) {
    text.replace(pos, from.size(), to);
    pos += to.size();
  }
}

// The logs rotated (or found empty) by this process. A plain mutex: a
// failed insertion leaves the set usable, and rotation must go on anyway.
struct RotatedLogs {
  std::mutex mutex;
  std::set<std::string> keys;
};

RotatedLogs& rotated_logs() {
  static RotatedLogs* logs = new RotatedLogs();  // lives as long as the process
  return *logs;
}

// One normalised absolute path per log, the same before and after its
// directory exists: the path made absolute against the current directory
// and normalised lexically, then its parent resolved as far as it exists
// (symbolic links included), and the file name joined. "qz.ndjson",
// "./qz.ndjson" and the absolute spelling share one key, and so do two
// starts on either side of the log directory's creation.
std::string rotation_key(const std::string& log_path) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::path p = fs::absolute(fs::path(log_path), ec);
  if (ec) return log_path;
  p = p.lexically_normal();
  if (!p.has_filename()) return p.string();
  fs::path parent = fs::weakly_canonical(p.parent_path(), ec);
  if (ec) parent = p.parent_path();
  return (parent / p.filename()).string();
}

// The file name after the last "/", and the directory to list ("." for a
// bare name).
std::pair<std::string, std::string> split_log_path(std::string_view path) {
  const std::size_t idx = path.rfind('/');
  if (idx == std::string_view::npos) return {".", std::string(path)};
  return {idx == 0 ? std::string("/") : std::string(path.substr(0, idx)), std::string(path.substr(idx + 1))};
}

}  // namespace

std::string resolve_pel_static(std::string_view location, const std::string& yaml_dir, std::string_view ceremony_id,
                               std::string_view device_did, std::string_view event_type) {
  std::string s(location);
  replace_all(s, "{event_type}", event_type);
  replace_all(s, "{event_class}", "qz");
  replace_all(s, "{date}", utc_date_today().value_or("1970-01-01"));
  replace_all(s, "{yaml_dir}", qz_base::utf8_lossy(yaml_dir));
  replace_all(s, "{ceremony_id}", ceremony_id);
  replace_all(s, "{did}", short_did(device_did));
  return pathutil::resolve(yaml_dir, s);
}

Result<LogWriters> build_pel_writer(const LogWriters& main, std::string_view admin_log_location,
                                    const std::string& yaml_dir, std::string_view ceremony_id,
                                    std::string_view device_did, std::shared_ptr<Storage> storage) {
  if (admin_log_location == kMainLog) return main.share();
  auto tmpl = PathTemplate::parse(admin_log_location, yaml_dir, ceremony_id, device_did);
  if (!tmpl) return std::unexpected(std::move(tmpl.error()));
  return LogWriters::build(*tmpl, std::move(storage));
}

RotationConfig read_rotation_config(const std::vector<yaml::Value>& handlers) {
  RotationConfig cfg;
  for (const yaml::Value& entry : handlers) {
    const yaml::Mapping* m = entry.as_mapping();
    if (m == nullptr) continue;
    const yaml::Value* kind = m->find("kind");
    const std::string* kind_text = kind != nullptr ? kind->as_string() : nullptr;
    if (kind_text == nullptr || (*kind_text != "file" && *kind_text != "file.rotating")) continue;
    if (const yaml::Value* v = m->find("rotate_on_init"); v != nullptr && v->is_bool()) {
      cfg.rotate_on_init = *v->as_bool();
    }
    if (const yaml::Value* v = m->find("backup_count"); v != nullptr && v->is_int()) {
      if (auto n = v->as_u64()) cfg.backup_count = *n;
    }
    break;
  }
  return cfg;
}

bool rotation_first_time_this_process(const std::string& log_path) {
  std::string key = rotation_key(log_path);
  RotatedLogs& logs = rotated_logs();
  std::lock_guard<std::mutex> lock(logs.mutex);
  return logs.keys.insert(std::move(key)).second;
}

std::string path_with_backup_suffix(std::string_view path, std::uint64_t n) {
  std::string out(path);
  out.push_back('.');
  out.append(std::to_string(n));
  return out;
}

std::vector<std::uint64_t> existing_backups(const std::string& log_path, std::uint64_t max, Storage& storage) {
  const auto [dir, name] = split_log_path(log_path);
  std::vector<std::uint64_t> out;
  auto entries = storage.list(dir);
  if (!entries || name.empty()) return out;
  for (const std::string& entry : *entries) {
    const std::size_t slash = entry.rfind('/');
    const std::string_view file = slash == std::string::npos ? std::string_view(entry)
                                                             : std::string_view(entry).substr(slash + 1);
    if (file.size() <= name.size() + 1 || !file.starts_with(name) || file[name.size()] != '.') continue;
    const std::string_view digits = file.substr(name.size() + 1);
    // Exactly the spelling path_with_backup_suffix makes: no sign, no
    // leading zero.
    if (digits.front() == '0') continue;
    std::uint64_t n = 0;
    const auto r = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    if (r.ec != std::errc() || r.ptr != digits.data() + digits.size()) continue;
    if (n >= 1 && n <= max) out.push_back(n);
  }
  std::ranges::sort(out);
  return out;
}

std::vector<std::uint64_t> usable_backups(const std::string& log_path, std::uint64_t max, Storage& storage) {
  std::vector<std::uint64_t> out = existing_backups(log_path, max, storage);
  std::erase_if(out, [&](std::uint64_t k) {
    return !owned_files::listed_entry_usable(path_with_backup_suffix(log_path, k), owned_files::Entry::Log);
  });
  return out;
}

namespace {

// Whether two names are one file (neither followed if a link).
bool same_file(const std::string& a, const std::string& b) {
  struct stat sa{};
  struct stat sb{};
  return ::lstat(a.c_str(), &sa) == 0 && ::lstat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
}

// A file system that makes no hard links answers EPERM (or that it does
// not support the operation).
bool links_refused(int error) { return error == EPERM || error == ENOTSUP || error == EOPNOTSUPP; }

// Moves `from` to `to` when that name is free: a name another user took
// meanwhile is never replaced.
bool move_to_free_name(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  // A file system that cannot refuse a taken name in a rename (NFS): a hard
  // link refuses it, and the old name goes once the new one is there.
  if (errno != EINVAL || ::link(from.c_str(), to.c_str()) != 0) return false;
  ::unlink(from.c_str());
  return true;
}

// In a folder others can write, every backup the rotation would remove or
// move must be one this device may use: another user's file, a link or a
// special file there stops the rotation, untouched. The owners are checked
// here, not left to the folder's sticky bit: root may move or remove
// anyone's file.
bool backups_movable(const std::string& log_path, const std::vector<std::uint64_t>& found) {
  auto folder = owned_files::folder_of(log_path);
  if (!folder) return false;
  if (!folder->shared()) return true;
  return std::ranges::all_of(found, [&](std::uint64_t k) {
    return owned_files::listed_entry_usable(path_with_backup_suffix(log_path, k), owned_files::Entry::Log);
  });
}

// Backup N (when it was found) goes, then each backup found below it moves
// up one, highest first; the first failure ends the rotation.
bool shift_backups(const std::string& log_path, const std::vector<std::uint64_t>& found, std::uint64_t n) {
  for (auto k = found.rbegin(); k != found.rend(); ++k) {
    const std::string from = path_with_backup_suffix(log_path, *k);
    if (*k == n) {
      if (::unlink(from.c_str()) != 0 && errno != ENOENT) return false;
    } else if (!move_to_free_name(from, path_with_backup_suffix(log_path, *k + 1))) {
      return false;
    }
  }
  return true;
}

// Puts a new empty log at the log's name while the log becomes backup 1,
// so that the name always names a file of this user's: a fresh file made
// beside the log, the log linked as backup 1 (unless `linked` already),
// then the fresh file renamed over the log. A failure leaves the log where
// it was. The fresh file gets the mode the storage gives the logs it makes.
bool put_new_log(const std::string& log_path, const std::string& first, bool linked) {
  const auto [dir, name] = split_log_path(log_path);
  // What a rotation killed before its rename left.
  owned_files::remove_dead_temps(dir, [&name](std::string_view file) { return file == name; });
  auto made = owned_files::create_temp(dir, name, 0666);
  if (!made) return false;
  const std::string temp = std::move(made->first);
  made->second.reset();
  if (!linked && ::link(log_path.c_str(), first.c_str()) != 0) {
    const int error = errno;
    ::unlink(temp.c_str());
    if (!links_refused(error)) return false;
    // Without hard links the log is moved aside and the new one made at
    // once: the one moment its name is free, as short as it can be.
    if (!move_to_free_name(log_path, first)) return false;
    (void)UniqueFd::open(log_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    (void)owned_files::sync_dir(dir);
    return true;
  }
  if (::rename(temp.c_str(), log_path.c_str()) != 0) {
    if (!linked) ::unlink(first.c_str());
    ::unlink(temp.c_str());
    return false;
  }
  (void)owned_files::sync_dir(dir);
  return true;
}

}  // namespace

bool rotate_log_on_session_start(const std::string& log_path, std::uint64_t backup_count, Storage& storage) {
  // Only a readable log holding at least one byte is moved aside.
  auto last = storage.read_bytes_tail(log_path, 1);
  if (!last || last->empty()) return false;
  const std::uint64_t n = std::max<std::uint64_t>(backup_count, 1);
  const std::string first = path_with_backup_suffix(log_path, 1);
  // A rotation killed between linking the log as backup 1 and renaming
  // the new log into place left one file under both names: it is backup 1
  // already, and only the new log is missing (shifting it would keep a
  // second copy).
  const bool linked = same_file(log_path, first);
  if (!linked) {
    // Only the backups that exist are moved up, so a huge count costs
    // nothing.
    const std::vector<std::uint64_t> found = existing_backups(log_path, n, storage);
    if (!backups_movable(log_path, found) || !shift_backups(log_path, found, n)) return false;
  }
  return put_new_log(log_path, first, linked);
}

}  // namespace qz_core::log_rotation
