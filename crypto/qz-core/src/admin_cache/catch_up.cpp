// Construction of a cache for a runtime and its catch-up: the admin lines
// appended to the runtime's admin logs since the last call, decrypted the
// way the runtime's reader decrypts them, merged and folded.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <simdjson.h>

#include <algorithm>
#include <cerrno>
#include <set>
#include <unordered_set>
#include <utility>

#include "admin_cache/catch_up.hpp"
#include "owned_files.hpp"
#include "qz_base/codec.hpp"
#include "qz_base/secret.hpp"
#include "qz_base/text_trim.hpp"
#include "qz_base/utf8.hpp"
#include "qz_core/admin_reduce.hpp"
#include "qz_core/config.hpp"
#include "qz_core/fs_storage.hpp"
#include "qz_core/pathutil.hpp"
#include "qz_core/runtime.hpp"
#include "qz_core/runtime/admin.hpp"
#include "qz_core/runtime/read.hpp"
#include "qz_core/sealed_object.hpp"
#include "qz_core/unique_fd.hpp"
#include "runtime/line_scan.hpp"
#include "runtime/own_records_file.hpp"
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

// Whether the publishers of a group in `judged` differ between the maps
// (a group in one map and not the other included).
bool judged_group_changed(const admin_replay::PublisherMap& was, const admin_replay::PublisherMap& now,
                          const std::set<std::string, std::less<>>& judged) {
  return std::ranges::any_of(judged, [&](const std::string& group) {
    const auto a = was.find(group);
    const auto b = now.find(group);
    if ((a == was.end()) != (b == now.end())) return true;
    return a != was.end() && a->second != b->second;
  });
}

// Whether this device's own records name, for a group whose publisher is
// another device by `publishers`, a group record ("qz.group.added") the
// document lacks. `arriving`: groups of own group records being applied
// now, not yet in the document.
bool lacks_an_own_group(const Json& state, const admin_replay::KeptRecords& kept, const admin_replay::Names& published,
                        std::string_view own, const std::set<std::string, std::less<>>& arriving) {
  // A group is another device's when this device records publishers of it
  // other than itself and holds no publisher key of it. The maps are in
  // group order: they are walked side by side.
  std::vector<std::string_view> candidates;
  auto p = kept.publishers.begin();
  for (const auto& [group, named] : kept.group_records) {
    while (p != kept.publishers.end() && p->first < group) ++p;
    if (p == kept.publishers.end() || p->first != group || p->second.contains(own) || published.contains(group) ||
        arriving.contains(group)) {
      continue;
    }
    candidates.push_back(group);
  }
  if (candidates.empty()) return false;
  std::unordered_set<std::string_view, qz_base::KeyedHash, std::equal_to<>> listed;
  if (const auto groups = state.find("groups"); groups != state.end() && groups->is_array()) {
    listed.reserve(groups->size());
    for (const Json& g : *groups) {
      if (const std::string* name = string_member(g, "group")) listed.insert(*name);
    }
  }
  return std::ranges::any_of(candidates, [&](std::string_view group) { return !listed.contains(group); });
}

}  // namespace

// ---- construction ----

void AdminStateCache::reset_fold() {
  state_ = empty_state();
  clock_.clear();
  head_row_hash_.reset();
  // The conflicts stay reported: a line they were found against may be gone
  // from the logs since, and a fork found once is never forgotten. Those the
  // new fold finds again are not listed twice.
  refold_conflicts_ = std::multiset<ChainConflict>(head_conflicts_.begin(), head_conflicts_.end());
  row_hashes_.clear();
  revoked_leaves_.clear();
  rotations_seen_.clear();
  coord_to_row_hash_.clear();
  at_offset_ = 0;
  fold_publishers_.reset();
  judged_.clear();
  own_recorded_.clear();
  restored_own_ = false;
  note_dirty_ = true;
  reader_.reset();
  rebuild_indexes();
  dirty_ = true;
}

Result<AdminStateCache> AdminStateCache::for_runtime(std::shared_ptr<Runtime> runtime) {
  auto config = config::load(runtime->config_path());
  if (!config) return std::unexpected(std::move(config.error()));
  AdminStateCache cache;
  const std::string& yaml_dir = runtime->yaml_dir();
  std::string admin_log = resolve_admin_log_path(yaml_dir, *config);
  cache.set_files(yaml_dir, std::move(*config), runtime->log_path(), std::move(admin_log),
                  pathutil::resolve(yaml_dir, ".qz/admin/admin.lkv.json"));
  // Which lines of other devices count depends on this device's
  // publishers: the fold note says which ones the snapshot was folded
  // under, and the catch-up then compares them with today's. A snapshot
  // holding other devices' lines without its note (saved by another build,
  // or the note lost) is folded again from the logs.
  if (cache.load_snapshot() && !cache.load_fold_note()) {
    if (cache.needs_fold_note(runtime->device_key().did())) {
      cache.reset_fold();
    } else {
      cache.restored_own_ = true;
    }
  }
  cache.runtime_ = std::move(runtime);
  if (auto r = cache.sync_from_runtime(); !r) return std::unexpected(std::move(r.error()));
  return cache;
}

