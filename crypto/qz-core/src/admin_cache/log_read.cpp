// Reading one admin log file for a cache: the whole lines appended since
// the file's cursor, decrypted the way the runtime's reader decrypts them
// and merged, lines applied before passed over by their header.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <simdjson.h>

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <utility>

#include "admin_cache/catch_up.hpp"
#include "owned_files.hpp"
#include "qz_base/codec.hpp"
#include "qz_base/secret.hpp"
#include "qz_base/text_trim.hpp"
#include "qz_base/utf8.hpp"
#include "qz_core/fs_storage.hpp"
#include "qz_core/pathutil.hpp"
#include "qz_core/runtime/admin.hpp"
#include "qz_core/sealed_object.hpp"
#include "qz_core/unique_fd.hpp"
#include "runtime/read_internal.hpp"

namespace qz_core::admin_cache {

namespace {

qz_base::Digest32 digest_of(std::string_view bytes) { return qz_base::sha256(bytes); }

bool is_admin_line(const Json& line) { return admin_replay::admin_event_type(line) != nullptr; }

// ---- decryption, as the runtime's reader does it ----

// The ciphertext text of the line's member `group`: an object whose
// "ciphertext" is a string.
const std::string* ciphertext_of(const Json& line, std::string_view group) {
  const Json* m = member(line, group);
  return m != nullptr ? string_member(*m, "ciphertext") : nullptr;
}

// The groups of a line of one of this runtime's own logs, opened with the
// runtime's ciphers. None when the line reads as a damaged entry.
std::optional<PlaintextMap> open_own_groups(const read::ReadContext& ctx, const Json& line, JsonTextReader& json) {
  PlaintextMap plaintext;
  for (const auto& [group, state] : ctx.groups) {
    const std::string* text = ciphertext_of(line, group);
    if (text == nullptr) continue;
    auto ct = qz_base::base64_decode(*text);
    if (!ct) return std::nullopt;
    Result<Bytes> plain = [&] {
      auto guard = state->read();
      const std::optional<Bytes> aad = sealed_object::aad_bytes_for(line, group);
      return guard->cipher->decrypt_with_aad(*ct, aad ? ByteView(*aad) : ByteView());
    }();
    if (!plain) {
      const Error::Kind kind = plain.error().kind();
      if (kind == Error::Kind::NotEntitled || kind == Error::Kind::NotAPublisher) continue;
      plaintext.emplace(group, read::marker(read::kDecryptError));
      continue;
    }
    auto value = json.parse(*plain);
    if (!value) return std::nullopt;
    plaintext.emplace(group, std::move(*value));
  }
  return plaintext;
}

[[nodiscard]] Result<ForeignKits> load_foreign_kits(const read::ReadContext& ctx) {
  auto material = read::discover_foreign_reader_material(ctx.keystore_dir, ctx.storage);
  if (!material) return std::unexpected(std::move(material.error()));
  ForeignKits kits;
  std::vector<std::string> groups = material->ryx_groups;
  if (groups.empty()) groups.emplace_back("default");
  for (const std::string& group : groups) {
    const std::string kit_path = pathutil::resolve(ctx.keystore_dir, group + ".ryx.mykit");
    auto bytes = ctx.storage.read_bytes_no_follow(kit_path);
    if (!bytes) return std::unexpected(Error(std::move(bytes.error())));
    const ByteView view(*bytes);
    auto cipher = cipher::RyxReaderCipher::from_multi_kit_bytes(std::span<const ByteView>(&view, 1));
    qz_base::secure_wipe(bytes->data(), bytes->size());
    if (!cipher) return std::unexpected(std::move(cipher.error()));
    kits.groups.emplace_back(group, std::make_shared<cipher::RyxReaderCipher>(std::move(*cipher)));
  }
  return kits;
}

PlaintextMap open_foreign_groups(const ForeignKits& kits, const Json& line, JsonTextReader& json) {
  PlaintextMap plaintext;
  for (const auto& [group, cipher] : kits.groups) {
    const std::string* text = ciphertext_of(line, group);
    if (text == nullptr) continue;
    auto ct = qz_base::base64_decode(*text);
    if (!ct) {
      plaintext.emplace(group, read::marker(read::kDecryptError));
    } else if (auto plain = cipher->decrypt_with_aad(*ct, {}); !plain) {
      plaintext.emplace(group, read::marker(read::kNoReadKey));
    } else if (auto value = json.parse(*plain); !value) {
      plaintext.emplace(group, read::marker(read::kDecryptError));
    } else {
      plaintext.emplace(group, std::move(*value));
    }
  }
  return plaintext;
}

// The header's device: a decrypted field may not pass a line off as
// another device's.
Json merged_line(ReadEntry&& entry) {
  Json header_device = entry.envelope.is_object() && entry.envelope.contains("device_identity")
                           ? entry.envelope["device_identity"]
                           : Json();
  Json out = read::merge_envelope(std::move(entry));
  if (!header_device.is_null()) out["device_identity"] = std::move(header_device);
  return out;
}

}  // namespace

bool own_trust_line(const Json& line, std::string_view own_did) {
  const std::string* type = admin_replay::admin_event_type(line);
  return type != nullptr && admin_replay::keeps_records(*type) && text_of(line, "device_identity") == own_did;
}

void Batch::append(Batch&& other) {
  for (auto& [at, text] : other.own_texts) own_texts.emplace_back(lines.size() + at, std::move(text));
  lines.insert(lines.end(), std::make_move_iterator(other.lines.begin()), std::make_move_iterator(other.lines.end()));
}

LogReader::LogReader(const read::ReadContext& ctx, std::optional<ForeignKits>& kits, const RowHashSet& applied,
                     const std::map<CoordKey, std::string, std::less<>>& coords)
    : ctx_(ctx), kits_(kits), applied_(applied), coords_(coords) {}

LogReader::~LogReader() = default;

Result<FileRead> LogReader::read(const std::string& path, FileCursor& cursor, Batch& out) {
  struct stat st{};
  auto opened = owned_files::open_regular(path, st);
  if (!opened) {
    if (opened.error().os_code == ENOENT) return FileRead{};
    return std::unexpected(Error(std::move(opened.error())));
  }
  const UniqueFd fd = std::move(*opened);
  const auto size = static_cast<std::uint64_t>(st.st_size);

  FileRead found{.present = true};
  const FileStamp now = stamp_of(st);
  bool same = cursor.seen.device == now.device && cursor.seen.inode == now.inode && size >= cursor.offset;
  // Written to without growing: rewritten in place, whatever its last line
  // now holds (an append always changes the length).
  if (same && size == cursor.seen.size && now != cursor.seen) same = false;
  if (same && cursor.offset > 0) {
    // A file rewritten in place no longer ends its read part with the
    // line read last.
    if (auto r = read_at(fd.get(), cursor.last_line_start, cursor.offset - cursor.last_line_start, chunk_); !r) {
      return std::unexpected(Error(std::move(r.error())));
    }
    same = digest_of(chunk_) == cursor.last_line_digest;
  }
  // Read again from its start; lines applied before that it no longer
  // holds stay applied.
  if (!same) cursor = FileCursor{};
  cursor.seen = now;
  if (size == cursor.offset) return found;

  if (auto r = owned_files::check_size(path, size - cursor.offset, owned_files::kMaxLogFileBytes); !r) {
    return std::unexpected(Error(std::move(r.error())));
  }
  // Room for the padding the JSON readers want after the text, so that
  // adding it never moves the text.
  chunk_.reserve(static_cast<std::size_t>(size - cursor.offset) +
                std::max(line_scan::padding(), JsonTextReader::padding()));
  if (auto r = read_at(fd.get(), cursor.offset, size - cursor.offset, chunk_); !r) {
    return std::unexpected(Error(std::move(r.error())));
  }
  // Only whole lines: a line still being written waits for its line feed.
  const std::size_t end = chunk_.rfind('\n');
  if (end == std::string::npos) return found;
  if (!cursor.foreign) {
    // A file whose kind is not settled is read from its start: what was
    // just read is the whole file, and is not read again to judge it.
    auto foreign = cursor.offset == 0 ? read::is_foreign_log_text(path, ctx_.main_log_path, ctx_.own_did,
                                                                  ctx_.keystore_dir, ctx_.storage, chunk_)
                                      : read::is_foreign_log(path, ctx_.main_log_path, ctx_.own_did,
                                                             ctx_.keystore_dir, ctx_.storage);
    if (!foreign) return std::unexpected(std::move(foreign.error()));
    cursor.foreign = *foreign;
  }
  chunk_.resize(end + 1);
  // simdjson's check runs at memory speed; the exact error is looked for
  // only in a chunk it refuses.
  if (auto bad = simdjson::validate_utf8(chunk_.data(), chunk_.size()) ? std::nullopt : qz_base::check_utf8(chunk_)) {
    if (*cursor.foreign) return std::unexpected(Error::malformed("foreign log", "not valid UTF-8: " + bad->message()));
    return std::unexpected(Error::malformed("log file", "log file is not valid UTF-8: " + bad->message()));
  }
  if (*cursor.foreign && !kits_) {
    auto kits = load_foreign_kits(ctx_);
    if (!kits) return std::unexpected(std::move(kits.error()));
    kits_ = std::move(*kits);
  }

  std::vector<ReadEntry> own_lines;
  std::vector<std::pair<std::size_t, std::string>> own_texts;
  // Every line is followed in memory by the readable bytes the JSON
  // readers want after a text, so none is copied to be read.
  const std::size_t whole = chunk_.size();
  chunk_.append(std::max(line_scan::padding(), JsonTextReader::padding()), ' ');
  std::string_view rest(chunk_.data(), whole);
  while (!rest.empty()) {
    const std::size_t lf = rest.find('\n');
    std::string_view line = rest.substr(0, lf);
    rest.remove_prefix(lf + 1);
    if (*cursor.foreign) line = qz_base::trim_white_space(line);
    if (line.empty()) continue;
    // The header alone, without building the line, settles most lines:
    // one that is no admin event is passed over as the full read passes
    // it over, and an own line applied before changes nothing in the
    // fold (its coordinate was recorded when it was applied; own lines
    // carry no sealed field of a header member's name, so its merged
    // row hash is its header's) nor in this device's records, which the
    // keystore keeps. A line of another device applied before is passed
    // over when its header's coordinate is recorded with its header's
    // row hash: applied again, it would change nothing.
    if (const line_scan::HeadFields head = scanner_.scan_padded(line); head.object) {
      if (!head.event_type || !admin_replay::is_admin_event_type(*head.event_type)) continue;
      if (head.row_hash && head.device_identity && applied_.contains(*head.row_hash)) {
        if (*head.device_identity == ctx_.own_did) {
          found.met_applied = true;
          continue;
        } else if (head.sequence) {
          const auto at =
              coords_.find(std::make_tuple(*head.device_identity, *head.event_type, *head.sequence));
          if (at != coords_.end() && at->second == *head.row_hash) {
            found.met_applied = true;
            continue;
          }
        }
      }
    }
    if (*cursor.foreign) {
      auto parsed = json_.parse_padded(line);
      if (!parsed) continue;  // as the replay leaves it out
      if (!parsed->is_object()) return std::unexpected(Error::malformed("envelope", "expected JSON object"));
      if (!is_admin_line(*parsed)) continue;
      if (own_trust_line(*parsed, ctx_.own_did)) out.own_texts.emplace_back(out.lines.size(), line);
      PlaintextMap plaintext = open_foreign_groups(*kits_, *parsed, json_);
      out.lines.push_back(merged_line(ReadEntry{std::move(*parsed), std::move(plaintext)}));
    } else {
      auto parsed = json_.parse_padded(line);
      if (!parsed || !parsed->is_object() || !is_admin_line(*parsed)) continue;
      std::optional<PlaintextMap> plaintext = open_own_groups(ctx_, *parsed, json_);
      if (!plaintext) continue;
      if (own_trust_line(*parsed, ctx_.own_did)) own_texts.emplace_back(own_lines.size(), line);
      own_lines.push_back(ReadEntry{std::move(*parsed), std::move(*plaintext)});
    }
  }
  chunk_.resize(whole);
  // Lines absorbed from other devices open with the keystore's kits, as
  // the replay opens them.
  read::detail::open_other_devices_lines(ctx_, own_lines);
  for (auto& [at, text] : own_texts) out.own_texts.emplace_back(out.lines.size() + at, std::move(text));
  for (ReadEntry& entry : own_lines) out.lines.push_back(merged_line(std::move(entry)));

  const std::size_t before_last = chunk_.size() >= 2 ? chunk_.rfind('\n', chunk_.size() - 2) : std::string::npos;
  const std::size_t line_start = before_last == std::string::npos ? 0 : before_last + 1;
  cursor.last_line_start = cursor.offset + line_start;
  cursor.last_line_digest = digest_of(std::string_view(chunk_).substr(line_start));
  cursor.offset += chunk_.size();
  return found;
}

}  // namespace qz_core::admin_cache
