#include "pending.hpp"

#include <unistd.h>

#include <cerrno>
#include <optional>

#include "files.hpp"
#include "qz_base/ossl.hpp"
#include "qz_core/json.hpp"
#include "qz_core/recipient_seal.hpp"
#include "runtime_export_internal.hpp"

namespace qz_core::runtime_export::pending {
namespace {

// Far above any real note (one entry per group a bundle is installing,
// a few digests per file).
constexpr std::uint64_t kMaxNoteBytes = 1 << 20;

std::string note_path(const std::string& dir) { return files::join(dir, std::string(kFileName)); }

bool well_formed_digest(std::string_view d) {
  constexpr std::string_view kPrefix = "sha256:";
  if (d.size() != kPrefix.size() + 64 || !d.starts_with(kPrefix)) return false;
  return d.substr(kPrefix.size()).find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// The claim an entry of the note states for `group`, if it is one: the
// sender's did:key, alone (as earlier builds wrote it) or with the digests
// of the group's files.
std::optional<Claim> claim_of(const std::string& group, const Json& entry) {
  const auto sender_did = [](const Json& v) -> std::optional<std::string> {
    if (!v.is_string() || !recipient_seal::did_key_to_ed25519_pub(v.get_ref<const std::string&>())) return std::nullopt;
    return v.get<std::string>();
  };
  if (entry.is_string()) {
    auto did = sender_did(entry);
    if (!did) return std::nullopt;
    return Claim{std::move(*did), {}};
  }
  if (!entry.is_object()) return std::nullopt;
  const auto sender = entry.find("sender");
  const auto listed = entry.find("files");
  if (sender == entry.end() || listed == entry.end() || !listed->is_object()) return std::nullopt;
  auto did = sender_did(*sender);
  if (!did) return std::nullopt;
  Claim claim{std::move(*did), {}};
  for (const auto& [file, digests] : listed->items()) {
    if (bundle_kit_group(file) != group || !digests.is_array()) return std::nullopt;
    auto& kept = claim.files[file];
    for (const Json& d : digests) {
      if (!d.is_string() || !well_formed_digest(d.get_ref<const std::string&>())) return std::nullopt;
      kept.insert(d.get<std::string>());
    }
  }
  return claim;
}

[[nodiscard]] Status store(const std::string& dir, const Deliveries& d) {
  const std::string path = note_path(dir);
  if (d.empty()) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return std::unexpected(Error(IoError::last_os_error()));
    return files::sync_dir(dir);
  }
  Json note = Json::object();
  for (const auto& [group, claim] : d) {
    // A claim without digests is one an earlier build wrote: it keeps its form.
    if (claim.files.empty()) {
      note[group] = claim.sender;
      continue;
    }
    Json listed = Json::object();
    for (const auto& [file, digests] : claim.files) {
      Json list = Json::array();
      for (const std::string& digest : digests) list.push_back(digest);
      listed[file] = std::move(list);
    }
    note[group] = Json{{"sender", claim.sender}, {"files", std::move(listed)}};
  }
  const std::string text = note.dump();
  return files::write_file(path, ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()),
                           FileMode::Secret);
}

// The digest of the file `file` in `dir`, when it can be read as one.
std::optional<std::string> present_digest(const std::string& dir, const std::string& file) {
  auto bytes = files::read_file(files::join(dir, file));
  if (!bytes) return std::nullopt;
  return digest(*bytes);
}

}  // namespace

std::string digest(ByteView content) { return "sha256:" + hex_lower(qz_base::sha256(content)); }

Deliveries read(const std::string& dir) {
  Deliveries out;
  auto bytes = files::read_file(note_path(dir), kMaxNoteBytes);
  if (!bytes) return out;
  auto note = parse_json(std::span<const std::uint8_t>(*bytes));
  if (!note || !note->is_object()) return out;
  for (const auto& [group, entry] : note->items()) {
    if (!bundle_kit_group(group + ".ryx.mykit")) continue;
    if (auto claim = claim_of(group, entry)) out.insert_or_assign(group, std::move(*claim));
  }
  return out;
}

bool grants(const std::string& dir, const Deliveries& d, const std::string& group, const std::string& sender) {
  const auto it = d.find(group);
  if (it == d.end() || it->second.sender != sender) return false;
  bool any = false;
  for (std::string_view suffix : kBundleKitSuffixes) {
    const std::string file = group + std::string(suffix);
    if (!files::exists(files::join(dir, file))) continue;
    any = true;
    const auto kept = it->second.files.find(file);
    if (kept == it->second.files.end()) return false;
    const std::optional<std::string> here = present_digest(dir, file);
    if (!here || !kept->second.contains(*here)) return false;
  }
  return any;
}

Status begin(const std::string& dir, const std::string& sender, const Delivered& delivered) {
  if (auto d = files::create_dirs(dir, 0700); !d) return d;
  Deliveries d = read(dir);
  bool changed = false;
  for (const auto& [group, brought] : delivered) {
    Claim& claim = d[group];
    const Claim before = claim;
    if (claim.sender != sender) {
      claim = Claim{sender, {}};
    } else {
      // Of the sender's earlier deliveries, only what is in place still
      // needs covering: the claim stays a few digests per file.
      for (auto it = claim.files.begin(); it != claim.files.end();) {
        const std::optional<std::string> here = present_digest(dir, it->first);
        std::erase_if(it->second, [&](const std::string& kept) { return kept != here; });
        it = it->second.empty() ? claim.files.erase(it) : std::next(it);
      }
    }
    for (const auto& [file, digest] : brought) claim.files[file].insert(digest);
    changed |= claim != before;
  }
  return changed ? store(dir, d) : Status{};
}

namespace {

// Drops the entries of `groups` that name `sender`, but those `keep` holds
// on to; the note is stored again only when one went.
template <class Keep>
[[nodiscard]] Status drop(const std::string& dir, const std::string& sender, const std::vector<std::string>& groups,
                          Keep&& keep) {
  Deliveries d = read(dir);
  bool changed = false;
  for (const std::string& group : groups) {
    const auto it = d.find(group);
    if (it == d.end() || it->second.sender != sender || keep(d, group)) continue;
    d.erase(it);
    changed = true;
  }
  return changed ? store(dir, d) : Status{};
}

}  // namespace

Status finish(const std::string& dir, const std::string& sender, const std::vector<std::string>& groups) {
  return drop(dir, sender, groups, [](const Deliveries&, const std::string&) { return false; });
}

Status abandon(const std::string& dir, const std::string& sender, const std::vector<std::string>& groups) {
  return drop(dir, sender, groups,
              [&](const Deliveries& d, const std::string& group) { return grants(dir, d, group, sender); });
}

}  // namespace qz_core::runtime_export::pending
