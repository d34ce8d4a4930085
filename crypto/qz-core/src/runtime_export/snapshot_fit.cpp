// Fitting an admin-log snapshot within the reader's size limits: the
// admin state goes first, then other devices' lines, whole devices at a
// time.
#include <algorithm>
#include <numeric>
#include <tuple>

#include "qz_core/body_encryption.hpp"
#include "qz_core/canonical.hpp"
#include "qz_core/qzpkg/zip.hpp"
#include "qz_core/runtime.hpp"
#include "runtime_export_internal.hpp"

namespace qz_core::runtime_export {
namespace {

constexpr const char* kAdminMember = "body/admin.ndjson";

// What the reader's size limits say of a signed manifest and its body.
[[nodiscard]] Status reader_limits(const qzpkg::Manifest& m, const qzpkg::BodyMembers& body) {
  auto text = qzpkg::zip_write::manifest_text(m);
  if (!text) return std::unexpected(std::move(text.error()));
  return qzpkg::zip_write::check_reader_limits(*text, body);
}

std::uint64_t quoted_size(std::string_view text) {
  std::string out;
  canonical::write_json_string(text, out);
  return out.size();
}

// What a device's entry adds to the manifest's indented clock text: the
// ",\n" before it, the entry at depth 2 and its event types at depth 3.
std::uint64_t clock_entry_bytes(std::string_view device, const std::map<std::string, std::uint64_t>& counts) {
  std::uint64_t n = 2 + 4 + quoted_size(device) + 2;
  if (counts.empty()) return n + 2;
  n += 2 + 1 + 4 + 1;  // "{\n", "\n", the closing indent and "}"
  for (const auto& [type, seq] : counts) n += 6 + quoted_size(type) + 2 + std::to_string(seq).size() + 2;
  return n - 2;  // no ",\n" after the last type
}

struct Candidate {
  qzpkg::Manifest manifest;
  qzpkg::BodyMembers body;
  Status fits;
};

// What each device's lines add to the body and to the manifest's text.
struct Shares {
  std::vector<std::uint64_t> body;
  std::vector<std::uint64_t> clock;
};

Shares shares_of(const SnapshotLines& lines) {
  Shares out{std::vector<std::uint64_t>(lines.devices.size(), 0), std::vector<std::uint64_t>(lines.devices.size(), 0)};
  for (const SnapshotLines::Line& line : lines.lines) out.body[line.device] += line.text.size() + 1;
  for (std::size_t d = 0; d < lines.devices.size(); ++d) {
    const auto entry = lines.clock.find(lines.devices[d]);
    if (entry != lines.clock.end()) out.clock[d] = clock_entry_bytes(entry->first, entry->second);
  }
  return out;
}

// Whole devices in the order they are taken: this device, then the devices
// its own records know, then the rest; within each, by what their lines add
// to the package, then by identity.
std::vector<std::size_t> device_order(const SnapshotLines& lines, const Shares& shares, std::string_view own,
                                      const admin_replay::Names& known) {
  const std::size_t n = lines.devices.size();
  std::vector<int> rank(n);
  std::vector<std::uint64_t> cost(n);
  for (std::size_t d = 0; d < n; ++d) {
    const std::string& device = lines.devices[d];
    rank[d] = device == own ? 0 : known.contains(device) ? 1 : 2;
    cost[d] = shares.body[d] + shares.clock[d];
  }
  std::vector<std::size_t> order(n);
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return std::tie(rank[a], cost[a], lines.devices[a]) < std::tie(rank[b], cost[b], lines.devices[b]);
  });
  return order;
}

}  // namespace

