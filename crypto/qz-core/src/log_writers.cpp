#include "qz_core/log_writers.hpp"

#include <algorithm>
#include <span>
#include <system_error>

#include "owned_files.hpp"
#include "qz_core/pathutil.hpp"

namespace qz_core {

namespace {

using pathutil::file_name_of;

// One piece of a path pattern: literal text, or a token matching any text
// without "/".
struct Piece {
  bool wildcard = false;
  std::string text;
};
using Component = std::vector<Piece>;

// Whether `name` is one the pieces can spell, each token standing for
// `min_token` (0 or 1) or more characters. One pass per piece over the
// positions reachable so far, so O(pieces x name length x literal length)
// whatever the tokens, where trying each split in turn grows exponentially
// with the tokens of one component.
bool matches(std::span<const Piece> pieces, std::string_view name, std::size_t min_token) {
  const std::size_t n = name.size();
  // at[i]: the pieces so far can spell name[0, i).
  std::vector<char> at(n + 1, 0);
  std::vector<char> next(n + 1, 0);
  at[0] = 1;
  for (const Piece& piece : pieces) {
    std::fill(next.begin(), next.end(), 0);
    bool any = false;
    if (piece.wildcard) {
      // Reachable from any earlier position at least `min_token` back.
      bool seen = false;
      for (std::size_t i = 0; i <= n; ++i) {
        if (i >= min_token && at[i - min_token]) seen = true;
        next[i] = seen ? 1 : 0;
        any |= seen;
      }
    } else {
      const std::string_view text = piece.text;
      for (std::size_t i = 0; i + text.size() <= n; ++i) {
        if (at[i] && name.compare(i, text.size(), text) == 0) {
          next[i + text.size()] = 1;
          any = true;
        }
      }
    }
    if (!any) return false;
    at.swap(next);
  }
  return at[n] != 0;
}

// Log files are regular files (links followed); a directory or FIFO that
// happens to carry a log's name is not one.
bool is_regular_file(const std::string& path) {
  std::error_code ec;
  return std::filesystem::is_regular_file(path, ec);
}

std::vector<Component> components_of(const PathTemplate& tmpl) {
  std::vector<Piece> pieces;
  bool absolute = false;
  for (std::size_t i = 0; i < tmpl.segments().size(); ++i) {
    const auto* lit = std::get_if<Segment::Literal>(&tmpl.segments()[i].kind);
    if (lit != nullptr) {
      if (i == 0 && pathutil::is_absolute_xplat_path(lit->text)) absolute = true;
      pieces.push_back(Piece{false, lit->text});
    } else {
      pieces.push_back(Piece{true, {}});
    }
  }
  if (!absolute) {
    std::string base = tmpl.base();
    if (!base.empty() && base.back() != '/') base.push_back('/');
    if (!base.empty()) pieces.insert(pieces.begin(), Piece{false, std::move(base)});
  }
  std::vector<Component> out(1);
  for (const Piece& p : pieces) {
    if (p.wildcard) {
      out.back().push_back(p);
      continue;
    }
    std::size_t start = 0;
    for (;;) {
      const std::size_t slash = p.text.find('/', start);
      const std::string_view part = std::string_view(p.text).substr(
          start, slash == std::string::npos ? std::string::npos : slash - start);
      if (!part.empty()) out.back().push_back(Piece{false, std::string(part)});
      if (slash == std::string::npos) break;
      out.emplace_back();
      start = slash + 1;
    }
  }
  return out;
}

}  // namespace

Result<LogWriters> LogWriters::build(const PathTemplate& tmpl, std::shared_ptr<Storage> storage) {
  if (tmpl.dynamic()) {
    return LogWriters(Dynamic{tmpl, std::move(storage), std::make_shared<Pool>("log writers pool mutex")});
  }
  std::string path = tmpl.render("", "");
  // Other processes may be appending already: a torn end is only repaired
  // under their lock.
  auto writer = LogFileWriter::open(path, std::move(storage), path + ".emit.lock");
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

bool listed_log(const std::string& path) {
  // Where other users can write, what another user made (or a link) merely
  // matches a name and is passed over, never refused, so that it neither
  // feeds the replay nor stops anything.
  return is_regular_file(path) && owned_files::listed_entry_usable(path, owned_files::Entry::Log);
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

std::vector<std::string> existing_template_files(const PathTemplate& tmpl, Storage& storage, bool nonempty_tokens) {
  const std::size_t min_token = nonempty_tokens ? 1 : 0;
  const std::vector<Component> comps = components_of(tmpl);
  std::vector<std::string> prefixes = {""};
  for (std::size_t i = 0; i < comps.size(); ++i) {
    const Component& c = comps[i];
    const bool literal = std::ranges::none_of(c, [](const Piece& p) { return p.wildcard; });
    std::vector<std::string> next;
    for (const std::string& prefix : prefixes) {
      const std::string sep = i == 0 ? "" : "/";
      if (literal) {
        std::string p = prefix + sep;
        for (const Piece& piece : c) p += piece.text;
        next.push_back(std::move(p));
        continue;
      }
      const std::string dir = i == 0 ? "." : (prefix.empty() ? "/" : prefix);
      auto names = storage.list(dir);
      if (!names) continue;
      for (const std::string& entry : *names) {
        const std::string_view name = file_name_of(entry);
        if (!matches(c, name, min_token)) continue;
        next.push_back(i == 0 ? std::string(name) : prefix + sep + std::string(name));
      }
    }
    prefixes = std::move(next);
  }
  std::vector<std::string> out;
  for (std::string& p : prefixes) {
    if (!storage.exists(p) || !listed_log(p)) continue;
    out.push_back(std::move(p));
  }
  std::ranges::sort(out);
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

void push_existing_log_path(Storage& storage, const std::string& path, std::vector<std::string>& found,
                            SeenLogPaths& seen) {
  if (!storage.exists(path) || !is_regular_file(path)) return;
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
  if (const auto dir = parent_dir_of(tmpl.render("__admin_probe__", "__admin_probe__"))) {
    if (auto entries = storage.list(*dir)) {
      for (const std::string& entry : *entries) {
        if (has_ndjson_extension(entry) && listed_log(entry)) push_existing_log_path(storage, entry, found, seen);
      }
    }
  }
  // The probe directory is only today's {date} directory and never one
  // under {event_type}/: every file the template wrote on other days or
  // for other event types is found by matching the template itself.
  for (std::string& path : existing_template_files(tmpl, storage, true)) {
    push_existing_log_path(storage, path, found, seen);
  }
}

}  // namespace qz_core
