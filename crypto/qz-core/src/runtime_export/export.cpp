// Export: the kind's body and state, optional body encryption and sealing,
// the signed manifest, the package file.
#include <algorithm>
#include <set>

#include "files.hpp"
#include "qz_base/ossl.hpp"
#include "qz_core/body_encryption.hpp"
#include "qz_core/recipient_seal.hpp"
#include "qz_core/runtime.hpp"
#include "qz_core/runtime/util.hpp"
#include "qz_core/runtime_export.hpp"
#include "runtime_export_internal.hpp"

namespace qz_core::runtime_export {
namespace {

using qzpkg::BodyMembers;
using qzpkg::ManifestKind;

// Everything one package kind contributes: body members keyed by their path in the package,
// optional manifest state, the scope used when the caller names none, and, only for the admin log
// snapshot, its clock, event count and head row hash. The other kinds leave `clock` default,
// `event_count` at 0 and `head_row_hash` empty.
struct KindContent {
  BodyMembers body;
  std::optional<Json> state;
  std::string default_scope;
  qzpkg::Clock clock;
  std::uint64_t event_count = 0;
  std::optional<std::string> head_row_hash;
};

// Suffixes whose file is reader key material (the others are public parts).
constexpr std::string_view kReaderKeySuffixes[] = {".ryx.mykit", ".jwe.mykey", ".hibe.sk"};
// Keystore files taken only by a full-keystore export; the part before the suffix is the group
// that the `groups` filter is checked against.
constexpr std::string_view kKeystoreSuffixes[] = {".ryx.state", ".jwe.sender", ".jwe.recipients",
                                                  ".hibe.msk", ".hibe.idpath.history", ".hibe.grants"};

// Splits off a trailing suffix, for example "team.ryx.state" with ".ryx.state" gives "team". A
// name that is the suffix alone gives nothing, so an empty group is never produced.
std::optional<std::string> group_before(std::string_view name, std::string_view suffix) {
  if (!name.ends_with(suffix) || name.size() == suffix.size()) return std::nullopt;
  return std::string(name.substr(0, name.size() - suffix.size()));
}

// `full` selects between a full keystore (kits plus keystore secrets) and a readers-only kit
// bundle. Both list the kits they pack in state["kits"] with name, digest and size.
[[nodiscard]] Result<KindContent> select_keystore(const Runtime& rt, const ExportOptions& o, bool full) {
  const std::string dir = rt.keystore_dir();
  // Kits handed in are packed as the keystore's files would be, in the
  // same (sorted) name order, and never touch the disk.
  const bool handed_in = o.kit_files.has_value() && !full;
  // Handed-in kits need no keystore directory, so only the disk path checks for it.
  if (!handed_in && !files::is_directory(dir)) {
    return std::unexpected(Error(
        IoError::custom(IoErrorKind::NotFound, "kit_bundle: keystore directory not found: " + rt.as_given().keystore_dir)));
  }
  // With no `groups` option, `filter` stays empty and `wanted` accepts every group.
  std::optional<std::set<std::string>> filter;
  if (o.groups) filter.emplace(o.groups->begin(), o.groups->end());
  const auto wanted = [&](const std::string& group) { return !filter || filter->contains(group); };

  // Starts as a success holding an empty list, so the handed-in path fills it in place. The disk
  // path replaces it with the listing's result, which may be an error.
  Result<std::vector<std::string>> names = std::vector<std::string>{};
  if (handed_in) {
    for (const auto& [name, bytes] : *o.kit_files) names->push_back(name);
  } else {
    names = files::regular_files_sorted(dir);
  }
  if (!names) return std::unexpected(std::move(names.error()));
  KindContent out;
  Json kits = Json::array();
  bool found_key_material = false;
  // Names are visited in sorted order, so the body members and the kits array come out in the same
  // order for the same files.
  for (const std::string& name : *names) {
    std::optional<std::string> kit_of;
    std::string_view kit_suffix;
    // The first suffix that matches decides the kit's group and suffix. Files without a kit suffix
    // are considered only in full mode.
    for (std::string_view suffix : kReaderKitSuffixes) {
      if ((kit_of = group_before(name, suffix))) {
        kit_suffix = suffix;
        break;
      }
    }
    bool take = false;
    if (kit_of) {
      // A kit bundle carries only what absorb installs: no ".jwe.mykey",
      // no group name that aliases another keystore file.
      if (!full && !bundle_kit_group(name)) continue;
      if (!wanted(*kit_of)) continue;
      take = true;
    } else if (full) {
      // These three fixed names belong to no group, so the `groups` filter never excludes them.
      if (name == "local.public" || name == "local.private" || name == "index_master.key") {
        take = true;
      } else {
        std::optional<std::string> group;
        for (std::string_view suffix : kKeystoreSuffixes) {
          if ((group = group_before(name, suffix))) break;
        }
        if (!group) {
          // Backups such as "team.hibe.sk.previous.x" belong to group "team". `at > 0` rejects a
          // name that starts with the marker, which would give an empty group.
          const std::size_t at = name.find(".hibe.sk.previous.");
          if (at != std::string::npos && at > 0) group = name.substr(0, at);
        }
        take = group && wanted(*group);
      }
    }
    if (!take) continue;
    auto bytes = [&]() -> Result<Bytes> {
      if (!handed_in) return files::read_file(files::join(dir, name));
      // Every name here came from `kit_files`' own keys, so this lookup finds its entry.
      const auto kit = o.kit_files->at(name).span();
      return Bytes(kit.begin(), kit.end());
    }();
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    if (kit_of) {
      Json entry = Json::object();
      entry["name"] = name;
      entry["sha256"] = "sha256:" + hex_lower(qz_base::sha256(*bytes));
      entry["bytes"] = static_cast<std::uint64_t>(bytes->size());
      kits.push_back(std::move(entry));
      // Only a kit whose suffix is one of `kReaderKeySuffixes` counts as key material. Kits with
      // other suffixes are packed but do not satisfy the check below.
      for (std::string_view suffix : kReaderKeySuffixes) found_key_material |= suffix == kit_suffix;
    }
    out.body["body/" + name] = std::move(*bytes);
  }
  // A selection without any reader key (for example a `groups` filter that matches nothing) fails
  // the whole export rather than producing a package without keys.
  if (!found_key_material) {
    return std::unexpected(Error::invalid_config(
        "kit_bundle: no reader kit material (*.ryx.mykit, *.jwe.mykey, *.hibe.mpk/*.hibe.idpath/*.hibe.sk) in " +
        rt.as_given().keystore_dir));
  }
  // An empty member whose name marks a full-keystore package.
  if (full) out.body["body/WARNING_CONTAINS_PRIVATE_KEYS"] = {};
  Json state = Json::object();
  state["kits"] = std::move(kits);
  state["kind"] = full ? "full-keystore" : "readers-only";
  out.state = std::move(state);
  out.default_scope = full ? "full" : "kit_bundle";
  return out;
}

// Each kind builds its body and state separately; `build_package` then adds the common manifest
// fields. Kinds the engine cannot build yet return `NotImplemented`, not an empty package.
[[nodiscard]] Result<KindContent> kind_content(const Runtime& rt, ManifestKind kind, const ExportOptions& o) {
  KindContent c;
  switch (kind) {
    case ManifestKind::AdminLogSnapshot:
    {
      auto snap = admin_snapshot_content(rt);
      if (!snap) return std::unexpected(std::move(snap.error()));
      c.body["body/admin.ndjson"] = std::move(snap->body);
      c.state = std::move(snap->state);
      c.default_scope = "admin";
      c.clock = std::move(snap->clock);
      c.event_count = snap->event_count;
      c.head_row_hash = std::move(snap->head_row_hash);
      return c;
    }
    case ManifestKind::Offer:
    case ManifestKind::Enrolment:
      if (!o.package_body) {
        return std::unexpected(Error::invalid_config("export(kind=Offer|Enrolment) requires opts.package_body=<bytes>"));
      }
      // The caller's bytes are packed unchanged as the only body member.
      c.body["body/package.json"] = *o.package_body;
      c.default_scope = "admin";
      return c;
    case ManifestKind::RecipientInvite:
      return std::unexpected(Error(Error::NotImplemented{"export(kind=RecipientInvite) is not yet available in the engine"}));
    case ManifestKind::ContactUpdate:
      return std::unexpected(Error(Error::NotImplemented{"export(kind=ContactUpdate) is not yet available in the engine"}));
    case ManifestKind::GroupKeys:
      return std::unexpected(Error(Error::NotImplemented{
          "export(kind=GroupKeys) is not yet available in the engine; export kind=full_keystore with "
          "scope=\"group_keys\" instead"}));
    case ManifestKind::KitBundle:
      return select_keystore(rt, o, false);
    case ManifestKind::FullKeystore:
      return select_keystore(rt, o, true);
    case ManifestKind::IdentitySeed: {
      // The body comes from the device key. State records only the schema, a null nickname and the
      // time it was minted.
      c.body = seed_builders::build_identity_seed_body(rt.device_key());
      Json identity = Json::object();
      identity["schema"] = "qz-identity-seed-v1";
      identity["nickname"] = nullptr;
      identity["minted_at"] = util::now_iso_millis();
      c.state = Json::object({{"identity", std::move(identity)}});
      c.default_scope = "identity";
      return c;
    }
    case ManifestKind::ProjectSeed: {
      // `o.groups` is handed to the seed builder, which may fail. The key files it reports are
      // listed under project.keys.
      auto seed = seed_builders::build_project_seed_body(rt, o.groups);
      if (!seed) return std::unexpected(std::move(seed.error()));
      Json project = Json::object();
      project["ceremony_id"] = rt.config().ceremony.id;
      project["project_name"] = project_name(rt);
      project["keys"] = Json(seed->key_files);
      Json state = Json::object();
      state["project"] = std::move(project);
      state["kind"] = "project-seed";
      c.body = std::move(seed->body);
      c.state = std::move(state);
      c.default_scope = "project";
      return c;
    }
  }
  // Reached only for a value outside the enumerators handled above.
  return std::unexpected(Error::internal("unknown package kind"));
}

// The groups whose kits a kit bundle's state lists, ascending.
std::set<std::string> packed_groups(const Json& state) {
  std::set<std::string> groups;
  // Kit names that `bundle_kit_group` does not accept add no group. The set removes duplicates, so
  // a group with several kit files appears once.
  for (const Json& kit : state.at("kits")) {
    if (auto group = bundle_kit_group(kit.at("name").get_ref<const std::string&>())) groups.insert(std::move(*group));
  }
  return groups;
}

// An own kit bundle is this device's backup: it also carries, per group of
// its kits, the publishers this device recorded, so that an installation
// restored from it takes their snapshots and kits again, and beside them
// the latest "as_of" recorded of each publisher's packages for the group,
// which bounds that publisher's later packages there as it did here. The
// times go in a member of their own, which earlier builds pass over.
[[nodiscard]] Status add_recorded_publishers(const Runtime& rt, Json& state) {
  // Groups with no recorded publishers are left out of both maps. Both members are still written,
  // as empty objects when nothing was recorded.
  auto trust = trust_of(rt);
  if (!trust) return std::unexpected(std::move(trust.error()));
  Json publishers = Json::object();
  Json times = Json::object();
  for (const std::string& group : packed_groups(state)) {
    const auto* recorded = trust->publishers_of(group);
    if (recorded == nullptr || recorded->empty()) continue;
    publishers[group] = Json(std::vector<std::string>(recorded->begin(), recorded->end()));
    for (const std::string& did : *recorded) {
      // A time is written only when one was recorded for that publisher and group, so `times` may
      // list fewer publishers than `publishers` does.
      if (const std::string* as_of = trust->own.latest_as_of(group, did)) times[group][did] = *as_of;
    }
  }
  state["publishers"] = std::move(publishers);
  state["publishers_as_of"] = std::move(times);
  return {};
}

}  // namespace

Result<BuiltPackage> build_package(const Runtime& rt, ExportOptions o) {
  // All option checks come before `kind_content`, so a refused export reads no keystore file.
  if (!o.kind) return std::unexpected(Error::invalid_config("export: ExportOptions.kind is required"));
  const ManifestKind kind = *o.kind;
  if ((kind == ManifestKind::FullKeystore || kind == ManifestKind::ProjectSeed) && !o.confirm_includes_secrets) {
    return std::unexpected(Error::invalid_config(
        "export(kind=FullKeystore|ProjectSeed) writes the publisher's raw private keys into the zip. Pass "
        "confirm_includes_secrets=true to acknowledge."));
  }
  // The identity seed carries the device's private seed just the same.
  if (kind == ManifestKind::IdentitySeed && !o.confirm_includes_secrets) {
    return std::unexpected(Error::invalid_config(
        "export(kind=IdentitySeed) writes the device's raw private seed into the zip. Pass "
        "confirm_includes_secrets=true to acknowledge."));
  }
  std::vector<std::string> recipients;
  // Recipient DIDs are normalised before any check that depends on whether the list is empty.
  if (!o.seal_for_recipients.empty()) {
    auto list = recipient_seal::normalize_recipient_dids(o.seal_for_recipients);
    if (!list) return std::unexpected(std::move(list.error()));
    recipients = std::move(*list);
  }
  if (o.encrypt_body_with && !recipients.empty()) {
    return std::unexpected(Error::invalid_config("export: encrypt_body_with and seal_for_recipients are mutually exclusive"));
  }
  if (!recipients.empty() && kind != ManifestKind::KitBundle) {
    return std::unexpected(Error::invalid_config("export(seal_for_recipients) is currently scoped to kind=kit_bundle"));
  }

  auto content = kind_content(rt, kind, o);
  if (!content) return std::unexpected(std::move(content.error()));
  const std::string& own = rt.device_key().did();
  // A self export either names no target or names this device, and has no recipient other than
  // this device. For example, no `to_did` with recipients {own} is for self; recipients {own,
  // other} is not. An empty recipient list passes the `all_of` check.
  const bool for_self = (!o.to_did || *o.to_did == own) &&
                        std::all_of(recipients.begin(), recipients.end(), [&](const std::string& r) { return r == own; });
  if (kind == ManifestKind::KitBundle && for_self) {
    // `select_keystore` always sets state, so dereferencing it here is sound for a kit bundle.
    if (auto r = add_recorded_publishers(rt, *content->state); !r) return std::unexpected(std::move(r.error()));
  }

  qzpkg::Manifest m;
  m.kind = kind;
  m.version = 1;
  m.publisher_identity = rt.device_key().did();
  m.ceremony_id = rt.config().ceremony.id;
  m.as_of = util::now_iso_millis();
  m.scope = o.scope.value_or(content->default_scope);
  m.clock = std::move(content->clock);
  m.event_count = content->event_count;
  m.head_row_hash = std::move(content->head_row_hash);
  // Seeds are always addressed to this device, whatever `to_did` says.
  if (kind == ManifestKind::IdentitySeed || kind == ManifestKind::ProjectSeed) {
    m.recipient_identity = rt.device_key().did();
  } else {
    m.recipient_identity = o.to_did;
  }
  m.state = std::move(content->state);
  BodyMembers body = std::move(content->body);
  // Encryption runs before signing, so any change it makes to `m` or to `body` happens before the
  // signature is computed.
  if (auto r = body_encryption::encrypt_export_body(m, body, o.encrypt_body_with, recipients); !r) {
    return std::unexpected(std::move(r.error()));
  }
  if (auto r = qzpkg::sign::sign_manifest(m, rt.device_key()); !r) return std::unexpected(std::move(r.error()));
  if (kind == ManifestKind::AdminLogSnapshot) {
    // Only the admin snapshot receives its signed manifest and final body for `fit_snapshot`.
    if (auto r = fit_snapshot(rt, m, body, o.encrypt_body_with); !r) return std::unexpected(std::move(r.error()));
  }
  return BuiltPackage{std::move(m), std::move(body)};
}

Result<std::string> export_package(const Runtime& rt, const std::string& out_path, ExportOptions o) {
  // Builds the package and writes it to `out_path`. On success the path is returned; otherwise
  // nothing is recorded.
  auto built = build_package(rt, std::move(o));
  if (!built) return std::unexpected(std::move(built.error()));
  if (auto r = qzpkg::zip_write::write_qzpkg(out_path, built->manifest, built->body); !r) {
    return std::unexpected(std::move(r.error()));
  }
  return out_path;
}

Result<std::string> export_and_record(Runtime& rt, const std::string& out_path, ExportOptions o) {
  // A kit bundle for another DID is recorded, while any other export, or one addressed to this
  // device, is only written. Seal recipients do not affect this choice.
  const bool to_peer = o.kind == ManifestKind::KitBundle && o.to_did && *o.to_did != rt.device_key().did();
  if (!to_peer) return export_package(rt, out_path, std::move(o));
  // `peer` is copied before `o` is moved into `build_package`.
  const std::string peer = *o.to_did;
  auto built = build_package(rt, std::move(o));
  if (!built) return std::unexpected(std::move(built.error()));
  // The zip is serialised once, so the bytes written and the bytes digested are the same.
  auto bytes = qzpkg::zip_write::qzpkg_bytes(built->manifest, built->body);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  if (auto r = qzpkg::zip_write::write_qzpkg_bytes(out_path, built->manifest.kind, *bytes); !r) {
    return std::unexpected(std::move(r.error()));
  }
  // The digest of the bytes written, which the receiver computes too.
  const std::string digest = "sha256:" + hex_lower(qz_base::sha256(*bytes));
  // One "qz.enrolment.compiled" event is emitted per packed group. An emit failure returns an
  // error after the file has already been written.
  for (const std::string& group : packed_groups(*built->manifest.state)) {
    Json fields = Json::object();
    fields["group"] = group;
    fields["peer_identity"] = peer;
    fields["package_sha256"] = digest;
    fields["compiled_at"] = qz_core::util::current_timestamp_rfc3339();
    if (auto r = rt.emit("info", "qz.enrolment.compiled", std::move(fields)); !r) {
      return std::unexpected(std::move(r.error()));
    }
  }
  return out_path;
}

}  // namespace qz_core::runtime_export
