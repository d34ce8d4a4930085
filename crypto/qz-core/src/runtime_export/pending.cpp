#include "pending.hpp"

#include <unistd.h>

#include <cerrno>

#include "files.hpp"
#include "qz_core/json.hpp"
#include "qz_core/recipient_seal.hpp"
#include "runtime_export_internal.hpp"

namespace qz_core::runtime_export::pending {
namespace {

// Far above any real note (one entry per group a bundle is installing).
constexpr std::uint64_t kMaxNoteBytes = 1 << 20;

std::string note_path(const std::string& dir) { return files::join(dir, std::string(kFileName)); }

[[nodiscard]] Status store(const std::string& dir, const Deliveries& d) {
  const std::string path = note_path(dir);
  if (d.empty()) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return std::unexpected(Error(IoError::last_os_error()));
    return files::sync_dir(dir);
  }
  Json note = Json::object();
  for (const auto& [group, sender] : d) note[group] = sender;
  const std::string text = note.dump();
  return files::write_file(path, ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()),
                           FileMode::Secret);
}

}  // namespace

Deliveries read(const std::string& dir) {
  Deliveries out;
  auto bytes = files::read_file(note_path(dir), kMaxNoteBytes);
  if (!bytes) return out;
  auto note = parse_json(std::span<const std::uint8_t>(*bytes));
  if (!note || !note->is_object()) return out;
  for (const auto& [group, sender] : note->items()) {
    if (!bundle_kit_group(group + ".ryx.mykit") || !sender.is_string()) continue;
    const std::string& did = sender.get_ref<const std::string&>();
    if (!recipient_seal::did_key_to_ed25519_pub(did)) continue;
    out.insert_or_assign(group, did);
  }
  return out;
}

Status begin(const std::string& dir, const std::string& sender, const std::vector<std::string>& groups) {
  if (auto d = files::create_dirs(dir, 0700); !d) return d;
  Deliveries d = read(dir);
  bool changed = false;
  for (const std::string& group : groups) {
    std::string& who = d[group];
    if (who == sender) continue;
    who = sender;
    changed = true;
  }
  return changed ? store(dir, d) : Status{};
}

Status finish(const std::string& dir, const std::string& sender, const std::vector<std::string>& groups) {
  Deliveries d = read(dir);
  bool changed = false;
  for (const std::string& group : groups) {
    const auto it = d.find(group);
    if (it == d.end() || it->second != sender) continue;
    d.erase(it);
    changed = true;
  }
  return changed ? store(dir, d) : Status{};
}

}  // namespace qz_core::runtime_export::pending
