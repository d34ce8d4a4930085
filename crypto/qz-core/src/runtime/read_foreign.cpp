// Logs of other devices: detecting them, and reading them with the reader
// kits of the keystore.
#include <simdjson.h>

#include <algorithm>
#include <map>
#include <filesystem>
#include <system_error>

#include "qz_base/codec.hpp"
#include "qz_base/text_trim.hpp"
#include "qz_base/utf8.hpp"
#include "qz_core/cipher/ryx.hpp"
#include "qz_core/pathutil.hpp"
#include "runtime/read_internal.hpp"

namespace qz_core::read {

namespace detail {
namespace {

// Refusal texts for foreign reads. The plain-read ones are picked in read_foreign and the
// verified-read ones in refuse_foreign_verified, depending on which kinds of key material the
// keystore lists.
constexpr const char* kForeignHibeAndJwe =
    "read_from: foreign recipient-kit dispatch for cipher=hibe and cipher=jwe is not implemented; only cipher=ryx is "
    "supported by this shortcut";
constexpr const char* kForeignHibe =
    "read_from: foreign recipient-kit dispatch for cipher=hibe is not implemented; HIBE reads are supported by "
    "configured HIBE runtimes, not by the RYX shortcut";
constexpr const char* kForeignJwe =
    "read_from: foreign recipient-kit dispatch for cipher=jwe is not implemented in qz-core; JWE recipient kits are "
    "read by the host-language (Python) runtime today";

constexpr const char* kVerifiedForeignRyx =
    "read_from_with_validity: foreign recipient-kit reads are not implemented in qz-core; use read_from for RYX "
    "plaintext or a native configured runtime for same-ceremony reads";
constexpr const char* kVerifiedForeignJwe =
    "read_from_with_validity: foreign recipient-kit dispatch for cipher=jwe is not implemented in qz-core; JWE "
    "recipient kits are read by the host-language (Python) runtime today";
constexpr const char* kVerifiedForeignHibe =
    "read_from_with_validity: foreign recipient-kit dispatch for cipher=hibe is not implemented; HIBE reads are "
    "supported by configured HIBE runtimes, not by the RYX shortcut";
constexpr const char* kVerifiedForeignHibeAndJwe =
    "read_from_with_validity: foreign recipient-kit dispatch for cipher=hibe and cipher=jwe is not implemented; only "
    "configured-runtime reads are supported";

// One foreign line's result, built up across passes: the envelope is stored on the first pass, and
// each pass adds its group's plaintext.
struct ForeignRow {
  Json envelope;
  PlaintextMap plaintext;
};

// The reader cipher of one group's kit in the keystore.
[[nodiscard]] Result<cipher::RyxReaderCipher> kit_cipher(const ReadContext& ctx, const std::string& group) {
  // The kit file is "<group>.ryx.mykit" in the keystore directory. A missing kit gives an
  // invalid_config error, which callers treat differently from a kit that fails to parse.
  const std::string kit_path = pathutil::resolve(ctx.keystore_dir, group + std::string(kRyxKitSuffix));
  if (!ctx.storage.exists(kit_path)) {
    std::string reason = "read_as_recipient: no recipient kit for group ";
    append_quoted(reason, group);
    reason += " in " + qz_base::utf8_lossy(ctx.keystore_dir) + ". Looked for " + qz_base::utf8_lossy(kit_path) +
              " (ryx). If you absorbed a kit_bundle, the kit lands in your ceremony's keystore \xE2\x80\x94 point "
              "keystore_path there.";
    return std::unexpected(Error::invalid_config(std::move(reason)));
  }
  // The kit's bytes are read without following links. They are wiped once the cipher is built,
  // whether or not building it succeeded.
  auto kit_bytes = ctx.storage.read_bytes_no_follow(kit_path);
  if (!kit_bytes) return std::unexpected(Error(std::move(kit_bytes.error())));
  const ByteView kit_view(*kit_bytes);
  auto cipher = cipher::RyxReaderCipher::from_multi_kit_bytes(std::span<const ByteView>(&kit_view, 1));
  qz_base::secure_wipe(kit_bytes->data(), kit_bytes->size());
  return cipher;
}

// One group member of a foreign line opened with a kit (none: the kit does
// not parse): the payload, or a marker; none when the line holds no
// ciphertext text for the group.
std::optional<Json> open_foreign_member(const cipher::RyxReaderCipher* cipher, const Json& line,
                                        const std::string& group, JsonTextReader& reader) {
  // A line without this group, or whose member has no string ciphertext, yields nothing, so no
  // plaintext entry is made for the group.
  const auto member = line.find(group);
  if (member == line.end()) return std::nullopt;
  const std::string* ct_text = ciphertext_text(*member);
  if (ct_text == nullptr) return std::nullopt;
  // A null cipher means the kit exists but did not parse: every ciphertext of that group is marked
  // as a decrypt error.
  if (cipher == nullptr) return marker(kDecryptError);
  auto ct = qz_base::base64_decode(*ct_text);
  if (!ct) return marker(kDecryptError);
  // Decrypts with an empty AAD. A decryption failure is reported as a missing read key, while bad
  // base64 or a payload that is not JSON is reported as a decrypt error.
  auto plain = cipher->decrypt_with_aad(*ct, {});
  if (!plain) return marker(kNoReadKey);
  auto json = reader.parse(*plain);
  if (!json) return marker(kDecryptError);
  return std::move(*json);
}

}  // namespace

// Reads another device's log with the keystore's ryx kits, one full pass over the file per group.
// If the keystore lists hibe or jwe key material, the read is refused before any file is read.
Result<std::vector<ReadEntry>> read_foreign(const ReadContext& ctx, const std::string& path,
                                            ForeignBadLines bad_lines) {
  auto material = discover_foreign_reader_material(ctx.keystore_dir, ctx.storage);
  if (!material) return std::unexpected(std::move(material.error()));
  if (!material->hibe_groups.empty()) {
    return std::unexpected(
        Error(Error::NotImplemented{material->jwe_groups.empty() ? kForeignHibe : kForeignHibeAndJwe}));
  }
  if (!material->jwe_groups.empty()) return std::unexpected(Error(Error::NotImplemented{kForeignJwe}));

  std::vector<std::string> groups = material->ryx_groups;
  // With no ryx kits listed, the single group "default" is tried. Its kit is then missing, so
  // kit_cipher's invalid_config error ends the read.
  if (groups.empty()) groups.emplace_back("default");

  std::vector<ForeignRow> rows;
  JsonTextReader json;
  for (std::size_t pass = 0; pass < groups.size(); ++pass) {
    const std::string& group = groups[pass];
    // Every failure other than Kind::Ryx ends the whole read, including a missing kit or an
    // unreadable kit file. A Ryx error leaves `kit` null, so only this group's members become
    // decrypt-error markers.
    auto cipher = kit_cipher(ctx, group);
    // A kit that does not parse spoils its own group only.
    if (!cipher && cipher.error().kind() != Error::Kind::Ryx) return std::unexpected(std::move(cipher.error()));
    const cipher::RyxReaderCipher* kit = cipher ? &*cipher : nullptr;

    // The log is read again on every pass. Row k on later passes is matched to rows[k] from the
    // first pass, so every pass must keep exactly the same lines.
    auto log_bytes = ctx.storage.read_bytes(path);
    if (!log_bytes) return std::unexpected(Error(std::move(log_bytes.error())));
    std::string_view text(reinterpret_cast<const char*>(log_bytes->data()), log_bytes->size());
    // A last line without its line feed is still being written.
    text = text.substr(0, text.rfind('\n') + 1);
    // The SIMD check is the fast path. The slower check runs only when it fails, to produce a
    // message naming the bad bytes.
    if (!simdjson::validate_utf8(text.data(), text.size())) {
      if (auto bad = qz_base::check_utf8(text)) {
        return std::unexpected(Error::malformed("foreign log", "not valid UTF-8: " + bad->message()));
      }
    }

    std::size_t k = 0;
    for (const std::string_view piece : trimmed_lines(text)) {
      auto parsed = json.parse(piece);
      if (!parsed) {
        // With Skip, a line that is not JSON is passed over on every pass alike, so k stays
        // aligned. Otherwise it fails the read.
        if (bad_lines == ForeignBadLines::Skip) continue;
        return std::unexpected(Error(std::move(parsed.error())));
      }
      if (!parsed->is_object()) return std::unexpected(Error::malformed("envelope", "expected JSON object"));
      // Lines without a string event_type are dropped before k is counted, on every pass, which
      // keeps the row indices aligned.
      if (text_member(*parsed, "event_type").empty()) continue;

      std::optional<Json> value = open_foreign_member(kit, *parsed, group, json);
      if (pass == 0) {
        ForeignRow row{std::move(*parsed), {}};
        if (value) row.plaintext.emplace(group, std::move(*value));
        rows.push_back(std::move(row));
      } else if (k < rows.size() && value) {
        rows[k].plaintext.emplace(group, std::move(*value));
      }
      ++k;
    }
  }

  std::vector<ReadEntry> out;
  out.reserve(rows.size());
  for (ForeignRow& row : rows) out.push_back(ReadEntry{std::move(row.envelope), std::move(row.plaintext)});
  return out;
}

// Decrypts members of lines written by other devices that were left without plaintext, using ryx
// kits from the keystore. Lines with no device_identity, or with this device's own, are skipped.
void open_other_devices_lines(const ReadContext& ctx, std::vector<ReadEntry>& entries) {
  // Per group: whether the keystore has a kit, and its cipher unless the
  // kit does not parse (then it spoils its own group only).
  struct Kit {
    bool present = false;
    std::optional<cipher::RyxReaderCipher> cipher;
  };
  // The per-group kit lookup is cached, so each group's kit file is read at most once per call,
  // including when it is absent.
  std::map<std::string, Kit, std::less<>> kits;
  JsonTextReader json;
  for (ReadEntry& entry : entries) {
    const Json& line = entry.envelope;
    const std::string_view device = text_member(line, "device_identity");
    if (device.empty() || device == ctx.own_did) continue;
    for (const auto& [group, member] : line.items()) {
      // Groups that already have plaintext, for example from the runtime's own cipher, are not
      // opened again, and emplace would not replace them anyway.
      if (ciphertext_text(member) == nullptr || entry.plaintext.contains(group)) continue;
      auto kit = kits.find(group);
      if (kit == kits.end()) {
        Kit k;
        auto cipher = kit_cipher(ctx, group);
        if (cipher) k.cipher.emplace(std::move(*cipher));
        // A missing or unreadable kit marks the group absent, so its members are left without
        // plaintext. A kit that fails to parse counts as present with no cipher, so its members
        // get decrypt-error markers.
        k.present = cipher || cipher.error().kind() == Error::Kind::Ryx;
        kit = kits.emplace(group, std::move(k)).first;
      }
      if (!kit->second.present) continue;
      const cipher::RyxReaderCipher* c = kit->second.cipher ? &*kit->second.cipher : nullptr;
      if (std::optional<Json> value = open_foreign_member(c, line, group, json)) {
        entry.plaintext.emplace(group, std::move(*value));
      }
    }
  }
}

Status refuse_foreign_verified(const ReadContext& ctx) {
  // Chooses among four refusal texts: hibe with jwe, hibe only, jwe only, or neither. The neither
  // case covers a keystore that has only ryx kits, or no kits at all.
  auto material = discover_foreign_reader_material(ctx.keystore_dir, ctx.storage);
  if (!material) return std::unexpected(std::move(material.error()));
  const bool hibe = !material->hibe_groups.empty();
  const bool jwe = !material->jwe_groups.empty();
  const char* text = hibe ? (jwe ? kVerifiedForeignHibeAndJwe : kVerifiedForeignHibe)
                          : (jwe ? kVerifiedForeignJwe : kVerifiedForeignRyx);
  return std::unexpected(Error(Error::NotImplemented{text}));
}

}  // namespace detail

namespace {

// Whether the log at `log_path` is another device's, its bytes read by
// `read_log` only when the path and the keystore leave the question open.
template <class ReadLog>
Result<bool> foreign_log(const std::string& log_path, const std::string& main_log_path, std::string_view own_did,
                         const std::string& keystore_dir, Storage& storage, ReadLog&& read_log) {
  {
    // If either path cannot be canonicalized (for instance, it does not exist), this shortcut is
    // skipped and the keystore and content checks decide.
    std::error_code ec1, ec2;
    const auto a = std::filesystem::canonical(log_path, ec1);
    const auto b = std::filesystem::canonical(main_log_path, ec2);
    if (!ec1 && !ec2 && a == b) return false;
  }
  auto entries = storage.list(keystore_dir);
  if (!entries) return std::unexpected(Error(std::move(entries.error())));
  const bool has_kit = std::ranges::any_of(*entries, [](const std::string& entry) {
    const std::string_view name = detail::file_name_of(entry);
    return qz_base::is_utf8(name) && name.size() > detail::kRyxKitSuffix.size() &&
           name.ends_with(detail::kRyxKitSuffix);
  });
  // Without a ryx kit in the keystore, no log counts as foreign, whatever device identities it
  // holds.
  if (!has_kit) return false;

  const std::optional<std::string_view> bytes = read_log();
  // A log that cannot be read, or is not UTF-8, is treated as this device's own.
  if (!bytes) return false;
  const std::string_view text = *bytes;
  if (!simdjson::validate_utf8(text.data(), text.size()) && !qz_base::is_utf8(text)) return false;
  // The first line that parses decides: the lines after it are not looked at.
  JsonTextReader json;
  // Unlike read_foreign, a last line without a line feed is also examined. The loop ends when
  // start passes the end, at size + 1.
  for (std::size_t start = 0; start <= text.size();) {
    std::size_t lf = text.find('\n', start);
    if (lf == std::string_view::npos) lf = text.size();
    const std::string_view piece = qz_base::trim_white_space(text.substr(start, lf - start));
    start = lf + 1;
    if (piece.empty()) continue;
    auto v = json.parse(piece);
    if (!v) continue;
    const std::string_view did = detail::text_member(*v, "device_identity");
    // The log is foreign only if that first parsed line names a non-empty device_identity other
    // than own_did. A first line with no identity makes the log count as own.
    return !did.empty() && did != own_did;
  }
  return false;
}

}  // namespace

Result<bool> is_foreign_log(const std::string& log_path, const std::string& main_log_path, std::string_view own_did,
                            const std::string& keystore_dir, Storage& storage) {
  // The bytes live outside the lambda, so the returned view stays valid for the rest of
  // foreign_log.
  std::optional<Bytes> bytes;
  return foreign_log(log_path, main_log_path, own_did, keystore_dir, storage,
                     [&]() -> std::optional<std::string_view> {
                       auto read = storage.read_bytes(log_path);
                       if (!read) return std::nullopt;
                       bytes = std::move(*read);
                       return std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size());
                     });
}

