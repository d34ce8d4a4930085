#pragma once
// The ceremony configuration: its schema (`Config` and its blocks), the
// loader (environment references, `extends` chains, write-back and
// re-read, vault block defaults, group-name checks) and the field routing
// table derived from it.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qz_core/error.hpp"
#include "qz_core/json.hpp"
#include "qz_core/storage.hpp"
#include "qz_core/yaml_value.hpp"

namespace qz_core {

struct Ceremony {
  std::string id;
  std::string mode = "local";
  std::string cipher;
  std::optional<std::string> linked_vault;
  std::optional<std::string> linked_project_id;
  bool sync_logs = false;
  std::string admin_log_location = "./.qz/admin/admin.ndjson";  // alias protocol_events_location
  bool sign = true;
  bool chain = true;
  std::string log_level;
};

struct Vault {
  std::optional<std::string> url;  // trimmed; blank is absent
  bool enabled = false;
  bool autosync = false;
  std::uint64_t sync_interval_seconds = 600;
  std::optional<std::string> linked_project_id;  // trimmed; blank is absent
};

struct Logs {
  std::string path = "./.qz/logs/qz.ndjson";  // the default of an absent logs block
};

struct Keystore {
  std::string path;
};

struct Device {
  std::string device_identity;
};

struct LlmClassifier {
  bool enabled = false;
  std::string provider;
  std::string model;
};

struct GroupRecipient {
  std::string recipient_identity;  // alias did
  std::optional<std::string> key;
  std::optional<std::string> pub_b64;
};

struct GroupSpec {
  std::string policy = "private";
  std::string cipher;
  std::vector<GroupRecipient> recipients;
  std::optional<std::uint32_t> pool_size;
  std::uint64_t index_epoch = 0;
  std::vector<std::string> fields;
  Json aad = Json::object();  // in document order
};

struct FieldRoute {
  std::string group;
};

struct Config {
  Ceremony ceremony;
  Vault vault;
  Logs logs;
  Keystore keystore;
  Device device;
  std::vector<std::string> public_fields;
  std::string default_policy = "private";
  std::map<std::string, GroupSpec> groups;  // ascending by name
  std::map<std::string, FieldRoute> fields;  // ascending by field name
  LlmClassifier llm_classifier;
  std::vector<yaml::Value> handlers;
  // True when the final document had a top-level vault key; set only by
  // the loader.
  bool vault_declared = false;

  // Field name -> the sorted, repeat-free names of the groups it is
  // encrypted into. Error::Yaml when a route names a group that is not
  // configured (checked first) or a routed field is also public.
  using FieldRouting = std::map<std::string, std::vector<std::string>>;
  [[nodiscard]] Result<FieldRouting> field_to_groups() const;
};

namespace config {

// Deepest `extends` level followed; the top-level document is level 0.
inline constexpr std::uint32_t kMaxExtendsDepth = 8;

// Reads a parsed document into a Config (vault_declared stays false).
// Schema problems are Error::Yaml with texts such as "missing field `id`",
// "duplicate field `admin_log_location`" and
// "invalid type: integer `42`, expected a string".
[[nodiscard]] Result<Config> from_value(const yaml::Value& document);

// Largest configuration file read (the file itself and every file it
// extends), in bytes.
inline constexpr std::uint64_t kMaxConfigFileBytes = 1 << 20;

// The bytes of one configuration file: a regular file (not a device, FIFO
// or directory) of at most kMaxConfigFileBytes, else Error::InvalidConfig
// naming the file; an open or read failure is Error::Io.
[[nodiscard]] Result<std::string> read_config_text(const std::string& path);

// Reads the file, expands its environment references and does the rest
// with parse_with_extends through a file-system Storage. A file that cannot
// be read or is not UTF-8 is Error::Io.
[[nodiscard]] Result<Config> load(const std::string& path);

// One left-to-right pass: "$$" is "$", "${NAME}" and "${NAME:-default}"
// are replaced, any other "$" stays. `path` only names the document in
// errors (Error::MalformedEnvVar, Error::MissingEnvVar).
[[nodiscard]] Result<std::string> substitute_env_vars(std::string_view text, const std::string& path);

// Parse, resolve `extends`, write back and re-read, build the Config,
// apply the vault block defaults and check the vault URL and group names.
// `storage` answers whether parent documents exist.
[[nodiscard]] Result<Config> parse_with_extends(std::string_view text, const std::string& path, Storage& storage);

// Resolves one document's `extends` key recursively. `chain` holds the
// documents between the top-level one and this one (top-level first).
[[nodiscard]] Result<yaml::Mapping> resolve_extends_value(const std::string& path, yaml::Mapping mapping,
                                            std::vector<std::string>& chain, std::uint32_t depth, Storage& storage);

// Rebases the path-valued keys of a resolved parent on its directory.
void absolutize_parent_doc(yaml::Mapping& mapping, std::string_view directory);

// The child's entries applied over a copy of the resolved parent.
yaml::Mapping merge_parent_into_child(const yaml::Mapping& parent, const yaml::Mapping& child);

// `path` joined to `base` unless absolute ("/..." or a drive-letter path),
// then normalised lexically: "." dropped, ".." removing a preceding normal
// component and kept otherwise (so "/a" + "../../../x" is "/../../x").
std::string absolutize_path_str(std::string_view path, std::string_view base);

// Group names a configuration refuses: one that cannot be a keystore file
// name or a raw log-line key ("/", "\", a ".." name, a double quote, a
// control character), and the reserved "qz." names other than "qz.agents".
bool unsafe_group_name(std::string_view name);
bool reserved_group_name(std::string_view name);
// A group's keystore files are "<group>.ryx.mykit" and the like, beside
// their backups ("<file>.previous.<stamp>") and revoked kits: the part of
// these names that `name` holds (it would alias another group's files),
// if it holds one.
std::optional<std::string_view> keystore_name_part_in(std::string_view name);

// Fills vault.enabled / vault.autosync from the written-back text when the
// vault block does not spell them out.
void apply_vault_block_defaults(Vault& vault, std::string_view written_text);

}  // namespace config
}  // namespace qz_core
