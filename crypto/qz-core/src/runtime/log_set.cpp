// The files that make up the main log: its static path, or every existing
// file a path template can produce.
#include <algorithm>
#include <span>
#include <variant>

#include "qz_core/pathutil.hpp"
#include "runtime/read_internal.hpp"

namespace qz_core::read {

namespace {

// One piece of a path pattern: literal text, or a token matching any text
// without "/".
struct Piece {
  bool wildcard = false;
  std::string text;
};
using Component = std::vector<Piece>;

bool matches(std::span<const Piece> pieces, std::string_view name) {
  if (pieces.empty()) return name.empty();
  const Piece& first = pieces.front();
  if (!first.wildcard) {
    if (!name.starts_with(first.text)) return false;
    return matches(pieces.subspan(1), name.substr(first.text.size()));
  }
  for (std::size_t take = 0; take <= name.size(); ++take) {
    if (matches(pieces.subspan(1), name.substr(take))) return true;
  }
  return false;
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

std::vector<std::string> expand_template(const PathTemplate& tmpl, Storage& storage) {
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
        const std::string_view name = detail::file_name_of(entry);
        if (!matches(c, name)) continue;
        next.push_back(i == 0 ? std::string(name) : prefix + sep + std::string(name));
      }
    }
    prefixes = std::move(next);
  }
  std::vector<std::string> out;
  for (std::string& p : prefixes) {
    // Existing files only; a directory the pattern happens to match lists.
    if (!storage.exists(p) || storage.list(p)) continue;
    out.push_back(std::move(p));
  }
  std::ranges::sort(out);
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

}  // namespace

std::vector<std::string> main_log_files(const ReadContext& ctx) {
  if (ctx.main_writers != nullptr) {
    if (const auto* d = ctx.main_writers->as_dynamic()) return expand_template(d->tmpl, ctx.storage);
    if (const auto* s = ctx.main_writers->as_static()) {
      if (ctx.storage.exists(s->path)) return {s->path};
      return {};
    }
  }
  if (ctx.storage.exists(ctx.main_log_path)) return {ctx.main_log_path};
  return {};
}

}  // namespace qz_core::read
