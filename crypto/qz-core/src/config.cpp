/*
 * Loads the YAML configuration. The file is read, checked as UTF-8 and has its ${NAME} references
 * substituted, then parsed. An extends chain is resolved by loading each parent, making its paths
 * absolute and merging it under the child. The merged document is written back to text and
 * reparsed, and read_struct with its FieldSpec tables fills Config, stopping at the first error
 * message. Vault defaults come from scanning the written text, group names and public fields are
 * checked last, and field_to_groups turns group field lists and field routes into a per-field
 * group table.
 */
#include "qz_core/config.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <limits>
#include <set>
#include <span>

#include "qz_base/utf8.hpp"
#include "qz_core/fs_storage.hpp"
#include "qz_core/pathutil.hpp"
#include "qz_core/unique_fd.hpp"

namespace qz_core {
namespace {

// ================================================================ schema

// A schema error message, or none.
using SchemaStatus = std::optional<std::string>;

// Messages take the form "invalid type: <described value>, expected <what>". invalid_value uses
// the same shape for a value of the right type that is out of range.
std::string invalid_type(const yaml::Value& v, std::string_view expected) {
  return "invalid type: " + yaml::describe(v) + ", expected " + std::string(expected);
}

std::string invalid_value(const yaml::Value& v, std::string_view expected) {
  return "invalid value: " + yaml::describe(v) + ", expected " + std::string(expected);
}

// A null block is read as this empty mapping, so a key such as ceremony with no value reports its
// missing required fields rather than a type error.
const yaml::Mapping& empty_mapping() {
  static const yaml::Mapping empty;
  return empty;
}

// Each read callback writes straight into the Config member it captures by reference and returns
// either an error message or nothing.
struct FieldSpec {
  std::string_view name;
  std::string_view alias;  // empty: none
  bool required;
  std::function<SchemaStatus(const yaml::Value&)> read;
};

// Reads a block: keys in document order, each known key once (an alias
// fills its primary key's slot), unknown keys skipped, then the missing
// required keys in declaration order.
SchemaStatus read_struct(const yaml::Value& v, std::string_view expected, std::span<const FieldSpec> specs) {
  const yaml::Mapping* m = v.is_null() ? &empty_mapping() : v.as_mapping();
  if (!m) return invalid_type(v, expected);
  std::vector<bool> seen(specs.size(), false);
  for (const auto& [k, value] : m->entries()) {
    const std::string* key = k.as_string();
    if (!key) return invalid_type(k, "field identifier");
    for (std::size_t i = 0; i < specs.size(); ++i) {
      // A key matches a spec by name or by alias. A ceremony holding both admin_log_location and
      // protocol_events_location therefore fails with duplicate field `admin_log_location`.
      if (*key != specs[i].name && (specs[i].alias.empty() || *key != specs[i].alias)) continue;
      if (seen[i]) return "duplicate field `" + std::string(specs[i].name) + "`";
      seen[i] = true;
      // The first failing field ends the read, so at most one error is reported and later keys are
      // not examined.
      if (auto err = specs[i].read(value)) return err;
      break;
    }
  }
  // Required keys are checked only after every present key has read cleanly, in declaration order.
  for (std::size_t i = 0; i < specs.size(); ++i) {
    if (specs[i].required && !seen[i]) return "missing field `" + std::string(specs[i].name) + "`";
  }
  return std::nullopt;
}

SchemaStatus read_string(const yaml::Value& v, std::string& out) {
  const std::string* s = v.as_string();
  if (!s) return invalid_type(v, "a string");
  out = *s;
  return std::nullopt;
}

// An explicit null clears the value instead of failing the string check.
SchemaStatus read_opt_string(const yaml::Value& v, std::optional<std::string>& out) {
  if (v.is_null()) {
    out.reset();
    return std::nullopt;
  }
  std::string s;
  if (auto err = read_string(v, s)) return err;
  out = std::move(s);
  return std::nullopt;
}

// Unicode White_Space, as trimmed by the vault keys and the vault scan.
bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string_view trim_unicode(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    std::size_t next = begin;
    if (!is_unicode_space(qz_base::next_code_point(s, next))) break;
    begin = next;
  }
  std::size_t end = begin;
  std::size_t i = begin;
  while (i < s.size()) {
    if (!is_unicode_space(qz_base::next_code_point(s, i))) end = i;
  }
  return s.substr(begin, end - begin);
}

// config::empty_string_as_none: an optional string, trimmed; blank is none.
SchemaStatus read_trimmed_opt_string(const yaml::Value& v, std::optional<std::string>& out) {
  // After trimming, blank text counts as absent; e.g. url: "  " leaves the url unset.
  if (auto err = read_opt_string(v, out)) return err;
  if (out) {
    const std::string_view t = trim_unicode(*out);
    if (t.empty()) {
      out.reset();
    } else {
      out = std::string(t);
    }
  }
  return std::nullopt;
}

SchemaStatus read_bool(const yaml::Value& v, bool& out) {
  auto b = v.as_bool();
  if (!b) return invalid_type(v, "a boolean");
  out = *b;
  return std::nullopt;
}

// A non-integer is a type error. An integer that as_u64 rejects, or that exceeds max, is a value
// error, e.g. 4294967296 against the u32 limit.
SchemaStatus read_u64(const yaml::Value& v, std::uint64_t& out, std::uint64_t max, std::string_view name) {
  if (!v.is_int()) return invalid_type(v, name);
  auto u = v.as_u64();
  if (!u || *u > max) return invalid_value(v, name);
  out = *u;
  return std::nullopt;
}

// A null sequence is accepted and calls each zero times. read_string_list clears its output first,
// so null still gives an empty list.
SchemaStatus read_sequence(const yaml::Value& v, const std::function<SchemaStatus(const yaml::Value&)>& each) {
  if (v.is_null()) return std::nullopt;
  const yaml::Sequence* s = v.as_sequence();
  if (!s) return invalid_type(v, "a sequence");
  for (const yaml::Value& e : *s) {
    if (auto err = each(e)) return err;
  }
  return std::nullopt;
}

SchemaStatus read_string_list(const yaml::Value& v, std::vector<std::string>& out) {
  out.clear();
  return read_sequence(v, [&](const yaml::Value& e) -> SchemaStatus {
    std::string s;
    if (auto err = read_string(e, s)) return err;
    out.push_back(std::move(s));
    return std::nullopt;
  });
}

// Keys must be strings, and entries are visited in document order. A null map is accepted as
// empty.
SchemaStatus read_map(const yaml::Value& v,
                      const std::function<SchemaStatus(const std::string&, const yaml::Value&)>& each) {
  if (v.is_null()) return std::nullopt;
  const yaml::Mapping* m = v.as_mapping();
  if (!m) return invalid_type(v, "a map");
  for (const auto& [k, e] : m->entries()) {
    const std::string* key = k.as_string();
    if (!key) return invalid_type(k, "a string");
    if (auto err = each(*key, e)) return err;
  }
  return std::nullopt;
}

// YAML to the equivalent JSON value. JSON has no non-finite numbers and
// no non-string keys; nesting is bounded like every JSON value the engine
// walks.
SchemaStatus to_json(const yaml::Value& v, Json& out, std::size_t depth) {
  switch (v.type()) {
    case yaml::Value::Type::Null: out = nullptr; return std::nullopt;
    case yaml::Value::Type::Bool: out = *v.as_bool(); return std::nullopt;
    case yaml::Value::Type::Int:
      // Integers become unsigned whenever as_u64 accepts them and signed otherwise.
      if (auto u = v.as_u64()) {
        out = *u;
      } else {
        out = *v.as_i64();
      }
      return std::nullopt;
    case yaml::Value::Type::Float: {
      const double d = *v.as_f64();
      if (!std::isfinite(d)) return invalid_value(v, "a finite number");
      out = d;
      return std::nullopt;
    }
    case yaml::Value::Type::String: out = *v.as_string(); return std::nullopt;
    case yaml::Value::Type::Sequence:
    case yaml::Value::Type::Mapping: break;
  }
  // Only containers count toward depth, and the check comes before descending. Because aad values
  // start at depth 1, the deepest container allowed sits at depth kJsonMaxDepth - 1.
  if (depth >= kJsonMaxDepth) return "aad value nested deeper than " + std::to_string(kJsonMaxDepth) + " levels";
  if (const yaml::Sequence* s = v.as_sequence()) {
    out = Json::array();
    for (const yaml::Value& e : *s) {
      Json j;
      if (auto err = to_json(e, j, depth + 1)) return err;
      out.push_back(std::move(j));
    }
    return std::nullopt;
  }
  out = Json::object();
  for (const auto& [k, e] : v.as_mapping()->entries()) {
    const std::string* key = k.as_string();
    if (!key) return invalid_type(k, "a string");
    Json j;
    if (auto err = to_json(e, j, depth + 1)) return err;
    // If a key comes twice in the mapping, the later value overwrites the earlier one.
    out[*key] = std::move(j);
  }
  return std::nullopt;
}

SchemaStatus read_ceremony(const yaml::Value& v, Ceremony& c) {
  // id and cipher are required, and protocol_events_location is accepted as another name for
  // admin_log_location.
  const FieldSpec specs[] = {
      {"id", "", true, [&](const yaml::Value& x) { return read_string(x, c.id); }},
      {"mode", "", false, [&](const yaml::Value& x) { return read_string(x, c.mode); }},
      {"cipher", "", true, [&](const yaml::Value& x) { return read_string(x, c.cipher); }},
      {"linked_vault", "", false, [&](const yaml::Value& x) { return read_opt_string(x, c.linked_vault); }},
      {"linked_project_id", "", false, [&](const yaml::Value& x) { return read_opt_string(x, c.linked_project_id); }},
      {"sync_logs", "", false, [&](const yaml::Value& x) { return read_bool(x, c.sync_logs); }},
      {"admin_log_location", "protocol_events_location", false,
       [&](const yaml::Value& x) { return read_string(x, c.admin_log_location); }},
      {"sign", "", false, [&](const yaml::Value& x) { return read_bool(x, c.sign); }},
      {"chain", "", false, [&](const yaml::Value& x) { return read_bool(x, c.chain); }},
      {"log_level", "", false, [&](const yaml::Value& x) { return read_string(x, c.log_level); }},
  };
  return read_struct(v, "struct Ceremony", specs);
}

SchemaStatus read_vault(const yaml::Value& v, Vault& vault) {
  // url and linked_project_id are trimmed, so blank values count as absent. This matters for the
  // url check in parse_with_extends.
  const FieldSpec specs[] = {
      {"url", "", false, [&](const yaml::Value& x) { return read_trimmed_opt_string(x, vault.url); }},
      {"enabled", "", false, [&](const yaml::Value& x) { return read_bool(x, vault.enabled); }},
      {"autosync", "", false, [&](const yaml::Value& x) { return read_bool(x, vault.autosync); }},
      {"sync_interval_seconds", "", false,
       [&](const yaml::Value& x) {
         return read_u64(x, vault.sync_interval_seconds, std::numeric_limits<std::uint64_t>::max(), "u64");
       }},
      {"linked_project_id", "", false,
       [&](const yaml::Value& x) { return read_trimmed_opt_string(x, vault.linked_project_id); }},
  };
  return read_struct(v, "struct Vault", specs);
}

// Reads a block with one required string key. It serves logs, keystore, device and each field
// route.
SchemaStatus read_single_path(const yaml::Value& v, std::string_view expected, std::string_view key,
                              std::string& out) {
  const FieldSpec specs[] = {{key, "", true, [&](const yaml::Value& x) { return read_string(x, out); }}};
  return read_struct(v, expected, specs);
}

SchemaStatus read_llm_classifier(const yaml::Value& v, LlmClassifier& l) {
  const FieldSpec specs[] = {
      {"enabled", "", false, [&](const yaml::Value& x) { return read_bool(x, l.enabled); }},
      {"provider", "", false, [&](const yaml::Value& x) { return read_string(x, l.provider); }},
      {"model", "", false, [&](const yaml::Value& x) { return read_string(x, l.model); }},
  };
  return read_struct(v, "struct LlmClassifier", specs);
}

SchemaStatus read_recipient(const yaml::Value& v, GroupRecipient& r) {
  // did is accepted in place of recipient_identity.
  const FieldSpec specs[] = {
      {"recipient_identity", "did", true, [&](const yaml::Value& x) { return read_string(x, r.recipient_identity); }},
      {"key", "", false, [&](const yaml::Value& x) { return read_opt_string(x, r.key); }},
      {"pub_b64", "", false, [&](const yaml::Value& x) { return read_opt_string(x, r.pub_b64); }},
  };
  return read_struct(v, "struct GroupRecipient", specs);
}

SchemaStatus read_group(const yaml::Value& v, GroupSpec& g) {
  const FieldSpec specs[] = {
      {"policy", "", false, [&](const yaml::Value& x) { return read_string(x, g.policy); }},
      {"cipher", "", true, [&](const yaml::Value& x) { return read_string(x, g.cipher); }},
      {"recipients", "", false,
       [&](const yaml::Value& x) {
         // Clearing first makes the list exactly the document's entries.
         g.recipients.clear();
         return read_sequence(x, [&](const yaml::Value& e) -> SchemaStatus {
           GroupRecipient r;
           if (auto err = read_recipient(e, r)) return err;
           g.recipients.push_back(std::move(r));
           return std::nullopt;
         });
       }},
      {"pool_size", "", false,
       [&](const yaml::Value& x) -> SchemaStatus {
         // An explicit null leaves pool_size unset. Otherwise the value must fit in 32 bits before
         // it is narrowed.
         if (x.is_null()) {
           g.pool_size.reset();
           return std::nullopt;
         }
         std::uint64_t n = 0;
         if (auto err = read_u64(x, n, std::numeric_limits<std::uint32_t>::max(), "u32")) return err;
         g.pool_size = static_cast<std::uint32_t>(n);
         return std::nullopt;
       }},
      {"index_epoch", "", false,
       [&](const yaml::Value& x) {
         return read_u64(x, g.index_epoch, std::numeric_limits<std::uint64_t>::max(), "u64");
       }},
      {"fields", "", false, [&](const yaml::Value& x) { return read_string_list(x, g.fields); }},
      {"aad", "", false,
       [&](const yaml::Value& x) {
         // aad is reset to an empty object first, so a null aad gives {} and no earlier value
         // survives.
         g.aad = Json::object();
         return read_map(x, [&](const std::string& key, const yaml::Value& e) -> SchemaStatus {
           Json j;
           if (auto err = to_json(e, j, 1)) return err;
           g.aad[key] = std::move(j);
           return std::nullopt;
         });
       }},
  };
  return read_struct(v, "struct GroupSpec", specs);
}

SchemaStatus read_config(const yaml::Value& v, Config& c) {
  // ceremony, keystore, device and groups are required; every other key may be left out.
  const FieldSpec specs[] = {
      {"ceremony", "", true, [&](const yaml::Value& x) { return read_ceremony(x, c.ceremony); }},
      {"vault", "", false, [&](const yaml::Value& x) { return read_vault(x, c.vault); }},
      {"logs", "", false,
       [&](const yaml::Value& x) { return read_single_path(x, "struct Logs", "path", c.logs.path); }},
      {"keystore", "", true,
       [&](const yaml::Value& x) { return read_single_path(x, "struct Keystore", "path", c.keystore.path); }},
      {"device", "", true,
       [&](const yaml::Value& x) {
         return read_single_path(x, "struct Device", "device_identity", c.device.device_identity);
       }},
      {"public_fields", "", false, [&](const yaml::Value& x) { return read_string_list(x, c.public_fields); }},
      {"default_policy", "", false, [&](const yaml::Value& x) { return read_string(x, c.default_policy); }},
      {"groups", "", true,
       [&](const yaml::Value& x) {
         return read_map(x, [&](const std::string& name, const yaml::Value& e) -> SchemaStatus {
           GroupSpec g;
           if (auto err = read_group(e, g)) return err;
           // insert_or_assign keeps the last entry if a group name is yielded twice.
           c.groups.insert_or_assign(name, std::move(g));
           return std::nullopt;
         });
       }},
      {"fields", "", false,
       [&](const yaml::Value& x) {
         return read_map(x, [&](const std::string& name, const yaml::Value& e) -> SchemaStatus {
           FieldRoute r;
           if (auto err = read_single_path(e, "struct FieldRoute", "group", r.group)) return err;
           c.fields.insert_or_assign(name, std::move(r));
           return std::nullopt;
         });
       }},
      {"llm_classifier", "", false, [&](const yaml::Value& x) { return read_llm_classifier(x, c.llm_classifier); }},
      {"handlers", "", false,
       [&](const yaml::Value& x) {
         c.handlers.clear();
         return read_sequence(x, [&](const yaml::Value& e) -> SchemaStatus {
           // Handler entries are kept as raw YAML values; only the list shape is checked here.
           c.handlers.push_back(e);
           return std::nullopt;
         });
       }},
  };
  return read_struct(v, "struct Config", specs);
}

// ================================================================ paths

std::string display(std::string_view path) { return qz_base::utf8_lossy(path); }

using pathutil::join_path;
using pathutil::parent_of;

// A path with no parent directory, such as a bare file name, resolves against ".".
std::string directory_of(std::string_view path) { return parent_of(path).value_or("."); }

// Components for equality: a root flag, then the names; empty components
// and "." dropped, except a leading "." of a relative path.
std::pair<bool, std::vector<std::string_view>> components(std::string_view p) {
  std::pair<bool, std::vector<std::string_view>> out{!p.empty() && p.front() == '/', {}};
  std::size_t i = 0;
  bool first = true;
  while (i <= p.size()) {
    std::size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    const std::string_view c = p.substr(i, j - i);
    // For example, "./a//b/." gives {false, [".", "a", "b"]} and "/./a" gives {true, ["a"]}. ".."
    // is kept as a name, so "a/../b" differs from "b".
    if (!c.empty() && (c != "." || (first && !out.first))) out.second.push_back(c);
    if (!c.empty() || i != 0) first = false;
    i = j + 1;
  }
  return out;
}

// The comparison is lexical only, with no filesystem lookup, so two spellings of one file through
// symlinks or ".." compare unequal.
bool same_path(std::string_view a, std::string_view b) { return components(a) == components(b); }

[[nodiscard]] IoResult<std::string> read_file(const std::string& path) {
  // O_CLOEXEC keeps the descriptor out of child processes started with exec, and UniqueFd closes
  // it on every return path.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::unexpected(IoError::last_os_error());
  std::string out;
  char buf[65536];
  while (true) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      // An interrupted read is retried instead of reported.
      if (errno == EINTR) continue;
      return std::unexpected(IoError::last_os_error());
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

Error invalid(std::string reason) { return Error::invalid_config(std::move(reason)); }

// Names are wrapped in square brackets and separated by ", ", each one quoted by append_quoted.
std::string quoted_list(const std::vector<std::string>& names) {
  std::string out = "[";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    append_quoted(out, names[i]);
  }
  out += "]";
  return out;
}

// Group names become keystore file names and raw JSON keys of log lines.
bool unsafe_group_name(std::string_view name) {
  // Only the exact name ".." is refused as a segment. Slash, backslash, double quote, C0 controls
  // and code points 0x7F to 0x9F are refused anywhere in the name.
  if (name == "..") return true;
  std::size_t i = 0;
  while (i < name.size()) {
    const char32_t c = qz_base::next_code_point(name, i);
    if (c == U'/' || c == U'\\' || c == U'"' || c < 0x20 || (c >= 0x7F && c <= 0x9F)) return true;
  }
  return false;
}

}  // namespace