Status fit_snapshot(const Runtime& rt, qzpkg::Manifest& m, qzpkg::BodyMembers& body,
                    const std::optional<qz_base::SecretArray<32>>& encrypt_with) {
  if (reader_limits(m, body)) return {};
  // The body still carries every line the state was replayed from; the
  // receiver then has no derived state, as when this device's replay fails.
  // An encrypted body's description stays.
  if (m.state) {
    std::optional<Json> kept;
    if (m.state->is_object()) {
      if (const auto be = m.state->find("body_encryption"); be != m.state->end()) {
        kept = Json::object();
        (*kept)["body_encryption"] = std::move(*be);
      }
    }
    m.state = std::move(kept);
    if (auto r = qzpkg::sign::sign_manifest(m, rt.device_key()); !r) return r;
    if (reader_limits(m, body)) return {};
  }

  // Another device's volume must not silence this one: every absorb would
  // refuse the package, this device's own lines with it. What is taken is a
  // prefix of the device order, so a receiver's checks of the clock, count
  // and head (those of the lines taken) hold unchanged.
  auto lines = admin_snapshot_lines(rt);
  if (!lines) return std::unexpected(std::move(lines.error()));
  auto trust = trust_of(rt);
  if (!trust) return std::unexpected(std::move(trust.error()));
  const std::string& own = rt.device_key().did();
  const Shares shares = shares_of(*lines);
  const std::vector<std::size_t> order = device_order(*lines, shares, own, trust->known);
  const std::size_t first = !order.empty() && lines->devices[order.front()] == own ? 1 : 0;

  qzpkg::Manifest base = m;
  base.state.reset();
  base.clock.clear();
  const auto build = [&](std::size_t taken) -> Result<Candidate> {
    std::vector<bool> keep(lines->devices.size(), false);
    for (std::size_t i = 0; i < taken; ++i) keep[order[i]] = true;
    SnapshotContent c = snapshot_of(*lines, keep);
    Candidate out{base, {}, {}};
    out.manifest.clock = std::move(c.clock);
    out.manifest.event_count = c.event_count;
    out.manifest.head_row_hash = std::move(c.head_row_hash);
    out.body[kAdminMember] = std::move(c.body);
    if (auto r = body_encryption::encrypt_export_body(out.manifest, out.body, encrypt_with, {}); !r) {
      return std::unexpected(std::move(r.error()));
    }
    if (auto r = qzpkg::sign::sign_manifest(out.manifest, rt.device_key()); !r) {
      return std::unexpected(std::move(r.error()));
    }
    out.fits = reader_limits(out.manifest, out.body);
    return out;
  };

  auto best = build(first);
  if (!best) return std::unexpected(std::move(best.error()));
  // This device's own lines alone pass a limit: nothing can be sent.
  if (!best->fits) return std::unexpected(std::move(best->fits.error()));

  // Each device's share is added to the sizes of the package of this
  // device's lines alone, up to the first device that no longer fits; the
  // exact check of that choice follows.
  auto text = qzpkg::zip_write::manifest_text(best->manifest);
  if (!text) return std::unexpected(std::move(text.error()));
  std::uint64_t manifest_bytes = text->size();
  std::uint64_t member_bytes = best->body.begin()->second.size();
  std::size_t taken = first;
  for (; taken < order.size(); ++taken) {
    manifest_bytes += shares.clock[order[taken]];
    member_bytes += shares.body[order[taken]];
    if (manifest_bytes > qzpkg::kMaxManifestBytes || member_bytes > qzpkg::kMaxEntryBytes) break;
  }
  // The shares leave out only bytes a larger package adds on top (a count
  // with more digits, a head where this device has no line), so no more
  // than `taken` devices fit. A choice the exact check refuses is stepped
  // back from by one device, then by halving the range: `lo` devices fit,
  // `hi` do not.
  std::size_t lo = first;
  std::size_t hi = taken + 1;
  std::size_t next = taken;
  for (bool first_try = true; next > lo && next < hi; first_try = false) {
    auto tried = build(next);
    if (!tried) return std::unexpected(std::move(tried.error()));
    if (tried->fits) {
      lo = next;
      best = std::move(tried);
    } else {
      hi = next;
    }
    next = first_try ? hi - 1 : lo + (hi - lo) / 2;
  }
  m = std::move(best->manifest);
  body = std::move(best->body);
  return {};
}

}  // namespace qz_core::runtime_export
