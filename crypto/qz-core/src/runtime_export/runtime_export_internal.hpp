#pragma once
// The pieces of export and absorb shared between their files.
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qz_core/config.hpp"
#include "qz_core/runtime/admin.hpp"
#include "qz_core/runtime_export.hpp"

namespace qz_core::runtime_export {

// Reader kit files: the group name, then one of these.
inline constexpr std::string_view kReaderKitSuffixes[] = {".ryx.mykit", ".jwe.mykey", ".hibe.mpk", ".hibe.idpath",
                                                          ".hibe.sk"};
// The group of a reader kit file name, when it is one (a non-empty name
// before the suffix).
inline std::optional<std::string> kit_group(std::string_view name) {
  for (std::string_view suffix : kReaderKitSuffixes) {
    if (name.ends_with(suffix) && name.size() > suffix.size()) return std::string(name.substr(0, name.size() - suffix.size()));
  }
  return std::nullopt;
}

// The files a kit bundle carries and installs, each "<group><suffix>".
inline constexpr std::string_view kBundleKitSuffixes[] = {".ryx.mykit", ".hibe.sk", ".hibe.mpk", ".hibe.idpath"};

// The group of a file a kit bundle installs, when `name` is exactly one.
// Export packs no other file, so that what it packs absorbs.
inline std::optional<std::string> bundle_kit_group(std::string_view name) {
  for (std::string_view suffix : kBundleKitSuffixes) {
    if (!name.ends_with(suffix)) continue;
    const std::string_view group = name.substr(0, name.size() - suffix.size());
    // A group holding a keystore name part would give its kit the name of
    // another group's backup, retired or revoked kit.
    if (group.empty() || config::unsafe_group_name(group) || config::reserved_group_name(group) ||
        config::keystore_name_part_in(group)) {
      return std::nullopt;
    }
    return std::string(group);
  }
  return std::nullopt;
}

// Why installing `content` as the keystore file `file` would move a
// publisher state back, if it would; `kind` names the package kind.
[[nodiscard]] std::optional<std::string> state_rollback(const Runtime& rt, std::string_view kind,
                                                        const std::string& file, const Bytes& content);

// Who this installation deals with, as this device's own admin lines record
// it: lines absorbed from other devices never make a device known or a
// publisher.
struct Trust {
  admin_replay::OwnRecords own;
  // This device, every recorded publisher, the peer of each of its own
  // compiled enrolments and each recipient it added and did not revoke.
  admin_replay::Names known;

  // Nobody but this device yet: the first kit bundle is taken on trust.
  bool first_contact() const { return known.size() == 1; }
  // The recorded publishers of `group`; none when nothing is recorded.
  const admin_replay::Names* publishers_of(std::string_view group) const {
    const auto& recorded = own.recorded_publishers();
    const auto it = recorded.find(group);
    return it == recorded.end() ? nullptr : &it->second;
  }
};

// This installation's trust, from one admin replay.
[[nodiscard]] Result<Trust> trust_of(const Runtime& rt);

// The admin-log snapshot's body text, clock, count, head and state.
struct SnapshotContent {
  Bytes body;
  qzpkg::Clock clock;
  std::uint64_t event_count = 0;
  std::optional<std::string> head_row_hash;
  std::optional<Json> state;
};
[[nodiscard]] Result<SnapshotContent> admin_snapshot_content(const Runtime& rt);

// The admin lines a snapshot of this installation takes, in the order the
// scan meets them, each with the index of its device.
struct SnapshotLines {
  struct Line {
    std::string_view text;  // into `texts`
    std::size_t device;
    std::string event_type;
    std::uint64_t sequence;
    std::string row_hash;
  };
  std::deque<std::string> texts;  // the logs read
  std::vector<Line> lines;
  std::vector<std::string> devices;  // "device_identity" ("" when none), by index
  qzpkg::Clock clock;                // of all the lines
};
[[nodiscard]] Result<SnapshotLines> admin_snapshot_lines(const Runtime& rt);
// The body, clock, count and head of the lines whose device `keep` marks,
// in their order; no state.
SnapshotContent snapshot_of(const SnapshotLines& lines, const std::vector<bool>& keep);

// Keeps a signed snapshot within what every reader takes: when the package
// would pass a size limit, the admin state is left out of `state` first;
// when it still would, other devices' lines are left out, whole devices at
// a time (the devices this device's own records know before the others,
// the smallest first). Only this device's own lines past a limit fail, with
// the writer's text. `body` is the package body as built, `encrypt_with`
// the body key it was built with.
[[nodiscard]] Status fit_snapshot(const Runtime& rt, qzpkg::Manifest& m, qzpkg::BodyMembers& body,
                                  const std::optional<qz_base::SecretArray<32>>& encrypt_with);

// A signed package, not yet written: what export_package writes.
struct BuiltPackage {
  qzpkg::Manifest manifest;
  qzpkg::BodyMembers body;
};
[[nodiscard]] Result<BuiltPackage> build_package(const Runtime& rt, ExportOptions options);

}  // namespace qz_core::runtime_export
