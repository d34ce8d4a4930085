#include "qz_core/log_writers.hpp"

#include <system_error>

namespace qz_core {

namespace {

// The last component of a path, trailing separators ignored.
std::string_view file_name_of(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  const std::size_t idx = path.rfind('/');
  return idx == std::string_view::npos ? path : path.substr(idx + 1);
}

}  // namespace

Result<LogWriters> LogWriters::build(const PathTemplate& tmpl, std::shared_ptr<Storage> storage) {
  if (tmpl.dynamic()) {
    return LogWriters(Dynamic{tmpl, std::move(storage), std::make_shared<Pool>("log writers pool mutex")});
  }
  std::string path = tmpl.render("", "");
  auto writer = LogFileWriter::open(path, std::move(storage));
  if (!writer) return std::unexpected(std::move(writer.error()));
  return LogWriters(Static{std::move(path), std::move(*writer)});
}

LogWriters LogWriters::share() const {
  if (const Static* s = as_static()) return LogWriters(Static{s->path, s->writer});
  const Dynamic& d = std::get<Dynamic>(kind_);
  return LogWriters(Dynamic{d.tmpl, d.storage, std::make_shared<Pool>("log writers pool mutex")});
}

bool LogWriters::has_event_id_token() const {
  const Dynamic* d = as_dynamic();
  return d != nullptr && d->tmpl.has_event_id();
}

Result<std::string> LogWriters::path_for(std::string_view event_type, std::string_view event_id) const {
  if (const Static* s = as_static()) return s->path;
  const Dynamic& d = std::get<Dynamic>(kind_);
  if (auto ok = d.tmpl.check_event_values(event_type, event_id); !ok) return std::unexpected(std::move(ok.error()));
  return d.tmpl.render(event_type, event_id);
}

Result<SharedLogFileWriter> LogWriters::writer_at(const std::string& path) const {
  if (const Static* s = as_static()) return s->writer;
  const Dynamic& d = std::get<Dynamic>(kind_);
  if (d.tmpl.has_event_id()) return LogFileWriter::open(path, d.storage);
  auto pool = d.pool->lock();
  if (auto it = pool->find(path); it != pool->end()) return it->second;
  auto writer = LogFileWriter::open(path, d.storage);
  if (!writer) return std::unexpected(std::move(writer.error()));
  pool->emplace(path, *writer);
  return std::move(*writer);
}

Result<LogTarget> LogWriters::writer_for(std::string_view event_type, std::string_view event_id) const {
  auto path = path_for(event_type, event_id);
  if (!path) return std::unexpected(std::move(path.error()));
  auto writer = writer_at(*path);
  if (!writer) return std::unexpected(std::move(writer.error()));
  return LogTarget{std::move(*path), std::move(*writer)};
}

bool has_ndjson_extension(std::string_view path) {
  const std::string_view name = file_name_of(path);
  if (name == ".." || name == "." || name == "/") return false;
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  return name.substr(dot + 1) == "ndjson";
}

std::optional<std::string> parent_dir_of(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path.empty() || path == "/") return std::nullopt;
  std::size_t idx = path.rfind('/');
  if (idx == std::string_view::npos) return std::string(".");
  while (idx > 0 && path[idx - 1] == '/') --idx;
  if (idx == 0) return std::string("/");
  return std::string(path.substr(0, idx));
}

void push_existing_log_path(Storage& storage, const std::string& path, std::vector<std::string>& found,
                            SeenLogPaths& seen) {
  if (!storage.exists(path)) return;
  std::error_code ec;
  std::filesystem::path key = std::filesystem::canonical(path, ec);
  if (ec) key = std::filesystem::path(path);
  if (seen.insert(std::move(key)).second) found.push_back(path);
}

void push_template_log_paths(Storage& storage, const PathTemplate& tmpl, std::vector<std::string>& found,
                             SeenLogPaths& seen) {
  if (!tmpl.dynamic()) {
    push_existing_log_path(storage, tmpl.render("", ""), found, seen);
    return;
  }
  const auto dir = parent_dir_of(tmpl.render("__admin_probe__", "__admin_probe__"));
  if (!dir) return;
  auto entries = storage.list(*dir);
  if (!entries) return;
  for (const std::string& entry : *entries) {
    if (has_ndjson_extension(entry)) push_existing_log_path(storage, entry, found, seen);
  }
}

}  // namespace qz_core
