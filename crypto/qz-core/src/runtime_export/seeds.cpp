// Identity and project seeds: their bodies on export, and the install of a
// project seed on absorb.
#include <filesystem>
#include <set>

#include "files.hpp"
#include "pending.hpp"
#include "runtime/own_records_file.hpp"
#include "qz_base/utf8.hpp"
#include "qz_core/runtime.hpp"
#include "qz_core/runtime/read.hpp"
#include "qz_core/runtime_export.hpp"
#include "qz_base/text_trim.hpp"
#include "runtime_export_internal.hpp"

namespace qz_core::runtime_export {
namespace {

// Copies the characters byte for byte with no terminator, for the DID and stub text members.
Bytes text_bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

// True when `name` ends with `suffix` and, if a filter is given, the part before the suffix is one
// of its groups; with no filter, every name with the suffix passes. For example, with suffix
// ".ryx.mykit" and filter {"ops"}, "ops.ryx.mykit" passes and "dev.ryx.mykit" does not.
bool ends_with_group_suffix(const std::string& name, std::string_view suffix,
                            const std::optional<std::set<std::string>>& filter) {
  if (!name.ends_with(suffix)) return false;
  const std::string group = name.substr(0, name.size() - suffix.size());
  return !filter || filter->contains(group);
}

// A key file name a project seed may install: a plain name inside the
// keystore directory, never the keystore's note of pending deliveries nor
// its kept own records.
bool plain_key_name(std::string_view name) {
  return !name.empty() && name.find_first_of("/\\:") == std::string_view::npos && name != pending::kFileName &&
         name != own_records_file::kFileName && name != own_records_file::kLockName;
}

// The key files a project seed installs, by name: "body/keys/<name>", else
// the older layout's "body/<name>".
std::map<std::string, const Bytes*> seed_key_files(const qzpkg::BodyMembers& body) {
  std::map<std::string, const Bytes*> keys;
  for (const auto& [name, bytes] : body) {
    // Names under "body/keys/" are taken first, with the 10-character prefix stripped, so
    // "body/keys/ops.ryx.mykit" installs as "ops.ryx.mykit".
    if (name.starts_with("body/keys/") && plain_key_name(std::string_view(name).substr(10))) keys[name.substr(10)] = &bytes;
  }
  for (const auto& [name, bytes] : body) {
    if (!name.starts_with("body/") || name.starts_with("body/keys/")) continue;
    const std::string rest = name.substr(5);
    // In the older layout the configuration, the encrypted payload and the warning marker sit
    // beside the keys; they are never installed as key files.
    if (!plain_key_name(rest) || rest == "qz.yaml" || rest == "encrypted.bin" || rest == "WARNING_CONTAINS_PRIVATE_KEYS") {
      continue;
    }
    // try_emplace keeps an entry already taken from "body/keys/", so the newer layout wins when
    // both layouts carry the same name.
    keys.try_emplace(rest, &bytes);
  }
  return keys;
}

// Renders an optional as Some("…") or None for rejection text.
std::string quoted_or_none(const std::optional<std::string>& s) {
  return s ? "Some(" + qz_core::quoted(*s) + ")" : std::string("None");
}

}  // namespace

namespace seed_builders {

// Built from the in-memory device key alone, with nothing read from disk: the raw 32-byte seed as
// local.private, the DID text as local.public, and a stub configuration that names the DID.
qzpkg::BodyMembers build_identity_seed_body(const DeviceKey& key) {
  const std::string stub = "# Identity seed stub written by qz-core export(kind='identity_seed').\n"
                           "# Replace this file with a real ceremony qz.yaml when joining one.\n"
                           "identity:\n"
                           "did: " + key.did() + "\n";
  qzpkg::BodyMembers body;
  body["body/local.private"] = Bytes(key.seed().begin(), key.seed().end());
  body["body/local.public"] = text_bytes(key.did());
  body["body/qz.yaml"] = text_bytes(stub);
  return body;
}

Result<ProjectSeedBody> build_project_seed_body(const Runtime& rt,
                                                const std::optional<std::vector<std::string>>& groups) {
  const std::string& config_path = rt.config_path();
  const std::string& keystore_dir = rt.keystore_dir();
  const DeviceKey& key = rt.device_key();
  if (!files::is_regular_file(config_path)) {
    return std::unexpected(Error(
        IoError::custom(IoErrorKind::NotFound, "project_seed: yaml file not found: " + rt.as_given().config_path)));
  }
  if (!files::is_directory(keystore_dir)) {
    return std::unexpected(Error(IoError::custom(
        IoErrorKind::NotFound, "project_seed: keystore directory not found: " + rt.as_given().keystore_dir)));
  }
  std::optional<std::set<std::string>> filter;
  // An absent list means every group. An empty list leaves out every group file but still packs
  // the identity files.
  if (groups) filter.emplace(groups->begin(), groups->end());

  ProjectSeedBody out;
  auto yaml = files::read_file(config_path);
  if (!yaml) return std::unexpected(std::move(yaml.error()));
  out.body["body/qz.yaml"] = std::move(*yaml);

  auto names = files::regular_files_sorted(keystore_dir);
  if (!names) return std::unexpected(std::move(names.error()));
  for (const std::string& name : *names) {
    const bool identity = name == "local.public" || name == "local.private" || name == "index_master.key";
    if (!identity && !ends_with_group_suffix(name, ".ryx.mykit", filter) &&
        !ends_with_group_suffix(name, ".ryx.state", filter)) {
      continue;
    }
    auto bytes = files::read_file(files::join(keystore_dir, name));
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    out.body["body/keys/" + name] = std::move(*bytes);
    out.key_files.push_back(name);
  }
  // When the keystore lacks local.private or local.public, the in-memory device key fills them in,
  // so every seed carries both members absorb requires.
  if (!out.body.contains("body/keys/local.private")) {
    out.body["body/keys/local.private"] = Bytes(key.seed().begin(), key.seed().end());
    out.key_files.push_back("local.private");
  }
  if (!out.body.contains("body/keys/local.public")) {
    out.body["body/keys/local.public"] = text_bytes(key.did());
    out.key_files.push_back("local.public");
  }
  // Sorted and deduplicated so the key list is in name order even after the filled-in identity
  // names were appended.
  std::sort(out.key_files.begin(), out.key_files.end());
  out.key_files.erase(std::unique(out.key_files.begin(), out.key_files.end()), out.key_files.end());
  // An empty marker member; seed_key_files skips it on absorb.
  out.body["body/WARNING_CONTAINS_PRIVATE_KEYS"] = {};
  return out;
}

}  // namespace seed_builders

// Refusals come back as a rejected receipt, while I/O failures are errors. Every refusal is
// decided before the first write. The DID text, the DID derived from the private bytes and the
// manifest publisher must all agree, the package must be self-addressed, and it must belong to
// this runtime's own identity.
Result<AbsorbReceipt> absorb_project_seed(const Runtime& rt, const qzpkg::Manifest& manifest,
                                          const qzpkg::BodyMembers& body) {
  const auto reject = [&](std::string reason) { return receipts::rejected_receipt(manifest.kind, std::move(reason)); };
  const auto member = [&](const char* name) -> const Bytes* {
    const auto it = body.find(name);
    return it == body.end() ? nullptr : &it->second;
  };
  const Bytes* yaml = member("body/qz.yaml");
  if (yaml == nullptr) return reject("project_seed body is missing required member \"body/qz.yaml\"");
  const Bytes* priv = member("body/keys/local.private");
  // The older layout's member is used only when the newer one is missing.
  if (priv == nullptr) priv = member("body/local.private");
  if (priv == nullptr) {
    return reject(
        "project_seed body is missing required member \"body/keys/local.private\" or legacy member "
        "\"body/local.private\"");
  }
  const Bytes* pub = member("body/keys/local.public");
  if (pub == nullptr) pub = member("body/local.public");
  if (pub == nullptr) {
    return reject(
        "project_seed body is missing required member \"body/keys/local.public\" or legacy member "
        "\"body/local.public\"");
  }
  if (priv->size() != 32) return reject("project_seed local.private must be 32 bytes; got " + std::to_string(priv->size()));
  const std::string pub_text(pub->begin(), pub->end());
  if (auto bad = qz_base::check_utf8(pub_text)) return reject("project_seed local.public is not utf-8: " + bad->message());
  // White space around the DID, such as a trailing newline, is trimmed before it is compared.
  const std::string public_did(qz_base::trim_white_space(pub_text));
  auto key = DeviceKey::from_private_bytes(*priv);
  if (!key) return reject("project_seed private key is invalid: " + key.error().message());
  if (key->did() != public_did || key->did() != manifest.publisher_identity) {
    return reject("project_seed integrity check failed: manifest.from_did=" + qz_core::quoted(manifest.publisher_identity) +
                  ", local.public=" + qz_core::quoted(public_did) + ", derived-from-private=" + qz_core::quoted(key->did()));
  }
  // An absent recipient never equals the publisher, so such a manifest is refused and shown as
  // None.
  if (manifest.recipient_identity != manifest.publisher_identity) {
    return reject("project_seed must be self-addressed (from_did == to_did); got from_did=" +
                  qz_core::quoted(manifest.publisher_identity) + ", to_did=" + quoted_or_none(manifest.recipient_identity));
  }
  const std::string& own = rt.device_key().did();
  if (own != manifest.publisher_identity) {
    return reject("project_seed is addressed to " + qz_core::quoted(manifest.publisher_identity) +
                  ", but this runtime identity is " + qz_core::quoted(own));
  }

  // Like a full keystore, a seed may not move a publisher state back: that
  // would lift revocations and hand leaves out again.
  const std::map<std::string, const Bytes*> keys = seed_key_files(body);
  for (const auto& [name, bytes] : keys) {
    if (auto why = state_rollback(rt, "project_seed", name, *bytes)) return reject(*why);
  }

  const std::string stamp = util::backup_stamp();
  // Read only when an existing file differs. An empty log means nothing has been recorded here
  // yet, so replacing the file is allowed.
  const auto log_has_entries = [&]() -> Result<bool> {
    auto entries = read::read_raw(read::context_of(rt));
    if (!entries) return std::unexpected(std::move(entries.error()));
    return !entries->empty();
  };
  AbsorbReceipt r;
  r.kind = std::string(qzpkg::wire_name(manifest.kind));
  std::uint64_t written = 0;
  std::uint64_t unchanged = 0;

  // Everything that may refuse the seed is decided before anything is
  // written. The key files go in first and the configuration last, each
  // renamed into place over what it replaces: a restore stopped at any
  // point leaves the old configuration, which starts with the keys it had
  // or the seed's, or the restored one with all its keys. The files
  // already in place are the seed's own, so a retry passes every check.
  const std::string& config_path = rt.config_path();
  const std::filesystem::path config_fs(config_path);
  const std::string config_dir = config_fs.parent_path().string();
  if (auto d = files::create_dirs(config_dir, 0755); !d) return std::unexpected(std::move(d.error()));
  if (files::exists(config_path)) {
    auto current = files::read_file(config_path);
    if (!current) return std::unexpected(std::move(current.error()));
    // Identical contents are no conflict, which is what lets a retry of a partly installed seed
    // pass.
    if (*current != *yaml) {
      auto busy = log_has_entries();
      if (!busy) return std::unexpected(std::move(busy.error()));
      if (*busy) {
        return reject("refusing to overwrite existing qz.yaml at " + rt.as_given().config_path +
                      ": contents differ and the local log already contains entries");
      }
    }
  }

  // The keystore, and the guard on the device key.
  const std::string& keystore = rt.keystore_dir();
  if (auto d = files::create_dirs(keystore, 0700); !d) return std::unexpected(std::move(d.error()));
  const std::string private_path = files::join(keystore, "local.private");
  if (files::exists(private_path)) {
    // Anything there but this very key (something unreadable included)
    // may be replaced only while the log is empty.
    auto current = files::read_file(private_path);
    // A file that cannot be read counts as different and is judged by the log like any other
    // mismatch.
    if (!current || *current != *priv) {
      auto busy = log_has_entries();
      if (!busy) return std::unexpected(std::move(busy.error()));
      if (*busy) {
        return reject("refusing to overwrite existing identity at " +
                      files::join(rt.as_given().keystore_dir, "local.private") +
                      ": a different device key is already installed and the local log contains entries");
      }
    }
  }

  // Each file as a kit bundle's install puts it (files::install_file).
  const auto install = [&](const std::string& target, const Bytes& bytes, FileMode mode) -> Status {
    // Only an Unchanged outcome counts as deduped. Every other outcome counts as written, and only
    // Replaced adds the path to written_paths.
    auto done = files::install_file(target, bytes, mode, stamp);
    if (!done) return std::unexpected(std::move(done.error()));
    if (*done == files::Installed::Unchanged) {
      ++unchanged;
      return {};
    }
    if (*done == files::Installed::Replaced) r.written_paths.push_back(target);
    ++written;
    return {};
  };
  // Keys go in by name order under the secret mode, before the configuration, keeping the ordering
  // described above.
  for (const auto& [name, bytes] : keys) {
    if (auto s = install(files::join(keystore, name), *bytes, FileMode::Secret); !s) {
      return std::unexpected(std::move(s.error()));
    }
  }
  if (auto s = install(config_path, *yaml, FileMode::Normal); !s) return std::unexpected(std::move(s.error()));
  // For a retry of a seed already fully in place, every install is Unchanged and written stays 0.
  // The receipt is then a no_op whose deduped_count is the number of key files plus one for the
  // configuration.
  r.legacy_status = written > 0 ? "enrolment_applied" : "no_op";
  r.legacy_reason = "installed project seed for " + public_did + " into " + rt.as_given().keystore_dir;
  r.accepted_count = written;
  r.deduped_count = unchanged;
  r.noop = written == 0;
  return r;
}

}  // namespace qz_core::runtime_export