// ---- catching up ----

Status AdminStateCache::sync_from_runtime() {
  if (!runtime_) return {};
  if (!reader_) reader_ = std::make_unique<Reader>();
  const read::ReadContext ctx = read::context_of(*runtime_);

  // Everything is read first; the cursors move and the envelopes apply only
  // when every file was read, so a failed read changes nothing.
  std::map<std::string, FileCursor, std::less<>> next;
  std::vector<Json> batch;
  // The lines of the batch (by index) that name this device and record
  // something trust rests on, as they stood in their logs (their text: the
  // few whose records are not held yet are read again to check their
  // signatures, which decide whether this device's records take them).
  std::vector<std::pair<std::size_t, std::string>> own_envelopes;
  const auto own_trust_line = [&ctx](const Json& line) {
    const std::string* type = admin_replay::admin_event_type(line);
    return type != nullptr && admin_replay::keeps_records(*type) && text_of(line, "device_identity") == ctx.own_did;
  };
  // The header's device: a decrypted field may not pass a line off as
  // another device's.
  auto merged = [](ReadEntry&& entry) {
    Json header_device = entry.envelope.is_object() && entry.envelope.contains("device_identity")
                             ? entry.envelope["device_identity"]
                             : Json();
    Json out = read::merge_envelope(std::move(entry));
    if (!header_device.is_null()) out["device_identity"] = std::move(header_device);
    return out;
  };
  std::string chunk;
  line_scan::Scanner scanner;
  JsonTextReader json;
  for (const std::string& path : reader_->logs.files_of(*runtime_)) {
    struct stat st{};
    auto opened = owned_files::open_regular(path, st);
    if (!opened) {
      if (opened.error().os_code == ENOENT) continue;
      return std::unexpected(Error(std::move(opened.error())));
    }
    const UniqueFd fd = std::move(*opened);
    const auto size = static_cast<std::uint64_t>(st.st_size);

    FileCursor cursor;
    if (const auto it = reader_->cursors.find(path); it != reader_->cursors.end()) cursor = it->second;
    const FileStamp now = stamp_of(st);
    bool same = cursor.seen.device == now.device && cursor.seen.inode == now.inode && size >= cursor.offset;
    // Written to without growing: rewritten in place, whatever its last line
    // now holds (an append always changes the length).
    if (same && size == cursor.seen.size && now != cursor.seen) same = false;
    if (same && cursor.offset > 0) {
      // A file rewritten in place no longer ends its read part with the
      // line read last.
      if (auto r = read_at(fd.get(), cursor.last_line_start, cursor.offset - cursor.last_line_start, chunk); !r) {
        return std::unexpected(Error(std::move(r.error())));
      }
      same = digest_of(chunk) == cursor.last_line_digest;
    }
    // Read again from its start; lines applied before that it no longer
    // holds stay applied.
    if (!same) cursor = FileCursor{};
    cursor.seen = now;
    if (size == cursor.offset) {
      next.emplace(path, cursor);
      continue;
    }

    if (auto r = owned_files::check_size(path, size - cursor.offset, owned_files::kMaxLogFileBytes); !r) {
      return std::unexpected(Error(std::move(r.error())));
    }
    // Room for the padding the JSON readers want after the text, so that
    // adding it never moves the text.
    chunk.reserve(static_cast<std::size_t>(size - cursor.offset) +
                  std::max(line_scan::padding(), JsonTextReader::padding()));
    if (auto r = read_at(fd.get(), cursor.offset, size - cursor.offset, chunk); !r) {
      return std::unexpected(Error(std::move(r.error())));
    }
    // Only whole lines: a line still being written waits for its line feed.
    const std::size_t end = chunk.rfind('\n');
    if (end == std::string::npos) {
      next.emplace(path, cursor);
      continue;
    }
    if (!cursor.foreign) {
      // A file whose kind is not settled is read from its start: what was
      // just read is the whole file, and is not read again to judge it.
      auto foreign = cursor.offset == 0 ? read::is_foreign_log_text(path, ctx.main_log_path, ctx.own_did,
                                                                    ctx.keystore_dir, ctx.storage, chunk)
                                        : read::is_foreign_log(path, ctx.main_log_path, ctx.own_did,
                                                               ctx.keystore_dir, ctx.storage);
      if (!foreign) return std::unexpected(std::move(foreign.error()));
      cursor.foreign = *foreign;
    }
    chunk.resize(end + 1);
    // simdjson's check runs at memory speed; the exact error is looked for
    // only in a chunk it refuses.
    if (auto bad = simdjson::validate_utf8(chunk.data(), chunk.size()) ? std::nullopt : qz_base::check_utf8(chunk)) {
      if (*cursor.foreign) return std::unexpected(Error::malformed("foreign log", "not valid UTF-8: " + bad->message()));
      return std::unexpected(Error::malformed("log file", "log file is not valid UTF-8: " + bad->message()));
    }
    if (*cursor.foreign && !reader_->kits) {
      auto kits = load_foreign_kits(ctx);
      if (!kits) return std::unexpected(std::move(kits.error()));
      reader_->kits = std::move(*kits);
    }

    std::vector<ReadEntry> own_lines;
    std::vector<std::pair<std::size_t, std::string>> own_line_envelopes;
    // Every line is followed in memory by the readable bytes the JSON
    // readers want after a text, so none is copied to be read.
    const std::size_t whole = chunk.size();
    chunk.append(std::max(line_scan::padding(), JsonTextReader::padding()), ' ');
    std::string_view rest(chunk.data(), whole);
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
      if (const line_scan::HeadFields head = scanner.scan_padded(line); head.object) {
        if (!head.event_type || !admin_replay::is_admin_event_type(*head.event_type)) continue;
        if (head.row_hash && head.device_identity && row_hashes_.contains(*head.row_hash)) {
          if (*head.device_identity == ctx.own_did) {
            continue;
          } else if (head.sequence) {
            const auto at = coord_to_row_hash_.find(
                std::make_tuple(*head.device_identity, *head.event_type, *head.sequence));
            if (at != coord_to_row_hash_.end() && at->second == *head.row_hash) continue;
          }
        }
      }
      if (*cursor.foreign) {
        auto parsed = json.parse_padded(line);
        if (!parsed) continue;  // as the replay leaves it out
        if (!parsed->is_object()) return std::unexpected(Error::malformed("envelope", "expected JSON object"));
        if (!is_admin_line(*parsed)) continue;
        if (own_trust_line(*parsed)) own_envelopes.emplace_back(batch.size(), line);
        PlaintextMap plaintext = open_foreign_groups(*reader_->kits, *parsed, json);
        batch.push_back(merged(ReadEntry{std::move(*parsed), std::move(plaintext)}));
      } else {
        auto parsed = json.parse_padded(line);
        if (!parsed || !parsed->is_object() || !is_admin_line(*parsed)) continue;
        std::optional<PlaintextMap> plaintext = open_own_groups(ctx, *parsed, json);
        if (!plaintext) continue;
        if (own_trust_line(*parsed)) own_line_envelopes.emplace_back(own_lines.size(), line);
        own_lines.push_back(ReadEntry{std::move(*parsed), std::move(*plaintext)});
      }
    }
    chunk.resize(whole);
    // Lines absorbed from other devices open with the keystore's kits, as
    // the replay opens them.
    read::detail::open_other_devices_lines(ctx, own_lines);
    for (auto& [at, envelope] : own_line_envelopes) own_envelopes.emplace_back(batch.size() + at, std::move(envelope));
    for (ReadEntry& entry : own_lines) batch.push_back(merged(std::move(entry)));

    const std::size_t before_last = chunk.size() >= 2 ? chunk.rfind('\n', chunk.size() - 2) : std::string::npos;
    const std::size_t line_start = before_last == std::string::npos ? 0 : before_last + 1;
    cursor.last_line_start = cursor.offset + line_start;
    cursor.last_line_digest = digest_of(std::string_view(chunk).substr(line_start));
    cursor.offset += chunk.size();
    next.emplace(path, cursor);
  }

  // Which lines count follows this device's publishers. When they changed
  // for a group that a folded line of another device was judged for, that
  // judgement may go the other way now, and the document is folded again
  // from the logs; any other change leaves every judgement as it was, and
  // the new lines fold onto the document. The publishers are looked at
  // again only when a line was read or the keystore's publisher keys
  // changed.
  // The keystore is listed again only when its folder changed.
  const DirStamp keystore = dir_stamp_of(ctx.keystore_dir);
  const bool relist = !reader_->own || !reader_->keystore || *reader_->keystore != keystore || !settled(keystore);
  auto published = relist ? admin_replay::published_groups(ctx.storage, ctx.keystore_dir)
                          : Result<admin_replay::Names>(reader_->published);
  if (!published) return std::unexpected(std::move(published.error()));
  reader_->keystore = keystore;
  const bool keys_changed = !reader_->own || *published != reader_->published;
  if (!reader_->own) {
    reader_->own.emplace(std::string(ctx.own_did), admin_replay::Names{});
    admin_replay::KeptRecords noted;
    for (const auto& [group, devices] : own_recorded_) noted.publishers[group] = devices;
    reader_->own->add_kept(noted);
  }
  // This device's records kept in the keystore: all of them at first, then
  // what was appended since. Every record comes with an own line in the
  // logs (or lines read with it), so the file is looked at again only when
  // lines arrived or the keys changed: a catch-up that finds nothing new
  // costs no look.
  bool kept_changed = false;
  if (!reader_->kept_read) {
    auto kept = own_records_file::ensure(own_records_file::sources_of(*runtime_), &reader_->kept_mark);
    if (!kept) return std::unexpected(std::move(kept.error()));
    reader_->own->add_kept(std::move(*kept));
    reader_->kept_read = kept_changed = true;
  } else if (keys_changed || !batch.empty()) {
    auto kept = own_records_file::read(ctx.keystore_dir, ctx.own_did, &reader_->kept_mark);
    if (!kept) return std::unexpected(std::move(kept.error()));
    if (*kept && !(*kept)->empty()) {
      reader_->own->add_kept(std::move(**kept));
      kept_changed = true;
    }
  }
  if (keys_changed) reader_->published = *published;
  if (keys_changed || kept_changed || !batch.empty() || !fold_publishers_) {
    reader_->own->set_published(std::move(*published));
    // Some earlier builds left out this device's own facts about a group it
    // records another device as publishing, its own record of the group
    // included; a snapshot of its own lines that such a build saved lacks
    // the group, and is folded again. The group records arriving now are
    // not in it yet.
    if (std::exchange(restored_own_, false)) {
      std::set<std::string, std::less<>> arriving;
      for (const Json& env : batch) {
        if (text_of(env, "event_type") != "qz.group.added" || text_of(env, "device_identity") != ctx.own_did) continue;
        if (const std::string* group = string_member(env, "group")) arriving.insert(*group);
      }
      if (lacks_an_own_group(state_, reader_->own->kept(), reader_->published, ctx.own_did, arriving)) {
        reset_fold();
        return sync_from_runtime();
      }
    }
    // A line naming this device counts toward its records when they hold
    // what it records already, or when this device signed it: checked once,
    // as the records take it, from its text as written (read again only
    // then).
    admin_replay::OwnSignatures signatures{std::string(ctx.own_did)};
    const auto take_own_trust_line = [&](const Json& env, std::string_view written) {
      if (!is_admin_line(env)) return;
      const auto reduced = admin_reduce::reduce(env);
      if (!reduced) return;
      const std::string device = text_of(env, "device_identity");
      if (reader_->own->kept().holds(*reduced)) {
        reader_->own->add(device, *reduced);
      } else if (const auto line = parse_json(written)) {
        reader_->own->add(device, *reduced, *line, signatures);
      }
    };
    auto envelope = own_envelopes.begin();
    for (std::size_t i = 0; i < batch.size(); ++i) {
      const Json& env = batch[i];
      if (envelope != own_envelopes.end() && envelope->first == i) {
        take_own_trust_line(env, envelope->second);
        ++envelope;
      } else if (!own_trust_line(env)) {
        reader_->own->add(text_of(env, "device_identity"), env);
      }
    }
    // The publishers judge lines of other devices only: a document of this
    // device's own lines, with none arriving, is folded under none yet.
    const bool judging = needs_fold_note(ctx.own_did) || std::ranges::any_of(batch, [&](const Json& env) {
                           const std::string* device = string_member(env, "device_identity");
                           return device == nullptr || *device != ctx.own_did;
                         });
    if (judging) {
      const admin_replay::PublisherMap& publishers = reader_->own->fact_publishers();
      if (fold_publishers_ && *fold_publishers_ != publishers &&
          judged_group_changed(*fold_publishers_, publishers, judged_)) {
        reset_fold();
        return sync_from_runtime();
      }
      if (!fold_publishers_ || *fold_publishers_ != publishers) {
        fold_publishers_ = publishers;
        note_dirty_ = true;
      }
    }
  }

  reader_->cursors = std::move(next);
  replay_envelopes(std::move(batch));
  return save_if_changed();
}

Result<std::uint64_t> AdminStateCache::refresh() {
  const std::uint64_t before = at_offset_;
  if (runtime_) {
    if (auto r = sync_from_runtime(); !r) return std::unexpected(std::move(r.error()));
  } else {
    replay_forward();
    if (auto r = save_if_changed(); !r) return std::unexpected(std::move(r.error()));
  }
  return at_offset_ > before ? at_offset_ - before : 0;
}

Result<Json> AdminStateCache::state() {
  if (auto r = sync_from_runtime(); !r) return std::unexpected(std::move(r.error()));
  return state_;
}

}  // namespace qz_core::admin_cache
