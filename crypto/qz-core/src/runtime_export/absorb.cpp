// Absorb: read, verify, open a sealed body, apply by kind.
#include <set>

#include "files.hpp"
#include "qz_base/codec.hpp"
#include "qz_base/ossl.hpp"
#include "qz_core/recipient_seal.hpp"
#include "qz_core/runtime.hpp"
#include "qz_core/runtime_export.hpp"
#include "qz_ryx/publisher.hpp"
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

// The file name a member installs as: "body/" and a plain name.
std::optional<std::string> installable_name(const std::string& member) {
  if (!member.starts_with("body/")) return std::nullopt;
  std::string rest = member.substr(5);
  if (rest.empty() || rest.find_first_of("/\\") != std::string::npos) return std::nullopt;
  return rest;
}

const std::string kBodyMismatch = "package body does not match the signed manifest: ";

// A reader kit is a few kilobytes; a bundle may not fill the keystore.
constexpr std::size_t kMaxKitBytes = 65536;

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

// A publisher state replaces the installed one only when it descends from
// it: restoring an older keystore must neither lift a revocation nor hand a
// leaf out twice. An installed file that is no state has nothing to keep.
std::optional<std::string> state_rollback(const Runtime& rt, const BodyMembers& body) {
  for (const auto& [member, content] : body) {
    const std::optional<std::string> file = installable_name(member);
    if (!file || !file->ends_with(".ryx.state")) continue;
    auto installed = files::read_file(files::join(rt.keystore_dir(), *file));
    if (!installed || *installed == content) continue;
    auto older = qz_ryx::PublisherState::from_bytes(*installed);
    if (!older) continue;
    auto newer = qz_ryx::PublisherState::from_bytes(content);
    if (newer && newer->descends_from(*older)) continue;
    return "full_keystore may not install " + qz_core::quoted(*file) + ": it does not descend from the installed state";
  }
  return std::nullopt;
}

// Why this runtime refuses a kit_bundle or full_keystore package, if it does.
std::optional<std::string> keystore_refusal(const Runtime& rt, const Manifest& m, const BodyMembers& body,
                                            bool opened_for_me) {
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
  if (!full) {
    for (const auto& [member, content] : body) {
      if (installable_name(member) && content.size() > kMaxKitBytes) {
        return "kit_bundle member " + qz_core::quoted(member) + " is larger than " + std::to_string(kMaxKitBytes) +
               " bytes";
      }
    }
  }
  if (auto why = kits_mismatch(m, body)) return why;
  if (full) {
    const auto seed = body.find("body/local.private");
    if (seed != body.end()) {
      auto key = DeviceKey::from_private_bytes(seed->second);
      if (!key || key->did() != own) return kBodyMismatch + "local.private";
    }
    return state_rollback(rt, body);
  }
  const std::string& dir = rt.keystore_dir();
  for (const auto& [member, content] : body) {
    const std::optional<std::string> file = installable_name(member);
    if (!file) continue;
    const std::optional<std::string> group = kit_group(*file);
    if (!group) return "kit_bundle member " + qz_core::quoted(member) + " is not reader kit material";
    const bool publishes = files::exists(files::join(dir, *group + ".ryx.state")) ||
                           files::exists(files::join(dir, *group + ".hibe.msk"));
    if (!publishes) continue;
    auto current = files::read_file(files::join(dir, *file));
    if (!current || *current != content) {
      return "kit_bundle may not install " + qz_core::quoted(*file) + ": this runtime publishes group " +
             qz_core::quoted(*group);
    }
  }
  return std::nullopt;
}

[[nodiscard]] Result<AbsorbReceipt> install_keystore(const Runtime& rt, const Manifest& m, const BodyMembers& body) {
  const std::string& dir = rt.keystore_dir();
  if (auto d = files::create_dirs(dir, 0700); !d) return std::unexpected(std::move(d.error()));
  const std::string stamp = util::backup_stamp();
  AbsorbReceipt r;
  r.kind = std::string(qzpkg::wire_name(m.kind));
  bool moved = false;
  for (const auto& [member, content] : body) {
    const std::optional<std::string> file = installable_name(member);
    if (!file) continue;
    const std::string target = files::join(dir, *file);
    if (files::exists(target)) {
      auto current = files::read_file(target);
      if (current && *current == content) {
        ++r.deduped_count;
        continue;
      }
      if (auto mv = files::move_aside(target, stamp); !mv) return std::unexpected(std::move(mv.error()));
      r.written_paths.push_back(target);
      moved = true;
    }
    if (auto w = files::write_file(target, content, FileMode::Secret); !w) return std::unexpected(std::move(w.error()));
    ++r.accepted_count;
  }
  if (moved || r.accepted_count > 0) {
    if (auto s = files::sync_dir(dir); !s) return std::unexpected(std::move(s.error()));
  }
  r.legacy_status = r.accepted_count > 0 ? "enrolment_applied" : "no_op";
  return r;
}

}  // namespace

Result<AbsorbReceipt> absorb(const Runtime& rt, const qzpkg::PackageSource& source) {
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
    case ManifestKind::FullKeystore:
      if (auto why = keystore_refusal(rt, m, body, opened_for_me)) return receipts::rejected_receipt(m.kind, *why);
      return install_keystore(rt, m, body);
  }
  return std::unexpected(Error::internal("unknown package kind"));
}

}  // namespace qz_core::runtime_export