// ================================================================ routing

Result<Config::FieldRouting> Config::field_to_groups() const {
  FieldRouting table;
  // Routes come from two sources, each group's own fields list and the top-level fields map. So
  // one field may list the same group twice until the dedupe below.
  for (const auto& [group, spec] : groups) {
    for (const std::string& field : spec.fields) table[field].push_back(group);
  }
  for (const auto& [field, route] : fields) table[field].push_back(route.group);

  for (const auto& [field, list] : table) {
    for (const std::string& group : list) {
      // The first unknown group found, in table order, fails the whole call, and the message lists
      // every configured group.
      if (groups.contains(group)) continue;
      std::vector<std::string> known;
      for (const auto& [name, spec] : groups) known.push_back(name);
      return std::unexpected(Error::yaml("field " + qz_core::quoted(field) + " routed to unknown group " +
                                         qz_core::quoted(group) + " (known groups: " + quoted_list(known) + ")"));
    }
  }

  // A field may not be both public and routed to a group, and every such field is reported
  // together.
  const std::set<std::string> public_set(public_fields.begin(), public_fields.end());
  std::vector<std::string> overlap;
  for (const auto& [field, list] : table) {
    if (public_set.contains(field)) overlap.push_back(field);
  }
  if (!overlap.empty()) {
    return std::unexpected(Error::yaml(
        "fields " + quoted_list(overlap) +
        " appear in both public_fields and a group's fields: list. A field is either public (plaintext on the "
        "envelope) or encrypted into one or more groups, never both."));
  }

  for (auto& [field, list] : table) {
    // Each field's list ends sorted and free of repeats; e.g. email listed by g2 and routed to g1
    // by both sources gives [g1, g2].
    std::sort(list.begin(), list.end());
    list.erase(std::unique(list.begin(), list.end()), list.end());
  }
  return table;
}

