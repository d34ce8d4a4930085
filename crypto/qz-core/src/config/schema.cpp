// The configuration schema: every block's keys, defaults, aliases and null
// rules, with the type and value errors a reader of the file sees, and the
// field routing table built from a loaded configuration.
#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <set>
#include <span>

#include "config/internal.hpp"
#include "qz_base/text_trim.hpp"
#include "qz_core/config.hpp"

namespace qz_core {
namespace {

using qz_base::trim_white_space;

// A schema error message, or none.
using SchemaStatus = std::optional<std::string>;

// Produces messages such as "invalid type: <described value>, expected a string"; invalid_value
// uses the same shape for a value of the right type that is out of range.
std::string invalid_type(const yaml::Value& v, std::string_view expected) {
  return "invalid type: " + yaml::describe(v) + ", expected " + std::string(expected);
}

std::string invalid_value(const yaml::Value& v, std::string_view expected) {
  return "invalid value: " + yaml::describe(v) + ", expected " + std::string(expected);
}

// A function-local static, so the returned reference stays valid for the whole program;
// read_struct uses it to treat a null block as empty.
const yaml::Mapping& empty_mapping() {
  static const yaml::Mapping empty;
  return empty;
}

// One key of a block: read writes into a target captured by reference and returns an error
// message, or none on success.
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
  // A null block (for example "vault:" with nothing under it) reads as an empty mapping, so only
  // its required keys can make it fail.
  const yaml::Mapping* m = v.is_null() ? &empty_mapping() : v.as_mapping();
  if (!m) return invalid_type(v, expected);
  std::vector<bool> seen(specs.size(), false);
  for (const auto& [k, value] : m->entries()) {
    const std::string* key = k.as_string();
    // A non-string key fails the whole block, not just that entry.
    if (!key) return invalid_type(k, "field identifier");
    for (std::size_t i = 0; i < specs.size(); ++i) {
      // A key matches a spec by its name or by its non-empty alias; "did" and "recipient_identity"
      // fill one slot, so a recipient holding both fails with duplicate field
      // `recipient_identity`.
      if (*key != specs[i].name && (specs[i].alias.empty() || *key != specs[i].alias)) continue;
      if (seen[i]) return "duplicate field `" + std::string(specs[i].name) + "`";
      seen[i] = true;
      if (auto err = specs[i].read(value)) return err;
      // Stops at the first matching spec; a key that matches none falls through the inner loop and
      // is ignored.
      break;
    }
  }
  // Missing keys are reported only after every present key has been read, so an error in a present
  // key wins over a missing one.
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

SchemaStatus read_opt_string(const yaml::Value& v, std::optional<std::string>& out) {
  // An explicit null clears any earlier value instead of failing as a non-string.
  if (v.is_null()) {
    out.reset();
    return std::nullopt;
  }
  std::string s;
  if (auto err = read_string(v, s)) return err;
  out = std::move(s);
  return std::nullopt;
}

// config::empty_string_as_none: an optional string, trimmed; blank is none.
SchemaStatus read_trimmed_opt_string(const yaml::Value& v, std::optional<std::string>& out) {
  // After the plain read, "  abc  " becomes "abc", and a value holding only white space becomes
  // none.
  if (auto err = read_opt_string(v, out)) return err;
  if (out) {
    const std::string_view t = trim_white_space(*out);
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

// A non-integer is a type error, while an integer that does not fit u64 (a negative one) or
// exceeds max is a value error: pool_size 4294967296 fails as "invalid value: …, expected u32".
SchemaStatus read_u64(const yaml::Value& v, std::uint64_t& out, std::uint64_t max, std::string_view name) {
  if (!v.is_int()) return invalid_type(v, name);
  auto u = v.as_u64();
  if (!u || *u > max) return invalid_value(v, name);
  out = *u;
  return std::nullopt;
}

SchemaStatus read_sequence(const yaml::Value& v, const std::function<SchemaStatus(const yaml::Value&)>& each) {
  // A null sequence is accepted as having no elements; otherwise the first failing element ends
  // the read.
  if (v.is_null()) return std::nullopt;
  const yaml::Sequence* s = v.as_sequence();
  if (!s) return invalid_type(v, "a sequence");
  for (const yaml::Value& e : *s) {
    if (auto err = each(e)) return err;
  }
  return std::nullopt;
}

SchemaStatus read_string_list(const yaml::Value& v, std::vector<std::string>& out) {
  // Clearing first makes a null list read as an empty one.
  out.clear();
  return read_sequence(v, [&](const yaml::Value& e) -> SchemaStatus {
    std::string s;
    if (auto err = read_string(e, s)) return err;
    out.push_back(std::move(s));
    return std::nullopt;
  });
}

SchemaStatus read_map(const yaml::Value& v,
                      const std::function<SchemaStatus(const std::string&, const yaml::Value&)>& each) {
  // A null map is accepted with no entries; a non-string key stops the read with a type error.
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
      // Integers that fit u64 become unsigned JSON numbers; the rest, which are negative, are
      // stored signed.
      if (auto u = v.as_u64()) {
        out = *u;
      } else {
        out = *v.as_i64();
      }
      return std::nullopt;
    case yaml::Value::Type::Float: {
      const double d = *v.as_f64();
      // NaN and infinities are refused because JSON cannot hold them.
      if (!std::isfinite(d)) return invalid_value(v, "a finite number");
      out = d;
      return std::nullopt;
    }
    case yaml::Value::Type::String: out = *v.as_string(); return std::nullopt;
    case yaml::Value::Type::Sequence:
    case yaml::Value::Type::Mapping: break;
  }
  // The depth limit applies only to sequences and mappings; group aad values enter at depth 1, so
  // a container reached at depth kJsonMaxDepth fails.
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
  // Only a mapping reaches this point, because every other type has returned above or been handled
  // as a sequence.
  out = Json::object();
  for (const auto& [k, e] : v.as_mapping()->entries()) {
    const std::string* key = k.as_string();
    if (!key) return invalid_type(k, "a string");
    Json j;
    if (auto err = to_json(e, j, depth + 1)) return err;
    out[*key] = std::move(j);
  }
  return std::nullopt;
}

SchemaStatus read_ceremony(const yaml::Value& v, Ceremony& c) {
  // Each reader captures c by reference, so specs must not outlive this call;
  // "protocol_events_location" is read into admin_log_location.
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

SchemaStatus read_single_path(const yaml::Value& v, std::string_view expected, std::string_view key,
                              std::string& out) {
  // A block with one required key, shared by logs, keystore, device and each field route.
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
         // Cleared first, so the list holds only this document's recipients and a null reads as
         // empty.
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
         // A null pool_size clears it; otherwise the value is bounded to the u32 maximum, so the
         // narrowing cast below cannot truncate.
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
         // Reset to an empty object before reading, so a null or empty aad yields {} rather than a
         // JSON null.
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
  // Required keys are ceremony, keystore, device and groups; a missing one is named after the rest
  // of the document has been read.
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
           // insert_or_assign keeps the last spec if a group name is read twice.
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
           // Handlers are kept as raw YAML values, with no schema applied here.
           c.handlers.push_back(e);
           return std::nullopt;
         });
       }},
  };
  return read_struct(v, "struct Config", specs);
}

