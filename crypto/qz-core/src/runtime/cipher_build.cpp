// Group states: one cipher, index key and AAD map per configured group.
#include <algorithm>
#include <charconv>
#include <vector>

#include "qz_base/utf8.hpp"
#include "qz_core/runtime/group_state.hpp"
#include "keystore_files.hpp"

namespace qz_core {

namespace {

// Adds a separator only when one is missing, so join("ks", "a.ryx.state") and join("ks/",
// "a.ryx.state") both give "ks/a.ryx.state". An empty dir gives the bare name.
std::string join(const std::string& dir, std::string_view name) {
  std::string p = dir;
  if (!p.empty() && p.back() != '/') p.push_back('/');
  p.append(name);
  return p;
}

// An unsigned decimal number: one leading "+" allowed, digits only.
template <class T>
std::optional<T> parse_kit_number(std::string_view text) {
  // from_chars takes no sign itself, so exactly one "+" is accepted here and "++7" fails. Trailing
  // text ("7x") or a value too large for T fails too, because ptr must reach the end and ec must
  // be clear.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  T value{};
  const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
  return value;
}

[[nodiscard]] Result<qz_base::SecretBytes> read_secret(Storage& storage, const std::string& path) {
  auto bytes = storage.read_bytes_no_follow(path);
  if (!bytes) return std::unexpected(Error(std::move(bytes.error())));
  return keystore_files::take_secret(*bytes);
}

// The error of a kit set that does not parse, naming the first kit file
// that does not: start-up must say which file spoils the group.
Error kit_error(Error error, std::string_view group, std::span<const std::string> paths,
                std::span<const ByteView> kits) {
  // Only ryx errors are looked at again. Each kit is re-parsed on its own in load order, and the
  // first one that fails is named. If every kit parses alone, the fault lies in the set, and the
  // original error stands.
  if (error.kind() != Error::Kind::Ryx) return error;
  for (std::size_t i = 0; i < kits.size() && i < paths.size(); ++i) {
    auto kit = qz_ryx::ReaderKit::from_bytes(kits[i]);
    if (kit) continue;
    return Error::cipher("ryx group " + std::string(group) + ": reader kit " + qz_core::quoted(paths[i]) +
                         " does not parse: " + Error(std::move(kit.error())).message());
  }
  return error;
}

// Builds a ryx group's cipher from keystore files. With a state file it is a publisher cipher,
// which also reads when kits are present; with only kits it is a reader cipher; with neither the
// group is refused. Kits load in a fixed order: the current kit first, then retired kits by
// descending number, then revoked kits by descending number. So own_kit, the front kit, is the
// current kit when it exists, and otherwise the highest-numbered retired one.
[[nodiscard]] Result<cipher_build::BuiltCipher> build_ryx(const std::string& dir, std::string_view group, Storage& storage) {
  const std::string g(group);
  const std::string state_path = join(dir, g + ".ryx.state");
  const bool has_state = storage.exists(state_path);

  std::vector<qz_base::SecretBytes> kits;
  std::vector<std::string> kit_paths;
  const std::string current = join(dir, g + ".ryx.mykit");
  if (storage.exists(current)) {
    auto kit = read_secret(storage, current);
    if (!kit) return std::unexpected(std::move(kit.error()));
    kits.push_back(std::move(*kit));
    kit_paths.push_back(current);
  }

  auto listing = storage.list(dir);
  if (!listing) return std::unexpected(Error(std::move(listing.error())));
  const std::string retired_prefix = g + ".ryx.mykit.retired.";
  const std::string revoked_prefix = g + ".ryx.mykit.revoked.";
  std::vector<std::pair<std::uint32_t, std::string>> retired;
  std::vector<std::pair<std::uint64_t, std::string>> revoked;
  for (const std::string& path : *listing) {
    const auto name = keystore_files::plain_file_name(path);
    if (!name) continue;
    if (name->starts_with(retired_prefix)) {
      // A retired kit whose suffix is not a number is left out altogether. A revoked one is kept
      // with number 0, so it sorts last.
      if (auto n = parse_kit_number<std::uint32_t>(name->substr(retired_prefix.size()))) retired.emplace_back(*n, path);
    } else if (name->starts_with(revoked_prefix)) {
      // A revoked kit keeps its place even without a readable number.
      revoked.emplace_back(parse_kit_number<std::uint64_t>(name->substr(revoked_prefix.size())).value_or(0), path);
    }
  }
  const auto larger_first = [](const auto& x, const auto& y) { return x.first > y.first; };
  // stable_sort keeps listing order among kits with equal numbers; for example, several revoked
  // kits without readable numbers stay in the order they were listed.
  std::stable_sort(retired.begin(), retired.end(), larger_first);
  std::stable_sort(revoked.begin(), revoked.end(), larger_first);
  for (const auto& [n, path] : retired) {
    auto kit = read_secret(storage, path);
    if (!kit) return std::unexpected(std::move(kit.error()));
    kits.push_back(std::move(*kit));
    kit_paths.push_back(path);
  }
  for (const auto& [n, path] : revoked) {
    auto kit = read_secret(storage, path);
    if (!kit) return std::unexpected(std::move(kit.error()));
    kits.push_back(std::move(*kit));
    kit_paths.push_back(path);
  }

  std::vector<ByteView> kit_views;
  kit_views.reserve(kits.size());
  for (const auto& k : kits) kit_views.push_back(k.span());

  cipher_build::BuiltCipher out;
  if (has_state) {
    // Looked at before the read: a file replaced in between makes the next
    // emit reload, never the other way round.
    out.state_file = mark_state_file(state_path);
    auto state_bytes = read_secret(storage, state_path);
    if (!state_bytes) return std::unexpected(std::move(state_bytes.error()));
    // Parsed twice because states are not copyable. The first copy goes into the cipher, and the
    // second becomes the state behind the publisher mutex.
    auto first = qz_ryx::PublisherState::from_bytes(state_bytes->span());
    if (!first) return std::unexpected(Error(std::move(first.error())));
    auto second = qz_ryx::PublisherState::from_bytes(state_bytes->span());
    if (!second) return std::unexpected(Error(std::move(second.error())));
    cipher::RyxPublisherCipher pub(std::move(*first));
    // With no kit the publisher cipher is built alone, and own_kit stays empty, so later rebuilds
    // also get no kit.
    if (kits.empty()) {
      out.cipher = std::make_shared<cipher::RyxPublisherCipher>(std::move(pub));
    } else {
      auto with_kits = cipher::RyxPublisherCipher::with_reader_kits(std::move(pub), std::span<const ByteView>(kit_views));
      if (!with_kits) return std::unexpected(kit_error(std::move(with_kits.error()), g, kit_paths, kit_views));
      out.cipher = std::make_shared<cipher::RyxPublisherCipher>(std::move(*with_kits));
      out.own_kit = kits.front();
    }
    out.publisher.emplace(std::move(*second));
    return out;
  }
  if (kits.empty()) {
    return std::unexpected(Error::invalid_config("ryx group " + g + ": no " + g + ".ryx.state and no " + g +
                                                 ".ryx.mykit in keystore"));
  }
  auto reader = cipher::RyxReaderCipher::from_multi_kit_bytes(std::span<const ByteView>(kit_views));
  if (!reader) return std::unexpected(kit_error(std::move(reader.error()), g, kit_paths, kit_views));
  out.cipher = std::make_shared<cipher::RyxReaderCipher>(std::move(*reader));
  out.own_kit = kits.front();
  return out;
}

}  // namespace

// The write lock is held for the whole exchange, so a reader sees either the old cipher with the
// old mark or the new cipher with the new mark, never a mix.
void swap_group_cipher(const SharedGroupState& state, SharedGroupCipher cipher,
                       std::optional<StateFileMark> state_file) {
  auto guard = state->write();
  // The old cipher goes out with `cipher` after the swap, still under the
  // lock, so no reader can pick it up again.
  std::swap(guard->cipher, cipher);
  guard->state_file = std::move(state_file);
  // Drops this function's reference to the old cipher while the lock is still held, as the comment
  // above requires.
  cipher.reset();
}

namespace cipher_build {

// ryx builds can return publisher state, a state-file mark and an own kit. hibe fills only the
// cipher. jwe and bearer are refused as NotImplemented, and any other kind is a config error.
Result<BuiltCipher> build_cipher_with_admin_with_storage(std::string_view cipher_kind, const std::string& keystore_dir,
                                                         std::string_view group, Storage& storage) {
  // The one place where a cipher kind becomes a cipher.
  if (cipher_kind == "ryx") return build_ryx(keystore_dir, group, storage);
  if (cipher_kind == "hibe") {
    auto hibe = build_hibe_cipher_with_storage(keystore_dir, group, storage);
    if (!hibe) return std::unexpected(std::move(hibe.error()));
    BuiltCipher out;
    out.cipher = std::move(*hibe);
    return out;
  }
  if (cipher_kind == "jwe" || cipher_kind == "bearer") {
    return std::unexpected(Error(Error::NotImplemented{kHostRuntimeOnly}));
  }
  return std::unexpected(Error::invalid_config("unknown cipher " + qz_core::quoted(cipher_kind)));
}

// Each group gets an index key derived from the master, the ceremony id, the group name and the
// group's index epoch. The first group that fails aborts the whole build, and no partial maps are
// returned.
Result<GroupStateMaps> build_group_states(const Config& config, std::span<const std::uint8_t, 32> index_master,
                                          const std::string& keystore_dir, Storage& storage) {
  GroupStateMaps maps;
  for (const auto& [name, spec] : config.groups) {
    IndexKey key = IndexKey::derive(index_master, config.ceremony.id, name, spec.index_epoch);
    auto built = build_cipher_with_admin_with_storage(spec.cipher, keystore_dir, name, storage);
    if (!built) return std::unexpected(std::move(built.error()));
    maps.groups.emplace(name, std::make_shared<qz_base::PoisonRwLock<GroupState>>(
                                  kGroupStateLockName, GroupState{std::move(built->cipher), std::move(key), spec.aad,
                                                                  built->publisher ? std::move(built->state_file)
                                                                                   : std::nullopt}));
    if (built->publisher) {
      maps.ryx_publishers.emplace(
          name, std::make_shared<qz_base::PoisonMutex<cipher::RyxPublisherCipher>>(kRyxPublisherMutexName,
                                                                                   std::move(*built->publisher)));
    }
    // Every group gets an entry here, which is empty when no kit was loaded. own_kit_of treats an
    // empty entry like a missing one.
    maps.own_kit_bytes.emplace(name, std::move(built->own_kit));
  }
  return maps;
}

Result<SharedGroupCipher> rebuild_ryx_cipher(const qz_ryx::PublisherState& state, std::optional<ByteView> own_kit) {
  // Goes through the wire form to get a separate state, so the caller's state stays with the
  // caller and the new cipher holds its own copy.
  const qz_base::SecretBytes bytes = state.to_bytes();
  auto copy = qz_ryx::PublisherState::from_bytes(bytes.span());
  if (!copy) return std::unexpected(Error(std::move(copy.error())));
  cipher::RyxPublisherCipher pub(std::move(*copy));
  if (!own_kit) return std::make_shared<cipher::RyxPublisherCipher>(std::move(pub));
  // Only the own kit is attached. The retired and revoked kits that build_ryx loaded are not part
  // of a rebuilt cipher.
  const ByteView kit[] = {*own_kit};
  auto with_kit = cipher::RyxPublisherCipher::with_reader_kits(std::move(pub), std::span<const ByteView>(kit));
  if (!with_kit) return std::unexpected(std::move(with_kit.error()));
  return std::make_shared<cipher::RyxPublisherCipher>(std::move(*with_kit));
}

}  // namespace cipher_build

}  // namespace qz_core
