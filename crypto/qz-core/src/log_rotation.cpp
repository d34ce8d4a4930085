#include "qz_core/log_rotation.hpp"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <set>
#include <system_error>

#include "qz_base/utf8.hpp"
#include "qz_core/path_template.hpp"
#include "qz_core/pathutil.hpp"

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
  // Those this process moved aside.
  std::set<std::string> moved;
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

bool rotated_this_process(const std::string& log_path) {
  const std::string key = rotation_key(log_path);
  RotatedLogs& logs = rotated_logs();
  std::lock_guard<std::mutex> lock(logs.mutex);
  return logs.moved.contains(key);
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

bool rotate_log_on_session_start(const std::string& log_path, std::uint64_t backup_count, Storage& storage) {
  // Only a readable log holding at least one byte is moved aside.
  auto last = storage.read_bytes_tail(log_path, 1);
  if (!last || last->empty()) return false;
  const std::uint64_t n = backup_count == 0 ? 1 : backup_count;
  // Removals and renames go straight to the file system; each failure is
  // ignored and the next step runs regardless. Only the backups that exist
  // are moved up, highest first, so a huge count costs nothing.
  ::unlink(path_with_backup_suffix(log_path, n).c_str());
  const std::vector<std::uint64_t> older = existing_backups(log_path, n - 1, storage);
  for (auto k = older.rbegin(); k != older.rend(); ++k) {
    std::rename(path_with_backup_suffix(log_path, *k).c_str(), path_with_backup_suffix(log_path, *k + 1).c_str());
  }
  if (std::rename(log_path.c_str(), path_with_backup_suffix(log_path, 1).c_str()) != 0) return false;
  RotatedLogs& logs = rotated_logs();
  std::lock_guard<std::mutex> lock(logs.mutex);
  logs.moved.insert(rotation_key(log_path));
  return true;
}

}  // namespace qz_core::log_rotation
