// Loading a configuration file: read (bounded, regular files only),
// substitute environment references, resolve `extends`, write the merged
// document back and read it again, then the checks that span blocks.

#include <cerrno>

#include "config/internal.hpp"
#include "owned_files.hpp"
#include "qz_base/text_trim.hpp"
#include "qz_base/utf8.hpp"
#include "qz_core/config.hpp"
#include "qz_core/fs_storage.hpp"

namespace qz_core {
namespace {

using config_detail::display;
using config_detail::invalid;
using qz_base::is_unicode_white_space;
using qz_base::trim_white_space;

}  // namespace

namespace config {

// Group names become keystore file names and raw JSON keys of log lines.
bool unsafe_group_name(std::string_view name) {
  // Only the whole name ".." is checked here; since "/" and "\\" are refused below, no longer name
  // can hold a ".." path segment.
  if (name == "..") return true;
  std::size_t i = 0;
  while (i < name.size()) {
    // next_code_point moves i past one code point; the test refuses path separators, the double
    // quote that would end a JSON key, C0 controls below 0x20, DEL and the C1 range 0x80–0x9F.
    const char32_t c = qz_base::next_code_point(name, i);
    if (c == U'/' || c == U'\\' || c == U'"' || c < 0x20 || (c >= 0x7F && c <= 0x9F)) return true;
  }
  return false;
}

// Every "qz." name is reserved except "qz.agents": "qz.foo" is reserved, while "qz" and "qzfoo"
// are not.
bool reserved_group_name(std::string_view name) {
  return name.size() >= 3 && name.starts_with("qz.") && name != "qz.agents";
}

// Parts are tried in the listed order and the first found is returned, so a name holding both
// ".hibe." and ".revoked." reports ".hibe."; the view refers to a string literal, so it outlives
// the call.
std::optional<std::string_view> keystore_name_part_in(std::string_view name) {
  for (std::string_view part : {".ryx.", ".hibe.", ".previous.", ".revoked."}) {
    if (name.find(part) != std::string_view::npos) return part;
  }
  return std::nullopt;
}

// Works on the written YAML text because the parsed Vault holds plain bools, which cannot tell a
// key left out from one written with its default value.
void apply_vault_block_defaults(Vault& vault, std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t i = 0;
  // The `<=` bound makes text ending in "\n" yield a final empty line and empty text yield one
  // empty line; i = j + 1 past the end stops the loop.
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
  auto blank = [](std::string_view l) { return trim_white_space(l).empty(); };
  // The key is missing from line starts, is the last line, or its next line is neither indented
  // nor blank (for example an inline value on the "vault:" line): both flags become true without
  // scanning.
  if (!at || *at + 1 >= lines.size() || !(indented(lines[*at + 1]) || blank(lines[*at + 1]))) {
    vault.enabled = true;
    vault.autosync = true;
    return;
  }
  bool has_enabled = false;
  bool has_autosync = false;
  // The block runs until the first line that is neither indented nor blank; a key counts at any
  // indentation within it.
  for (std::size_t n = *at + 1; n < lines.size() && (indented(lines[n]) || blank(lines[n])); ++n) {
    std::string_view l = lines[n];
    std::size_t k = 0;
    // `next` is a copy, so a code point that is not white space ends the strip without being
    // consumed.
    while (k < l.size()) {
      std::size_t next = k;
      if (!is_unicode_white_space(qz_base::next_code_point(l, next))) break;
      k = next;
    }
    l.remove_prefix(k);
    has_enabled = has_enabled || l.starts_with("enabled:");
    has_autosync = has_autosync || l.starts_with("autosync:");
  }
  if (!has_enabled) vault.enabled = true;
  // An unwritten autosync follows enabled: "enabled: false" alone gives autosync false, and an
  // empty block gives both true.
  if (!has_autosync) vault.autosync = vault.enabled;
}

// The checks run in a fixed order (vault url, reserved names, unsafe characters, keystore name
// parts, public-field clashes), each reporting the first failing group in map order.
Result<Config> parse_with_extends(std::string_view text, const std::string& path, Storage& storage) {
  auto doc = yaml::parse(text);
  if (!doc) return std::unexpected(std::move(doc.error()));
  yaml::Mapping* top = doc->as_mapping();
  if (!top) return std::unexpected(invalid(display(path) + ": expected top-level mapping"));
  yaml::Mapping mapping = std::move(*top);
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
  // Taken from the merged document, so a vault block inherited through extends also counts as
  // declared.
  const bool vault_declared = reread->is_mapping() && reread->as_mapping()->contains("vault");

  auto cfg = from_value(*reread);
  if (!cfg) return cfg;
  cfg->vault_declared = vault_declared;

  if (vault_declared) {
    apply_vault_block_defaults(cfg->vault, written);
    // Runs after the defaults, so a declared block with neither enabled: nor url: fails here.
    if (cfg->vault.enabled && !cfg->vault.url) {
      return std::unexpected(invalid("vault.enabled=true requires vault.url"));
    }
  }

  for (const auto& [name, spec] : cfg->groups) {
    if (config::reserved_group_name(name)) {
      return std::unexpected(Error::ReservedGroupName{name});
    }
  }
  for (const auto& [name, spec] : cfg->groups) {
    if (config::unsafe_group_name(name)) {
      return std::unexpected(invalid("group name " + qz_core::quoted(name) +
                                     " is not allowed: group names become keystore file names and log-line keys, "
                                     "so they may not hold \"/\", \"\\\", a \"..\" segment, a double quote or a "
                                     "control character"));
    }
  }
  for (const auto& [name, spec] : cfg->groups) {
    if (const auto part = keystore_name_part_in(name)) {
      return std::unexpected(invalid("group name " + qz_core::quoted(name) + " may not contain " +
                                     qz_core::quoted(*part)));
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

Result<std::string> read_config_text(const std::string& path) {
  auto bytes = owned_files::read_regular(path, kMaxConfigFileBytes);
  if (!bytes) {
    // The two refusals of the reader itself carry no OS error.
    const IoError& e = bytes.error();
    // Only these two reader refusals are reworded; any other I/O failure passes through wrapped as
    // Error.
    if (e.os_code == 0 && e.kind == IoErrorKind::InvalidInput) {
      return std::unexpected(invalid(display(path) + ": a configuration file must be a regular file"));
    }
    if (e.os_code == 0 && e.kind == IoErrorKind::InvalidData) {
      return std::unexpected(invalid(display(path) + ": a configuration file may hold at most " +
                                     std::to_string(kMaxConfigFileBytes) + " bytes"));
    }
    return std::unexpected(Error(e));
  }
  return std::string(bytes->begin(), bytes->end());
}

// Order: bounded read, UTF-8 check, environment substitution on the raw text, then YAML parsing
// with extends; substitution therefore sees references anywhere in the text, and path is kept for
// messages.
Result<Config> load(const std::string& path) {
  auto bytes = read_config_text(path);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  if (!qz_base::is_utf8(*bytes)) {
    return std::unexpected(Error(IoError::custom(IoErrorKind::InvalidData, "stream did not contain valid UTF-8")));
  }
  auto text = substitute_env_vars(*bytes, path);
  if (!text) return std::unexpected(std::move(text.error()));
  FsStorage storage;
  return parse_with_extends(*text, path, storage);
}

}  // namespace config
}  // namespace qz_core
