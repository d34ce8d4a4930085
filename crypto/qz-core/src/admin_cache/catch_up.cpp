// Construction of a cache for a runtime and its catch-up: the admin lines
// appended to the runtime's admin logs since the last call (log_read.cpp
// reads them, moved_aside.cpp those rotation moved out of the main log),
// merged and folded.
#include <algorithm>
#include <iterator>
#include <set>
#include <unordered_set>
#include <utility>

#include "admin_cache/catch_up.hpp"
#include "qz_core/admin_reduce.hpp"
#include "qz_core/config.hpp"
#include "qz_core/pathutil.hpp"
#include "qz_core/runtime.hpp"
#include "qz_core/runtime/admin.hpp"
#include "qz_core/runtime/read.hpp"
#include "runtime/own_records_file.hpp"
#include "runtime/read_internal.hpp"

namespace qz_core::admin_cache {

namespace {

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
  Batch batch;
  LogReader logs(ctx, reader_->kits, row_hashes_, coord_to_row_hash_);
  MainLogWatch main_log = watch_main_log(*runtime_, !reader_->caught_up, reader_->cursors, !row_hashes_.empty());
  for (const std::string& path : reader_->logs.files_of(*runtime_)) {
    FileCursor cursor;
    if (const auto it = reader_->cursors.find(path); it != reader_->cursors.end()) cursor = it->second;
    auto read = logs.read(path, cursor, batch);
    if (!read) return std::unexpected(std::move(read.error()));
    if (!read->present) continue;
    if (path == runtime_->log_path()) {
      main_log.now = cursor.seen;
      main_log.now_met_applied = read->met_applied;
    }
    next.emplace(path, cursor);
  }
  // What rotation moved aside comes before the logs present.
  Batch aside;
  if (auto r = take_moved_aside(*runtime_, main_log, logs, aside); !r) return r;
  if (!aside.empty()) {
    aside.append(std::move(batch));
    batch = std::move(aside);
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
      for (const Json& env : batch.lines) {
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
    auto own_text = batch.own_texts.begin();
    for (std::size_t i = 0; i < batch.lines.size(); ++i) {
      const Json& env = batch.lines[i];
      const std::string device = text_of(env, "device_identity");
      if (own_text == batch.own_texts.end() || own_text->first != i) {
        // No text kept, no signature to check: such a line adds nothing.
        if (!own_trust_line(env, ctx.own_did)) reader_->own->add(device, env);
        continue;
      }
      const std::string_view written = (own_text++)->second;
      const auto reduced = admin_reduce::reduce(env);
      if (!reduced) continue;
      if (reader_->own->kept().holds(*reduced)) {
        reader_->own->add(device, *reduced);
      } else if (const auto line = parse_json(written)) {
        reader_->own->add(device, *reduced, *line, signatures);
      }
    }
    // The publishers judge lines of other devices only: a document of this
    // device's own lines, with none arriving, is folded under none yet.
    const bool judging = needs_fold_note(ctx.own_did) || std::ranges::any_of(batch.lines, [&](const Json& env) {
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
  reader_->caught_up = true;
  replay_envelopes(std::move(batch.lines));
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
  return shown_state();
}

}  // namespace qz_core::admin_cache
