// `extends` chains: a configuration names a parent file, whose relative
// paths are rebased on its own directory (once: a value it takes from its
// own parent keeps that parent's rebasing) and whose blocks merge under the
// child's, to a bounded depth and without cycles.
#include <utility>
#include <vector>

#include "config/internal.hpp"
#include "qz_base/utf8.hpp"
#include "qz_core/config.hpp"
#include "qz_core/pathutil.hpp"

namespace qz_core::config {
namespace {

using config_detail::display;
using config_detail::invalid;

using pathutil::join_path;
using pathutil::parent_of;

// When parent_of gives no parent, "." is used, so a bare file name resolves its targets against
// the current directory.
std::string directory_of(std::string_view path) { return parent_of(path).value_or("."); }

// Components for equality: a root flag, then the names; empty components
// and "." dropped, except a leading "." of a relative path.
std::pair<bool, std::vector<std::string_view>> components(std::string_view p) {
  // Example: "./a//b/." gives {false, {".", "a", "b"}}, while "a/b" gives {false, {"a", "b"}};
  // ".." is kept as a name and never folded.
  std::pair<bool, std::vector<std::string_view>> out{!p.empty() && p.front() == '/', {}};
  std::size_t i = 0;
  bool first = true;
  while (i <= p.size()) {
    std::size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    const std::string_view c = p.substr(i, j - i);
    if (!c.empty() && (c != "." || (first && !out.first))) out.second.push_back(c);
    if (!c.empty() || i != 0) first = false;
    i = j + 1;
  }
  return out;
}

// Purely textual: no filesystem lookup, so "a/../b" and "b" compare unequal.
bool same_path(std::string_view a, std::string_view b) { return components(a) == components(b); }

}  // namespace

// The result starts with "/" only when the joined text does; ".." removes the previous part unless
// there is none or it is itself "..".
std::string absolutize_path_str(std::string_view path, std::string_view base) {
  const std::string joined =
      pathutil::is_absolute_xplat_path(path) ? std::string(path) : join_path(base, path);
  const bool rooted = !joined.empty() && joined.front() == '/';
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  const std::string_view j = joined;
  while (i <= j.size()) {
    std::size_t k = j.find('/', i);
    if (k == std::string_view::npos) k = j.size();
    const std::string_view c = j.substr(i, k - i);
    i = k + 1;
    if (c.empty() || c == ".") continue;
    // Example: "a/../../b" keeps the second ".." and becomes "../b"; "/../x" stays "/../x".
    if (c == ".." && !parts.empty() && parts.back() != "..") {
      parts.pop_back();
      continue;
    }
    parts.push_back(c);
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t n = 0; n < parts.size(); ++n) {
    if (n) out.push_back('/');
    out += parts[n];
  }
  return qz_base::utf8_lossy(out);
}

void absolutize_parent_doc(yaml::Mapping& mapping, std::string_view directory) {
  // Skips a missing block, a block that is not a mapping, and a key whose value is not a string.
  auto rebase = [&](yaml::Value* block, std::string_view key, bool keep_main_log) {
    if (!block) return;
    yaml::Mapping* m = block->as_mapping();
    if (!m) return;
    yaml::Value* v = m->find(key);
    if (!v || !v->is_string()) return;
    // For admin_log_location the exact string "main_log" is left as written rather than turned
    // into a path.
    if (keep_main_log && *v->as_string() == "main_log") return;
    *v = yaml::Value(absolutize_path_str(*v->as_string(), directory));
  };
  rebase(mapping.find("keystore"), "path", false);
  rebase(mapping.find("logs"), "path", false);
  rebase(mapping.find("ceremony"), "admin_log_location", true);
  // Each handler entry has its own path rebased; entries that are not mappings are skipped.
  if (yaml::Value* handlers = mapping.find("handlers")) {
    if (yaml::Sequence* s = handlers->as_sequence()) {
      for (yaml::Value& h : *s) rebase(&h, "path", false);
    }
  }
}

yaml::Mapping merge_parent_into_child(const yaml::Mapping& parent, const yaml::Mapping& child) {
  // Starts from a copy of the parent, so keys the child lacks keep the parent's values.
  yaml::Mapping result = parent;
  auto& entries = result.entries();
  for (const auto& [k, v] : child.entries()) {
    const std::string* key = k.as_string();
    if (!key || *key == "extends") continue;
    // For these keys the parent wins: the child's value is added only when the parent has none.
    if (*key == "device" || *key == "groups" || *key == "fields" || *key == "keystore" || *key == "public_fields" ||
        *key == "default_policy" || *key == "llm_classifier") {
      if (!result.contains(*key)) result.push_back(k, v);
    } else if (*key == "ceremony") {
      // Take the parent's ceremony out (the last entry moves into its
      // place), update it with the child's sub-keys, append it.
      yaml::Mapping merged;
      if (auto idx = result.index_of("ceremony")) {
        yaml::Value taken = std::move(entries[*idx].second);
        // Swap-removal changes entry order; the merged ceremony is then appended at the end.
        if (*idx + 1 != entries.size()) entries[*idx] = std::move(entries.back());
        entries.pop_back();
        if (yaml::Mapping* m = taken.as_mapping()) merged = std::move(*m);
      }
      if (const yaml::Mapping* cm = v.as_mapping()) {
        for (const auto& [ck, cv] : cm->entries()) {
          bool replaced = false;
          for (auto& entry : merged.entries()) {
            // Sub-keys are matched by equality; the child's value replaces the parent's, and new
            // sub-keys are appended.
            if (entry.first == ck) {
              entry.second = cv;
              replaced = true;
              break;
            }
          }
          if (!replaced) merged.push_back(ck, cv);
        }
      }
      result.push_back(k, yaml::Value(std::move(merged)));
    } else if (*key == "handlers") {
      // Handlers are replaced whole, not merged; a child value that is not a sequence becomes an
      // empty list.
      result.set(*key, v.is_sequence() ? v : yaml::Value(yaml::Sequence{}));
    } else {
      result.set(*key, v);
    }
  }
  // Also drops an "extends" the parent copy may still hold.
  result.erase("extends");
  return result;
}

// Resolves the parent first, recursively, then merges it under this mapping. chain holds the paths
// of the files being resolved below the current one, and depth counts levels, so a cycle spelled
// differently in each file still stops at kMaxExtendsDepth.
Result<yaml::Mapping> resolve_extends_value(const std::string& path, yaml::Mapping mapping,
                                            std::vector<std::string>& chain, std::uint32_t depth, Storage& storage) {
  const yaml::Value* extends = mapping.find("extends");
  if (!extends) return mapping;
  if (depth >= kMaxExtendsDepth) {
    return std::unexpected(invalid(display(path) + ": extends chain exceeds maximum depth " +
                                   std::to_string(kMaxExtendsDepth) + " (likely a cycle)"));
  }
  const std::string* target = extends->as_string();
  if (!target) {
    return std::unexpected(
        invalid(display(path) + ": extends must be a string path (got " + yaml::flow_text(*extends) + ")"));
  }
  // The target is relative to the directory of the file that names it.
  const std::string parent = join_path(directory_of(path), *target);
  for (const std::string& seen : chain) {
    // The current path joins chain only at the recursion, so a file extending itself is caught one
    // level down, when its parent is checked against it.
    if (same_path(seen, parent)) {
      return std::unexpected(invalid(display(path) + ": extends cycle detected (parent " + display(parent) +
                                     " already in chain). extends: chains cannot loop back on themselves."));
    }
  }
  if (!storage.exists(parent)) {
    return std::unexpected(invalid(display(path) + ": extends target " + display(parent) + " does not exist"));
  }
  auto bytes = read_config_text(parent);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  // The parent's raw bytes are checked before substitution; values from the environment are
  // filtered separately in substitute_env_vars.
  if (auto bad = qz_base::check_utf8(*bytes)) {
    return std::unexpected(invalid(display(path) + ": extends target " + display(parent) +
                                   " is not valid UTF-8: " + bad->message()));
  }
  // Substitution gets the parent's path so errors name the parent file.
  auto text = substitute_env_vars(*bytes, parent);
  if (!text) return std::unexpected(std::move(text.error()));
  auto doc = yaml::parse(*text);
  if (!doc) {
    const Error::Yaml* y = doc.error().get<Error::Yaml>();
    return std::unexpected(Error::yaml(display(parent) + ": " + (y ? y->message : doc.error().message())));
  }
  yaml::Mapping* parent_map = doc->as_mapping();
  if (!parent_map) return std::unexpected(invalid(display(parent) + ": expected top-level mapping"));

  // The parent's own paths are rebased on its directory before its own
  // parents merge in: what they bring is rebased on their directories
  // already, and a second rebasing would join a relative path to the
  // folders twice.
  absolutize_parent_doc(*parent_map, directory_of(parent));
  // Pushed only for the recursive call and popped afterwards, so chain holds exactly the files
  // currently being resolved.
  chain.push_back(path);
  auto resolved = resolve_extends_value(parent, std::move(*parent_map), chain, depth + 1, storage);
  chain.pop_back();
  if (!resolved) return std::unexpected(std::move(resolved.error()));
  // The child's own relative paths are not rebased here; that happens only when it is itself read
  // as a parent.
  return merge_parent_into_child(*resolved, mapping);
}

}  // namespace qz_core::config
