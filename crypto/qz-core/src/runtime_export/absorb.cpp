// Absorb: read, verify, open a sealed body, apply by kind.
#include <algorithm>
#include <map>
#include <set>
#include <variant>
#include <vector>

#include "files.hpp"
#include "pending.hpp"
#include "qz_base/codec.hpp"
#include "qz_base/ossl.hpp"
#include "qz_core/body_encryption.hpp"
#include "qz_core/config.hpp"
#include "qz_core/qzpkg/zip.hpp"
#include "qz_core/recipient_seal.hpp"
#include "qz_core/runtime.hpp"
#include "qz_core/runtime/util.hpp"
#include "qz_core/runtime_export.hpp"
#include "qz_ryx/publisher.hpp"
#include "runtime/own_records_file.hpp"
#include "runtime_export_internal.hpp"

namespace qz_core::runtime_export {
namespace {

using qzpkg::BodyMembers;
using qzpkg::Manifest;
using qzpkg::ManifestKind;

AbsorbReceipt stashed(ManifestKind kind, std::string reason, std::uint64_t accepted = 0) {
  AbsorbReceipt r;
  r.kind = std::string(qzpkg::wire_name(kind));
  r.legacy_status = "stashed";
  r.legacy_reason = std::move(reason);
  r.accepted_count = accepted;
  return r;
}

std::string quoted_kind(ManifestKind kind) { return qz_core::quoted(qzpkg::wire_name(kind)); }

// The file name a member installs as: "body/" and a plain name, never the
// keystore's note of pending deliveries nor its kept own records.
std::optional<std::string> installable_name(const std::string& member) {
  if (!member.starts_with("body/")) return std::nullopt;
  std::string rest = member.substr(5);
  if (rest.empty() || rest.find_first_of("/\\") != std::string::npos || rest == pending::kFileName ||
      rest == own_records_file::kFileName || rest == own_records_file::kLockName) {
    return std::nullopt;
  }
  return rest;
}

const std::string kBodyMismatch = "package body does not match the signed manifest: ";

// A reader kit is a few kilobytes; a bundle may not fill the keystore.
constexpr std::size_t kMaxKitBytes = 65536;

// The longest file name a member installs as, so that the names its
// install gives stay within NAME_MAX (255): the temporary file's, "." +
// name + ".tmp." + a process id (at most 7 digits) + "." + 16 hex digits,
// and the backup's, name + ".previous." + a 16-character stamp + "." + a
// count below 1000.
constexpr std::size_t kMaxMemberNameBytes = 225;

// The body is not signed: every kit the signed state lists must be there
// with its digest and size, and no other kit may ride along.
std::optional<std::string> kits_mismatch(const Manifest& m, const BodyMembers& body) {
  std::set<std::string> listed;
  const Json* kits = nullptr;
  if (m.state && m.state->is_object()) {
    const auto it = m.state->find("kits");
    if (it != m.state->end() && it->is_array()) kits = &*it;
  }
  if (kits != nullptr) {
    for (const Json& entry : *kits) {
      const auto name = entry.is_object() ? entry.find("name") : entry.end();
      if (!entry.is_object() || name == entry.end() || !name->is_string()) return kBodyMismatch + "kit entry without a name";
      const std::string& file = name->get_ref<const std::string&>();
      const auto member = body.find("body/" + file);
      const auto sha = entry.find("sha256");
      const auto bytes = entry.find("bytes");
      const bool ok = member != body.end() && sha != entry.end() && sha->is_string() && bytes != entry.end() &&
                      bytes->is_number_unsigned() && bytes->get<std::uint64_t>() == member->second.size() &&
                      sha->get_ref<const std::string&>() == "sha256:" + hex_lower(qz_base::sha256(member->second));
      if (!ok) return kBodyMismatch + "kit " + qz_core::quoted(file);
      listed.insert(file);
    }
  }
  for (const auto& [member, content] : body) {
    const std::optional<std::string> file = installable_name(member);
    if (file && kit_group(*file) && !listed.contains(*file)) return kBodyMismatch + "kit " + qz_core::quoted(*file);
  }
  return std::nullopt;
}

// Whether any file a kit bundle could bring for `group` is in the keystore.
bool group_installed(const std::string& dir, const std::string& group) {
  for (std::string_view suffix : kBundleKitSuffixes) {
    if (files::exists(files::join(dir, group + std::string(suffix)))) return true;
  }
  return false;
}

// Whether the keystore holds exactly `content` under `file`.
bool holds(const std::string& dir, const std::string& file, const Bytes& content) {
  auto current = files::read_file(files::join(dir, file));
  return current && *current == content;
}

// A group's secret key files.
constexpr std::string_view kSecretKitSuffixes[] = {".ryx.mykit", ".hibe.sk"};
bool secret_kit(std::string_view file) {
  return std::ranges::any_of(kSecretKitSuffixes, [&](std::string_view suffix) { return file.ends_with(suffix); });
}

// Whether `group` is read with a ryx kit: the keystore holds its kit or its
// publisher state, or the body brings its kit.
bool ryx_group(const std::string& dir, const BodyMembers& body, const std::string& group) {
  const std::string kit = group + ".ryx.mykit";
  return files::exists(files::join(dir, kit)) || files::exists(files::join(dir, group + ".ryx.state")) ||
         body.contains("body/" + kit);
}

// Whether `sender` may add or replace the files of `group`, which this
// device does not publish: a recorded publisher of it or, with none
// recorded, the device whose pending delivery put every file of the group
// in `dir` there. Holding the group's secret key proves nothing: another
// holder of the same key may send it.
bool owns_group(const Trust& trust, const std::string& dir, const pending::Deliveries& pending,
                const std::string& group, const std::string& sender) {
  if (const auto* recorded = trust.publishers_of(group)) return recorded->contains(sender);
  return pending::grants(dir, pending, group, sender);
}

// A full keystore may move no publisher state of this keystore back.
std::optional<std::string> keystore_rollback(const Runtime& rt, const BodyMembers& body) {
  for (const auto& [member, content] : body) {
    const std::optional<std::string> file = installable_name(member);
    if (!file) continue;
    if (auto why = state_rollback(rt, "full_keystore", *file, content)) return why;
  }
  return std::nullopt;
}

// A publisher an own kit bundle lists for a group, with the "as_of" of its
// package whose kits this device held, as its records had it (none from a
// backup made before bundles carried it, or where no record had one).
struct ListedPublisher {
  std::string did;
  std::optional<std::string> as_of;
};
using ListedPublishers = std::map<std::string, std::vector<ListedPublisher>>;

// The publishers an own kit bundle lists per group (none when it lists
// none); a reason when the list is malformed. The manifest is signed by this
// device, so a bad list is a damaged package, refused whole.
std::variant<ListedPublishers, std::string> listed_publishers(const Manifest& m) {
  ListedPublishers out;
  if (!m.state || !m.state->is_object()) return out;
  const auto it = m.state->find("publishers");
  if (it == m.state->end()) return out;
  const std::string bad = "kit_bundle state \"publishers\" is malformed: ";
  if (!it->is_object()) return bad + "not an object";
  // Beside the list, in a member earlier builds pass over: group -> did -> as_of.
  const auto times = m.state->find("publishers_as_of");
  const bool timed = times != m.state->end();
  const std::string bad_times = "kit_bundle state \"publishers_as_of\" is malformed: ";
  if (timed && !times->is_object()) return bad_times + "not an object";
  for (const auto& [group, dids] : it->items()) {
    if (!bundle_kit_group(group + ".ryx.mykit")) return bad + "group " + qz_core::quoted(group);
    if (!dids.is_array()) return bad + "group " + qz_core::quoted(group) + " holds no list";
    const auto of_group = timed ? times->find(group) : times;
    if (timed && of_group != times->end() && !of_group->is_object()) {
      return bad_times + "group " + qz_core::quoted(group) + " holds no object";
    }
    std::vector<ListedPublisher>& list = out[group];
    for (const Json& did : dids) {
      if (!did.is_string() || !recipient_seal::did_key_to_ed25519_pub(did.get_ref<const std::string&>())) {
        return bad + "group " + qz_core::quoted(group) + " lists no did:key";
      }
      ListedPublisher p{did.get<std::string>(), std::nullopt};
      if (timed && of_group != times->end()) {
        if (const auto t = of_group->find(p.did); t != of_group->end()) {
          if (!t->is_string()) return bad_times + "group " + qz_core::quoted(group) + " holds a time that is no text";
          p.as_of = t->get<std::string>();
        }
      }
      list.push_back(std::move(p));
    }
  }
  return out;
}

// Why this runtime refuses a kit_bundle or full_keystore package, if it does.
// `trust` is given for kit bundles; `digests` are the package's (package_digests).
std::optional<std::string> keystore_refusal(const Runtime& rt, const Manifest& m, const BodyMembers& body,
                                            bool opened_for_me, const Trust* trust,
                                            const std::vector<std::string>& digests,
                                            const pending::Deliveries& pending) {
  const std::string& own = rt.device_key().did();
  const bool full = m.kind == ManifestKind::FullKeystore;
  if (full) {
    if (m.publisher_identity != own) {
      return "full_keystore is published by " + qz_core::quoted(m.publisher_identity) +
             ", but this runtime identity is " + qz_core::quoted(own);
    }
  } else if (m.publisher_identity != own && m.recipient_identity != own && !opened_for_me) {
    return "kit_bundle is addressed to " + (m.recipient_identity ? qz_core::quoted(*m.recipient_identity) : std::string("None")) +
           ", but this runtime identity is " + qz_core::quoted(own);
  }
  for (const auto& [member, content] : body) {
    const std::optional<std::string> file = installable_name(member);
    if (!file) continue;
    if (!full && content.size() > kMaxKitBytes) {
      return "kit_bundle member " + qz_core::quoted(member) + " is larger than " + std::to_string(kMaxKitBytes) +
             " bytes";
    }
    // Refused here, before anything is written, rather than failing part
    // way through the install.
    if (file->size() > kMaxMemberNameBytes) {
      return std::string(qzpkg::wire_name(m.kind)) + " member " + qz_core::quoted(member) +
             " has a name longer than " + std::to_string(kMaxMemberNameBytes) + " bytes";
    }
  }
  if (auto why = kits_mismatch(m, body)) return why;
  if (full) {
    const auto seed = body.find("body/local.private");
    if (seed != body.end()) {
      auto key = DeviceKey::from_private_bytes(seed->second);
      if (!key || key->did() != own) return kBodyMismatch + "local.private";
    }
    return keystore_rollback(rt, body);
  }
  const bool own_bundle = m.publisher_identity == own;
  if (own_bundle) {
    auto listed = listed_publishers(m);
    if (auto* why = std::get_if<std::string>(&listed)) return *why;
  }
  const std::string& dir = rt.keystore_dir();
  // Another device's package taken before may complete an install that
  // stopped half-way, but never put back the keys it brought once they were
  // replaced (a revoked kit, an earlier publisher's keys). This device's own
  // backup is the user's restore, and restores as often as it is needed.
  const bool absorbed_before =
      trust != nullptr &&
      std::ranges::any_of(digests, [&](const std::string& d) { return trust->own.absorbed_packages().contains(d); });
  if (!own_bundle && absorbed_before) {
    for (const auto& [member, content] : body) {
      const std::optional<std::string> file = installable_name(member);
      if (file && files::exists(files::join(dir, *file)) && !holds(dir, *file, content)) {
        return "this kit_bundle was absorbed before; it may not replace " + qz_core::quoted(*file);
      }
    }
  }
  // Nor may a package it never took (a late delivery, or the same one
  // wrapped anew) put back older keys: a publisher's kits replace those it
  // gave before only when the package is newer than every one of its
  // packages for the group recorded here. Its "as_of" is the exporter's
  // fixed format, so text order is time order.
  if (!own_bundle && trust != nullptr) {
    for (const auto& [member, content] : body) {
      const std::optional<std::string> file = installable_name(member);
      const std::optional<std::string> group = file ? bundle_kit_group(*file) : std::nullopt;
      if (!group || !files::exists(files::join(dir, *file)) || holds(dir, *file, content)) continue;
      const std::string* latest = trust->own.latest_as_of(*group, m.publisher_identity);
      if (latest != nullptr && !(m.as_of > *latest)) {
        return "this kit_bundle is not newer than one absorbed before; it may not replace " + qz_core::quoted(*file);
      }
    }
  }
  for (const auto& [member, content] : body) {
    const std::optional<std::string> file = installable_name(member);
    if (!file) continue;
    const std::optional<std::string> group = bundle_kit_group(*file);
    if (!group) return "kit_bundle member " + qz_core::quoted(member) + " is not reader kit material";
    if (own_bundle) {
      // This device's own backup restores its kits, whoever publishes the
      // group. Of a group it publishes with HIBE, the public parameters and
      // identity path in place stay: they decide whom it encrypts to.
      const bool public_part = file->ends_with(".hibe.mpk") || file->ends_with(".hibe.idpath");
      if (public_part && files::exists(files::join(dir, *group + ".hibe.msk")) &&
          files::exists(files::join(dir, *file)) && !holds(dir, *file, content)) {
        return "kit_bundle may not install " + qz_core::quoted(*file) + ": this runtime publishes group " +
               qz_core::quoted(*group);
      }
      continue;
    }
    const bool publishes = files::exists(files::join(dir, *group + ".ryx.state")) ||
                           files::exists(files::join(dir, *group + ".hibe.msk"));
    if (publishes) {
      if (!holds(dir, *file, content)) {
        return "kit_bundle may not install " + qz_core::quoted(*file) + ": this runtime publishes group " +
               qz_core::quoted(*group);
      }
      continue;
    }
    // A group's keys, once here, change only at the hand of the device that
    // gave them: whoever else sends a file for the group would decide what
    // this installation reads, or for whom it writes. A group put in place
    // by hand has no such device.
    if (!group_installed(dir, *group) || holds(dir, *file, content)) continue;
    if (!owns_group(*trust, dir, pending, *group, m.publisher_identity)) {
      return "kit_bundle may not replace " + qz_core::quoted(*file) + ": it belongs to another publisher of group " +
             qz_core::quoted(*group);
    }
  }
  // Whoever sends them, HIBE files would turn a group read with a ryx kit
  // into one sealed to a HIBE authority.
  for (const auto& [member, content] : body) {
    const std::optional<std::string> file = installable_name(member);
    if (!file) continue;
    const std::string group = *bundle_kit_group(*file);
    if (file->starts_with(group + ".hibe.") && ryx_group(dir, body, group)) {
      return "kit_bundle may not install " + qz_core::quoted(*file) + ": group " + qz_core::quoted(group) +
             " is read with a ryx kit";
    }
  }
  return std::nullopt;
}

// The digests a kit bundle is known by: of its bytes as read, and of the
// bytes the package writer makes of its signed manifest and the members
// absorb takes from it (the sealed blob, or the kits). The same signed
// package wrapped anew (a zip comment, other member times or order, a
// member absorb passes over) is still the package absorbed before.
std::vector<std::string> package_digests(const qzpkg::Package& pkg, bool sealed) {
  std::vector<std::string> out{"sha256:" + hex_lower(pkg.sha256)};
  BodyMembers taken;
  for (const auto& [member, content] : pkg.body) {
    if (sealed ? member == body_encryption::kEncryptedMember : installable_name(member).has_value()) {
      taken.emplace(member, content);
    }
  }
  if (auto bytes = qzpkg::zip_write::qzpkg_bytes(pkg.manifest, taken)) {
    out.push_back("sha256:" + hex_lower(qz_base::sha256(*bytes)));
  }
  return out;
}

// One "qz.enrolment.absorbed": this installation took keys of `group` from
// `publisher`, by the package of `digest` exported at `as_of` (when known).
// "as_of" is no field of the catalog: folds pass it over.
[[nodiscard]] Status record_enrolment(Runtime& rt, const std::string& group, const std::string& publisher,
                                      const std::string& digest, const std::optional<std::string>& as_of) {
  Json fields = Json::object();
  fields["group"] = group;
  fields["publisher_identity"] = publisher;
  fields["package_sha256"] = digest;
  fields["absorbed_at"] = qz_core::util::current_timestamp_rfc3339();
  if (as_of) fields["as_of"] = *as_of;
  return rt.emit("info", "qz.enrolment.absorbed", std::move(fields));
}

// The groups whose taking of another device's kit bundle is to be recorded,
// in ascending order, as the keystore stands before the install: each group
// with a file to install. A group whose files are all here already gets the
// record only when the sender owns the group (owns_group: a retry of an
// install that stopped before its record, or a re-issue of the same kits)
// and the package is newer than any of its packages for the group recorded
// here.
std::vector<std::string> enrolment_groups(const Runtime& rt, const Manifest& m, const BodyMembers& body,
                                          const Trust& trust, const pending::Deliveries& pending) {
  const std::string& dir = rt.keystore_dir();
  std::map<std::string, bool> installs;
  for (const auto& [member, content] : body) {
    const std::optional<std::string> file = installable_name(member);
    if (!file) continue;
    installs[*bundle_kit_group(*file)] |= !holds(dir, *file, content);
  }
  std::vector<std::string> groups;
  for (const auto& [group, any] : installs) {
    const std::string* latest = trust.own.latest_as_of(group, m.publisher_identity);
    if (any ||
        (owns_group(trust, dir, pending, group, m.publisher_identity) && (latest == nullptr || m.as_of > *latest))) {
      groups.push_back(group);
    }
  }
  return groups;
}

// Records, once every file is in place, that this installation took keys of
// `groups` from another device: one "qz.enrolment.absorbed" each. The first
// failure ends the call; a retry of the package writes the rest.
[[nodiscard]] Status record_enrolments(Runtime& rt, const qzpkg::Package& pkg, const std::vector<std::string>& groups) {
  const std::string digest = "sha256:" + hex_lower(pkg.sha256);
  for (const std::string& group : groups) {
    if (auto r = record_enrolment(rt, group, pkg.manifest.publisher_identity, digest, pkg.manifest.as_of); !r) return r;
  }
  return {};
}

// An own kit bundle brings back whom this device had enrolled from: before
// anything is installed, each publisher it lists for a group with none
// recorded gets its "qz.enrolment.absorbed", so that an installation
// restored from its backup takes that publisher's snapshots and kits again.
// A group with a recorded publisher keeps what its own log says. Each
// record carries the publisher's own "as_of" the bundle lists, never the
// bundle's: this device's clock bounds no other device's packages.
[[nodiscard]] Status record_listed_publishers(Runtime& rt, const qzpkg::Package& pkg, const Trust& trust) {
  const auto listed = listed_publishers(pkg.manifest);
  const std::string digest = "sha256:" + hex_lower(pkg.sha256);
  for (const auto& [group, publishers] : std::get<ListedPublishers>(listed)) {
    const auto* recorded = trust.publishers_of(group);
    if (recorded != nullptr && !recorded->empty()) continue;
    std::set<std::string> done;
    for (const ListedPublisher& p : publishers) {
      if (!done.insert(p.did).second) continue;
      if (auto r = record_enrolment(rt, group, p.did, digest, p.as_of); !r) return r;
    }
  }
  return {};
}

[[nodiscard]] Result<AbsorbReceipt> install_keystore(const Runtime& rt, const Manifest& m, const BodyMembers& body) {
  const std::string& dir = rt.keystore_dir();
  if (auto d = files::create_dirs(dir, 0700); !d) return std::unexpected(std::move(d.error()));
  const std::string stamp = util::backup_stamp();
  AbsorbReceipt r;
  r.kind = std::string(qzpkg::wire_name(m.kind));
  // A kit bundle installs each group's secret keys before its public files:
  // an install that stops half-way never leaves a group's public parameters
  // to encrypt to without the key that reads what is sealed to them.
  const bool secrets_first = m.kind == ManifestKind::KitBundle;
  std::vector<std::pair<std::string, const Bytes*>> order;
  for (int pass = secrets_first ? 0 : 1; pass < 2; ++pass) {
    for (const auto& [member, content] : body) {
      std::optional<std::string> file = installable_name(member);
      if (file && (!secrets_first || secret_kit(*file) == (pass == 0))) order.emplace_back(std::move(*file), &content);
    }
  }
  // A file replaced keeps its name until the new one takes it: a kill in
  // between never leaves a key file missing (a keystore without its
  // `index_master.key`, or a declared group without its kit, would not
  // start again to retry). Each file is synced into the folder as it lands.
  for (const auto& [file, content] : order) {
    const std::string target = files::join(dir, file);
    auto done = files::install_file(target, *content, FileMode::Secret, stamp);
    if (!done) return std::unexpected(std::move(done.error()));
    if (*done == files::Installed::Unchanged) {
      ++r.deduped_count;
      continue;
    }
    if (*done == files::Installed::Replaced) r.written_paths.push_back(target);
    ++r.accepted_count;
  }
  r.legacy_status = r.accepted_count > 0 ? "enrolment_applied" : "no_op";
  return r;
}

}  // namespace

// A publisher state replaces the installed one only when it descends from
// it: restoring an older keystore must neither lift a revocation nor hand a
// leaf out twice. An installed file that is no state has nothing to keep.
std::optional<std::string> state_rollback(const Runtime& rt, std::string_view kind, const std::string& file,
                                          const Bytes& content) {
  if (!file.ends_with(".ryx.state")) return std::nullopt;
  auto installed = files::read_file(files::join(rt.keystore_dir(), file));
  if (!installed || *installed == content) return std::nullopt;
  auto older = qz_ryx::PublisherState::from_bytes(*installed);
  if (!older) return std::nullopt;
  auto newer = qz_ryx::PublisherState::from_bytes(content);
  if (newer && newer->descends_from(*older)) return std::nullopt;
  return std::string(kind) + " may not install " + qz_core::quoted(file) + ": it does not descend from the installed state";
}

Result<AbsorbReceipt> absorb(Runtime& rt, const qzpkg::PackageSource& source) {
  auto pkg = qzpkg::zip_read::read_qzpkg(source);
  if (!pkg) {
    AbsorbReceipt r;
    r.kind = "unknown";
    r.legacy_status = "rejected";
    r.legacy_reason = "absorb: not a valid `.qzpkg` zip: " + pkg.error().message();
    return r;
  }
  const Manifest& m = pkg->manifest;
  if (auto v = qzpkg::sign::verify_manifest(m); !v) {
    return receipts::rejected_receipt(m.kind, "manifest signature does not verify against publisher_identity " +
                                                  qz_core::quoted(m.publisher_identity) + ": " + v.error().message());
  }
  auto opened = recipient_seal::maybe_unseal_recipient_body(m, pkg->body, rt.device_key().did(), rt.device_key().seed(),
                                                            pkg->uncompressed_bytes);
  if (!opened) {
    return receipts::rejected_receipt(m.kind, "recipient-sealed body unwrap failed: " + opened.error().message());
  }
  const bool opened_for_me = opened->has_value();
  const BodyMembers& body = opened_for_me ? **opened : pkg->body;

  // Kit bundles and admin-log snapshots change what this installation
  // reads and what it believes: they are taken only from devices its admin
  // state knows (a first kit bundle excepted), and checked before anything
  // else of the body. The replay runs once per absorb.
  std::optional<Trust> trust;
  const bool from_other = m.publisher_identity != rt.device_key().did();
  if (m.kind == ManifestKind::KitBundle || (m.kind == ManifestKind::AdminLogSnapshot && from_other)) {
    auto t = trust_of(rt);
    if (!t) return std::unexpected(std::move(t.error()));
    trust = std::move(*t);
    const bool first_contact = m.kind == ManifestKind::KitBundle && trust->first_contact();
    if (from_other && !first_contact && !trust->known.contains(m.publisher_identity)) {
      return receipts::rejected_receipt(
          m.kind, "publisher " + qz_core::quoted(m.publisher_identity) + " is not a known device of this ceremony");
    }
  }

  switch (m.kind) {
    case ManifestKind::AdminLogSnapshot:
      return absorb_admin_log_snapshot(rt, m, body);
    case ManifestKind::Offer:
    case ManifestKind::Enrolment:
      return stashed(m.kind,
                     "C++ runtime does not yet apply " + std::string(qzpkg::wire_name(m.kind)) +
                         " packages locally; decode body/package.json to act on it.",
                     1);
    case ManifestKind::RecipientInvite:
      return receipts::rejected_receipt(m.kind,
                                        "absorb: kind " + quoted_kind(m.kind) + " is reserved but not implemented in C++");
    case ManifestKind::ContactUpdate:
      return stashed(m.kind, "absorb: kind " + quoted_kind(m.kind) +
                                 " round-trips through read_manifest but C++ runtime has no handler yet (package kind "
                                 "catalog). Decode body/package.json on the Python side to act on it.");
    case ManifestKind::IdentitySeed:
      return stashed(m.kind, "absorb: kind " + quoted_kind(m.kind) +
                                 " round-trips through read_manifest but C++ runtime has no bootstrap handler yet.");
    case ManifestKind::GroupKeys:
      return stashed(m.kind, "absorb: kind " + quoted_kind(m.kind) +
                                 " round-trips through read_manifest but the C++ runtime has no group-key install handler "
                                 "yet. On the wire group_keys rides `full_keystore` with scope=\"group_keys\" and is "
                                 "applied by the Python absorb paths.");
    case ManifestKind::ProjectSeed:
      return absorb_project_seed(rt, m, body);
    case ManifestKind::KitBundle:
    case ManifestKind::FullKeystore: {
      const bool delivery = m.kind == ManifestKind::KitBundle && from_other;
      const pending::Deliveries pending = delivery ? pending::read(rt.keystore_dir()) : pending::Deliveries{};
      if (auto why = keystore_refusal(rt, m, body, opened_for_me, trust ? &*trust : nullptr,
                                      delivery ? package_digests(*pkg, opened_for_me) : std::vector<std::string>{},
                                      pending)) {
        return receipts::rejected_receipt(m.kind, *why);
      }
      if (delivery) {
        // The record commits the package: it is written only when every
        // file is in place, so that a kill or a full disk before it leaves
        // a package that a retry completes. Until then the pending note
        // keeps the groups for this sender alone.
        const std::vector<std::string> groups = enrolment_groups(rt, m, body, *trust, pending);
        const std::string& dir = rt.keystore_dir();
        const std::string& sender = m.publisher_identity;
        pending::Delivered delivered;
        for (const auto& [member, content] : body) {
          const std::optional<std::string> file = installable_name(member);
          if (!file) continue;
          const std::string group = *bundle_kit_group(*file);
          if (std::ranges::binary_search(groups, group)) delivered[group][*file] = pending::digest(content);
        }
        // A group it put nothing of in place keeps no claim (a note whose
        // rename landed before its folder sync failed included). Should
        // that fail too, what is left grants nothing: the first error stands.
        if (auto r = pending::begin(dir, sender, delivered); !r) {
          (void)pending::abandon(dir, sender, groups);
          return std::unexpected(std::move(r.error()));
        }
        auto installed = install_keystore(rt, m, body);
        if (!installed) {
          (void)pending::abandon(dir, sender, groups);
          return installed;
        }
        if (auto r = record_enrolments(rt, *pkg, groups); !r) return std::unexpected(std::move(r.error()));
        // Every group the package carries, so that a retry after a failed
        // removal (nothing left to record) still clears its entries.
        std::vector<std::string> carried;
        for (const auto& [member, content] : body) {
          if (auto file = installable_name(member)) carried.push_back(*bundle_kit_group(*file));
        }
        if (auto r = pending::finish(dir, sender, carried); !r) return std::unexpected(std::move(r.error()));
        return installed;
      }
      if (m.kind == ManifestKind::KitBundle) {
        if (auto r = record_listed_publishers(rt, *pkg, *trust); !r) return std::unexpected(std::move(r.error()));
      }
      return install_keystore(rt, m, body);
    }
  }
  return std::unexpected(Error::internal("unknown package kind"));
}

}  // namespace qz_core::runtime_export
