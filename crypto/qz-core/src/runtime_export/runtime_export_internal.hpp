#pragma once
// The pieces of export and absorb shared between their files.
#include <optional>
#include <string>
#include <string_view>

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

// The admin-log snapshot's body text, clock, count, head and state.
struct SnapshotContent {
  Bytes body;
  qzpkg::Clock clock;
  std::uint64_t event_count = 0;
  std::optional<std::string> head_row_hash;
  std::optional<Json> state;
};
[[nodiscard]] Result<SnapshotContent> admin_snapshot_content(const Runtime& rt);

}  // namespace qz_core::runtime_export