Result<bool> is_foreign_log_text(const std::string& log_path, const std::string& main_log_path,
                                 std::string_view own_did, const std::string& keystore_dir, Storage& storage,
                                 std::string_view content) {
  // Uses content the caller already holds, so the log is not read from storage again.
  return foreign_log(log_path, main_log_path, own_did, keystore_dir, storage,
                     [&]() -> std::optional<std::string_view> { return content; });
}

// Sorts keystore file names by suffix into ryx, hibe and jwe group lists. Names that are not
// UTF-8, or that match no suffix, are ignored.
Result<ForeignReaderMaterial> discover_foreign_reader_material(const std::string& keystore_dir, Storage& storage) {
  using detail::kHibeKeySuffix;
  using detail::kJweKeySuffix;
  using detail::kRyxKitSuffix;
  auto entries = storage.list(keystore_dir);
  if (!entries) return std::unexpected(Error(std::move(entries.error())));
  ForeignReaderMaterial m;
  for (const std::string& entry : *entries) {
    const std::string_view name = detail::file_name_of(entry);
    if (!qz_base::is_utf8(name)) continue;
    // The group name is the file name with its suffix cut off. For example, "team.ryx.mykit" gives
    // "team". The strict length checks below mean a file named exactly like a suffix gives no
    // empty group.
    const auto stem = [&](std::string_view suffix) { return std::string(name.substr(0, name.size() - suffix.size())); };
    if (name.size() > kRyxKitSuffix.size() && name.ends_with(kRyxKitSuffix)) {
      m.ryx_groups.push_back(stem(kRyxKitSuffix));
    } else if (name.size() > kHibeKeySuffix.size() && name.ends_with(kHibeKeySuffix)) {
      m.hibe_groups.push_back(stem(kHibeKeySuffix));
    } else if (name.size() > kJweKeySuffix.size() && name.ends_with(kJweKeySuffix)) {
      m.jwe_groups.push_back(stem(kJweKeySuffix));
    }
  }
  // Each list is sorted and deduplicated, so the same group name appears at most once per list.
  for (auto* list : {&m.ryx_groups, &m.hibe_groups, &m.jwe_groups}) {
    std::ranges::sort(*list);
    list->erase(std::unique(list->begin(), list->end()), list->end());
  }
  return m;
}

}  // namespace qz_core::read
