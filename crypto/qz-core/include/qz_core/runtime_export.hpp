#pragma once
// Export and absorb of packages: a runtime packs its local state of one kind
// into a signed ".qzpkg" file, and takes in a package, verifying it,
// opening a body sealed to it and applying it by kind, with a receipt.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qz_base/secret.hpp"
#include "qz_core/admin_cache.hpp"
#include "qz_core/error.hpp"
#include "qz_core/json.hpp"
#include "qz_core/qzpkg/manifest.hpp"
#include "qz_core/qzpkg/zip.hpp"
#include "qz_core/runtime/types.hpp"
#include "qz_core/signing.hpp"

namespace qz_core {
class Runtime;
}

namespace qz_core::runtime_export {

struct ExportOptions {
  std::optional<std::string> to_did;
  std::optional<std::string> scope;
  std::optional<std::vector<std::string>> groups;
  // The kit files a kit_bundle packs (file name to bytes) in place of the
  // keystore's: kits that live in memory only until they are sealed.
  std::optional<std::map<std::string, qz_base::SecretBytes>> kit_files;
  std::vector<std::string> seal_for_recipients;
  std::optional<Bytes> package_body;
  bool confirm_includes_secrets = false;
  std::optional<qz_base::SecretArray<32>> encrypt_body_with;
  std::optional<qzpkg::ManifestKind> kind;
};

struct AbsorbReceipt {
  std::string kind;
  std::uint64_t accepted_count = 0;
  std::uint64_t deduped_count = 0;
  bool noop = false;
  // The sender's admin state, for snapshots.
  std::optional<AdminState> derived_state;
  std::vector<admin_cache::ChainConflict> conflicts;
  std::string legacy_status;
  std::string legacy_reason;
  // Files moved aside or written.
  std::vector<std::string> written_paths;
};

// Packs the kind's local state into a signed package at `out_path` and
// returns `out_path` unchanged. Nothing is written on failure.
[[nodiscard]] Result<std::string> export_package(const Runtime& rt, const std::string& out_path, ExportOptions options);

// export_package for a package handed to another device: a kit bundle
// addressed to another device then records one "qz.enrolment.compiled" per
// group it packs (ascending), once the package is in place, so this
// installation knows the receiver. A failed record is returned; the
// package stays.
[[nodiscard]] Result<std::string> export_and_record(Runtime& rt, const std::string& out_path, ExportOptions options);

// Mints a reader kit for `runtime_did` in each of `groups` and in
// "qz.agents" (each group once, "qz.agents" last), packs exactly those kits
// into a kit_bundle addressed to `runtime_did` at `out_path` and returns
// that path; `label`, when given, is written beside it as "<path>.label".
// All or nothing up to the writing of the states: a group that is not
// declared or not published here, a DID that cannot be sealed to, a
// "qz.recipient.added" line too long for an admin-log snapshot, an
// `out_path` that cannot take the package, or any failure before the
// first state is stored leaves states, logs and `out_path` as they were.
// The kits go from memory into the sealed package only: no other file
// ever holds them.
// A failure after it keeps the leaves stored so far (named in the error)
// and writes no package.
[[nodiscard]] Result<std::string> admin_add_agent_runtime(Runtime& rt, const std::string& runtime_did,
                                            const std::vector<std::string>& groups, const std::string& out_path,
                                            const std::optional<std::string>& label);

// Reads, verifies, opens and applies one package. A package that cannot be
// read, verified, opened or trusted is a "rejected" receipt, not an error;
// errors come only from applying it (a kit bundle from another device is
// recorded as admin events before its files are installed).
[[nodiscard]] Result<AbsorbReceipt> absorb(Runtime& rt, const qzpkg::PackageSource& source);

// For kind admin_log_snapshot, after verification and unsealing: appends
// the envelopes this installation lacks to its admin log.
[[nodiscard]] Result<AbsorbReceipt> absorb_admin_log_snapshot(const Runtime& rt, const qzpkg::Manifest& manifest,
                                                const qzpkg::BodyMembers& body);

// For kind project_seed, after verification and unsealing.
[[nodiscard]] Result<AbsorbReceipt> absorb_project_seed(const Runtime& rt, const qzpkg::Manifest& manifest,
                                          const qzpkg::BodyMembers& body);

// The last component of the configuration's directory, as the path given to
// the runtime names it, when that is a plain UTF-8 name, else "default".
std::string project_name(const Runtime& rt);

namespace receipts {
AbsorbReceipt rejected_receipt(qzpkg::ManifestKind kind, std::string reason);
}  // namespace receipts

namespace util {
// "2026-01-02T03:04:05.006+00:00": UTC, milliseconds.
std::string now_iso_millis();
// "20260102T030405Z": UTC, for backup names.
std::string backup_stamp();
}  // namespace util

// 64 lowercase hexadecimal digits.
std::string hex_lower(std::span<const std::uint8_t, 32> bytes);

namespace seed_builders {
qzpkg::BodyMembers build_identity_seed_body(const DeviceKey& key);

struct ProjectSeedBody {
  qzpkg::BodyMembers body;
  std::vector<std::string> key_files;  // byte order, each once
};
// The runtime's configuration file and keystore files (of `groups` only,
// when given).
[[nodiscard]] Result<ProjectSeedBody> build_project_seed_body(const Runtime& rt,
                                                const std::optional<std::vector<std::string>>& groups);
}  // namespace seed_builders

}  // namespace qz_core::runtime_export
