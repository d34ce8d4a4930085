#pragma once
// The pieces of export and absorb shared between their files.
#include <optional>
#include <string>

#include "qz_core/runtime_export.hpp"

namespace qz_core::runtime_export {

// The admin-log snapshot's body text, clock, count, head and state.
struct SnapshotContent {
  Bytes body;
  qzpkg::Clock clock;
  std::uint64_t event_count = 0;
  std::optional<std::string> head_row_hash;
  std::optional<Json> state;
};
Result<SnapshotContent> admin_snapshot_content(const Runtime& rt);

Result<AbsorbReceipt> absorb_admin_log_snapshot(const Runtime& rt, const qzpkg::Manifest& manifest,
                                                const qzpkg::BodyMembers& body);

}  // namespace qz_core::runtime_export