namespace config {

Result<Config> from_value(const yaml::Value& document) {
  Config c;
  // Schema messages are wrapped as YAML errors.
  if (auto err = read_config(document, c)) return std::unexpected(Error::yaml(std::move(*err)));
  return c;
}

// ================================================================ environment references

Result<std::string> substitute_env_vars(std::string_view text, const std::string& path) {
  std::string out;
  out.reserve(text.size());
  std::uint64_t line = 1;
  std::size_t counted = 0;  // line feeds before this offset are in `line`
  // Lines are counted only when an error needs a position, and counting resumes from the last
  // counted offset instead of restarting.
  auto line_at = [&](std::size_t pos) {
    line += static_cast<std::uint64_t>(std::count(text.begin() + static_cast<std::ptrdiff_t>(counted),
                                                  text.begin() + static_cast<std::ptrdiff_t>(pos), '\n'));
    counted = pos;
    return line;
  };

  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (c != '$') {
      out.push_back(c);
      ++i;
      continue;
    }
    // "$$" is the escape for a literal "$".
    if (i + 1 < text.size() && text[i + 1] == '$') {
      out.push_back('$');
      i += 2;
      continue;
    }
    // A "$" not followed by "{" is copied unchanged, so "cost $5" stays as written.
    if (i + 1 >= text.size() || text[i + 1] != '{') {
      out.push_back('$');
      ++i;
      continue;
    }
    // The reference body runs to the first "}" found, even across line breaks.
    const std::size_t close = text.find('}', i + 2);
    if (close == std::string_view::npos) {
      // The token is the first 32 characters from the "$".
      std::size_t end = i;
      for (int n = 0; n < 32 && end < text.size(); ++n) qz_base::next_code_point(text, end);
      return std::unexpected(Error::MalformedEnvVar{path, line_at(i), std::string(text.substr(i, end - i))});
    }
    const std::string_view body = text.substr(i + 2, close - i - 2);
    // The body splits at the first ":-"; e.g. "${HOME:-/tmp}" gives the name HOME and the fallback
    // "/tmp".
    const std::size_t sep = body.find(":-");
    const std::string_view name = sep == std::string_view::npos ? body : body.substr(0, sep);
    // Names must match [A-Za-z_][A-Za-z0-9_]*. An empty name or a leading digit is malformed, and
    // the error token then runs from "$" through "}".
    bool valid = !name.empty() && !(name.front() >= '0' && name.front() <= '9');
    for (char ch : name) {
      valid = valid && (ch == '_' || (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z'));
    }
    if (!valid) {
      return std::unexpected(Error::MalformedEnvVar{path, line_at(i), std::string(text.substr(i, close - i + 1))});
    }
    const std::string name_str(name);
    const char* value = std::getenv(name_str.c_str());
    // A set variable wins even when empty. One that is unset or not valid UTF-8 falls back to the
    // default, and with no default it is a missing-variable error. Substituted text is never
    // scanned again.
    if (value && qz_base::is_utf8(value)) {
      out += value;
    } else if (sep != std::string_view::npos) {
      out += body.substr(sep + 2);
    } else {
      return std::unexpected(Error::MissingEnvVar{path, line_at(i), name_str});
    }
    i = close + 1;
  }
  return out;
}

// ================================================================ extends

std::string absolutize_path_str(std::string_view path, std::string_view base) {
  // Relative paths are joined to base, then normalized lexically: empty and "." parts drop, and
  // ".." removes the name before it. For example, "/etc/qz/../keys/./k" becomes "/etc/keys/k",
  // while a ".." with nothing to remove is kept, so "/../a" stays "/../a".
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
  // Rebases the string under key in a block mapping. Missing blocks, blocks that are not mappings
  // and non-string values are left as they are.
  auto rebase = [&](yaml::Value* block, std::string_view key, bool keep_main_log) {
    if (!block) return;
    yaml::Mapping* m = block->as_mapping();
    if (!m) return;
    yaml::Value* v = m->find(key);
    if (!v || !v->is_string()) return;
    // The literal "main_log" is left as written instead of being rebased.
    if (keep_main_log && *v->as_string() == "main_log") return;
    *v = yaml::Value(absolutize_path_str(*v->as_string(), directory));
  };
  // Paths in a parent are relative to the parent's directory. Making them absolute here keeps them
  // pointing at the same place once they are merged into a child that lives elsewhere.
  rebase(mapping.find("keystore"), "path", false);
  rebase(mapping.find("logs"), "path", false);
  rebase(mapping.find("ceremony"), "admin_log_location", true);
  if (yaml::Value* handlers = mapping.find("handlers")) {
    if (yaml::Sequence* s = handlers->as_sequence()) {
      for (yaml::Value& h : *s) rebase(&h, "path", false);
    }
  }
}

yaml::Mapping merge_parent_into_child(const yaml::Mapping& parent, const yaml::Mapping& child) {
  yaml::Mapping result = parent;
  auto& entries = result.entries();
  for (const auto& [k, v] : child.entries()) {
    const std::string* key = k.as_string();
    if (!key || *key == "extends") continue;
    // These keys are inherited as a whole: the parent's value wins, and the child's value is used
    // only when the resolved parent lacks the key.
    if (*key == "device" || *key == "groups" || *key == "fields" || *key == "keystore" || *key == "public_fields" ||
        *key == "default_policy" || *key == "llm_classifier") {
      if (!result.contains(*key)) result.push_back(k, v);
    } else if (*key == "ceremony") {
      // Take the parent's ceremony out (the last entry moves into its
      // place), update it with the child's sub-keys, append it.
      yaml::Mapping merged;
      if (auto idx = result.index_of("ceremony")) {
        yaml::Value taken = std::move(entries[*idx].second);
        if (*idx + 1 != entries.size()) entries[*idx] = std::move(entries.back());
        entries.pop_back();
        if (yaml::Mapping* m = taken.as_mapping()) merged = std::move(*m);
      }
      if (const yaml::Mapping* cm = v.as_mapping()) {
        for (const auto& [ck, cv] : cm->entries()) {
          bool replaced = false;
          for (auto& entry : merged.entries()) {
            if (entry.first == ck) {
              entry.second = cv;
              replaced = true;
              break;
            }
          }
          if (!replaced) merged.push_back(ck, cv);
        }
      }
      // The merged ceremony is appended at the end whether or not the parent had one. If the
      // child's ceremony is not a mapping, the parent's sub-keys survive unchanged.
      result.push_back(k, yaml::Value(std::move(merged)));
    } else if (*key == "handlers") {
      // The child's handlers replace the parent's list, and a value that is not a sequence becomes
      // an empty list.
      result.set(*key, v.is_sequence() ? v : yaml::Value(yaml::Sequence{}));
    } else {
      // Any other key, such as vault or logs, takes the child's value.
      result.set(*key, v);
    }
  }
  // Removes any extends key still present, so the returned mapping never has one.
  result.erase("extends");
  return result;
}

Result<yaml::Mapping> resolve_extends_value(const std::string& path, yaml::Mapping mapping,
                                            std::vector<std::string>& chain, std::uint32_t depth, Storage& storage) {
  const yaml::Value* extends = mapping.find("extends");
  if (!extends) return mapping;
  // Cycles that the lexical path comparison misses, such as through symlinks, still stop at this
  // depth cap.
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
  // chain holds the files being resolved above this one, kept as a stack by the push before
  // recursing and the pop after. A file that extends itself is caught one level down, once its own
  // path is on the chain.
  for (const std::string& seen : chain) {
    if (same_path(seen, parent)) {
      return std::unexpected(invalid(display(path) + ": extends cycle detected (parent " + display(parent) +
                                     " already in chain). extends: chains cannot loop back on themselves."));
    }
  }
  // Existence is checked through storage, but the bytes are read straight from the filesystem by
  // read_file.
  if (!storage.exists(parent)) {
    return std::unexpected(invalid(display(path) + ": extends target " + display(parent) + " does not exist"));
  }
  auto bytes = read_file(parent);
  if (!bytes) return std::unexpected(Error(std::move(bytes.error())));
  if (auto bad = qz_base::check_utf8(*bytes)) {
    return std::unexpected(invalid(display(path) + ": extends target " + display(parent) +
                                   " is not valid UTF-8: " + bad->message()));
  }
  // The parent gets the same environment substitution as the top file, with errors naming the
  // parent.
  auto text = substitute_env_vars(*bytes, parent);
  if (!text) return std::unexpected(std::move(text.error()));
  auto doc = yaml::parse(*text);
  if (!doc) {
    const Error::Yaml* y = doc.error().get<Error::Yaml>();
    return std::unexpected(Error::yaml(display(parent) + ": " + (y ? y->message : doc.error().message())));
  }
  yaml::Mapping* parent_map = doc->as_mapping();
  if (!parent_map) return std::unexpected(invalid(display(parent) + ": expected top-level mapping"));

  chain.push_back(path);
  auto resolved = resolve_extends_value(parent, std::move(*parent_map), chain, depth + 1, storage);
  chain.pop_back();
  if (!resolved) return std::unexpected(std::move(resolved.error()));

  // Absolutizing after the recursive resolve also reaches paths inherited from grandparents, which
  // are already absolute and are only normalized again.
  absolutize_parent_doc(*resolved, directory_of(parent));
  // The child merges over its resolved parent, so a longer chain folds from the root file outward.
  return merge_parent_into_child(*resolved, mapping);
}

// ================================================================ parsing

void apply_vault_block_defaults(Vault& vault, std::string_view text) {
  // The text is split into lines with any trailing \r removed, so CRLF text scans the same as LF
  // text.
  std::vector<std::string_view> lines;
  std::size_t i = 0;
  while (i <= text.size()) {
    std::size_t j = text.find('\n', i);
    if (j == std::string_view::npos) j = text.size();
    std::string_view l = text.substr(i, j - i);
    if (l.ends_with('\r')) l.remove_suffix(1);
    lines.push_back(l);
    i = j + 1;
  }
  // Only the top-level vault key counts: it stands at the start of its
  // line ("vault:" alone, or followed by a value on the same line).
  std::optional<std::size_t> at;
  for (std::size_t n = 0; n < lines.size(); ++n) {
    if (lines[n] == "vault:" || lines[n].starts_with("vault: ")) {
      at = n;
      break;
    }
  }
  auto indented = [](std::string_view l) { return !l.empty() && (l.front() == ' ' || l.front() == '\t'); };
  auto blank = [](std::string_view l) { return trim_unicode(l).empty(); };
  // With no vault line, nothing after it, or a next line that is neither indented nor blank,
  // enabled and autosync are both set true.
  if (!at || *at + 1 >= lines.size() || !(indented(lines[*at + 1]) || blank(lines[*at + 1]))) {
    vault.enabled = true;
    vault.autosync = true;
    return;
  }
  bool has_enabled = false;
  bool has_autosync = false;
  // Every indented or blank line after the vault line counts as part of its block. Each is
  // stripped of leading Unicode space and checked for an enabled or autosync key.
  for (std::size_t n = *at + 1; n < lines.size() && (indented(lines[n]) || blank(lines[n])); ++n) {
    std::string_view l = lines[n];
    std::size_t k = 0;
    while (k < l.size()) {
      std::size_t next = k;
      if (!is_unicode_space(qz_base::next_code_point(l, next))) break;
      k = next;
    }
    l.remove_prefix(k);
    has_enabled = has_enabled || l.starts_with("enabled:");
    has_autosync = has_autosync || l.starts_with("autosync:");
  }
  // Defaults apply only to keys not written in the block: a missing enabled becomes true, and a
  // missing autosync follows enabled. A block with only enabled: false therefore leaves both
  // false.
  if (!has_enabled) vault.enabled = true;
  if (!has_autosync) vault.autosync = vault.enabled;
}

Result<Config> parse_with_extends(std::string_view text, const std::string& path, Storage& storage) {
  auto doc = yaml::parse(text);
  if (!doc) return std::unexpected(std::move(doc.error()));
  yaml::Mapping* top = doc->as_mapping();
  if (!top) return std::unexpected(invalid(display(path) + ": expected top-level mapping"));
  yaml::Mapping mapping = std::move(*top);
  // Only a document with extends goes through resolution; any other document is used as parsed.
  if (mapping.contains("extends")) {
    std::vector<std::string> chain;
    auto resolved = resolve_extends_value(path, std::move(mapping), chain, 0, storage);
    if (!resolved) return std::unexpected(std::move(resolved.error()));
    mapping = std::move(*resolved);
  }

  // The merged document is written back and read again; the vault scan
  // below works on exactly this text.
  const std::string written = yaml::write(yaml::Value(std::move(mapping)));
  auto reread = yaml::parse(written);
  if (!reread) return std::unexpected(std::move(reread.error()));
  // vault_declared comes from the merged document, so a vault block inherited from a parent counts
  // as declared.
  const bool vault_declared = reread->is_mapping() && reread->as_mapping()->contains("vault");

  auto cfg = from_value(*reread);
  if (!cfg) return cfg;
  cfg->vault_declared = vault_declared;

  if (vault_declared) {
    apply_vault_block_defaults(cfg->vault, written);
    // This check follows the defaults, so a declared vault block without enabled is enabled and
    // therefore needs a url.
    if (cfg->vault.enabled && !cfg->vault.url) {
      return std::unexpected(invalid("vault.enabled=true requires vault.url"));
    }
  }

  for (const auto& [name, spec] : cfg->groups) {
    // Names starting "qz." are reserved except "qz.agents". This loop runs before the unsafe-name
    // check, so a name that fails both gets the reserved-name error.
    if (name.size() >= 3 && name.starts_with("qz.") && name != "qz.agents") {
      return std::unexpected(Error::ReservedGroupName{name});
    }
  }
  for (const auto& [name, spec] : cfg->groups) {
    if (unsafe_group_name(name)) {
      return std::unexpected(invalid("group name " + qz_core::quoted(name) +
                                     " is not allowed: group names become keystore file names and log-line keys, "
                                     "so they may not hold \"/\", \"\\\", a \"..\" segment, a double quote or a "
                                     "control character"));
    }
  }
  for (const std::string& field : cfg->public_fields) {
    if (cfg->groups.contains(field)) {
      return std::unexpected(invalid("public field " + qz_core::quoted(field) +
                                     " has the same name as a group; a log line cannot carry both under one key"));
    }
  }
  return cfg;
}

Result<Config> load(const std::string& path) {
  auto bytes = read_file(path);
  if (!bytes) return std::unexpected(Error(std::move(bytes.error())));
  // Invalid UTF-8 in the top file is an I/O data error. A parent with bad UTF-8 instead gets a
  // config error naming the file.
  if (!qz_base::is_utf8(*bytes)) {
    return std::unexpected(Error(IoError::custom(IoErrorKind::InvalidData, "stream did not contain valid UTF-8")));
  }
  // References are replaced in the raw text before YAML parsing, so each substituted value is
  // parsed as part of the document.
  auto text = substitute_env_vars(*bytes, path);
  if (!text) return std::unexpected(std::move(text.error()));
  // FsStorage answers the existence checks made for extends targets.
  FsStorage storage;
  return parse_with_extends(*text, path, storage);
}

}  // namespace config
}  // namespace qz_core