std::string quoted_list(const std::vector<std::string>& names) {
  // For {"a","b"} the result is ["a", "b"], each name escaped through append_quoted.
  std::string out = "[";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    append_quoted(out, names[i]);
  }
  out += "]";
  return out;
}

}  // namespace

// Merges each group's fields: list with the top-level fields: routes into a field-to-groups table,
// then refuses unknown groups and fields that are also public, and finally sorts and dedups each
// list: "email" listed under group A and routed to A yields [A].
Result<Config::FieldRouting> Config::field_to_groups() const {
  FieldRouting table;
  for (const auto& [group, spec] : groups) {
    for (const std::string& field : spec.fields) table[field].push_back(group);
  }
  for (const auto& [field, route] : fields) table[field].push_back(route.group);

  for (const auto& [field, list] : table) {
    for (const std::string& group : list) {
      // The first unknown group in table order is reported, together with every known group name
      // in map order.
      if (groups.contains(group)) continue;
      std::vector<std::string> known;
      for (const auto& [name, spec] : groups) known.push_back(name);
      return std::unexpected(Error::yaml("field " + qz_core::quoted(field) + " routed to unknown group " +
                                         qz_core::quoted(group) + " (known groups: " + quoted_list(known) + ")"));
    }
  }

  const std::set<std::string> public_set(public_fields.begin(), public_fields.end());
  std::vector<std::string> overlap;
  // Every clashing field is collected first, so one message names them all.
  for (const auto& [field, list] : table) {
    if (public_set.contains(field)) overlap.push_back(field);
  }
  if (!overlap.empty()) {
    return std::unexpected(Error::yaml(
        "fields " + quoted_list(overlap) +
        " appear in both public_fields and a group's fields: list. A field is either public (plaintext on the "
        "envelope) or encrypted into one or more groups, never both."));
  }

  // Sorting precedes std::unique, which removes only adjacent duplicates.
  for (auto& [field, list] : table) {
    std::sort(list.begin(), list.end());
    list.erase(std::unique(list.begin(), list.end()), list.end());
  }
  return table;
}

namespace config {

// Starts from a default Config, so optional keys that are absent keep their defaults; schema
// messages are wrapped as Error::yaml.
Result<Config> from_value(const yaml::Value& document) {
  Config c;
  if (auto err = read_config(document, c)) return std::unexpected(Error::yaml(std::move(*err)));
  return c;
}

}  // namespace config
}  // namespace qz_core
