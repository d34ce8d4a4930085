// The read entry points: plain and verified reads of one log or of the
// main log, and the stand-in records they produce.
#include "qz_core/runtime/read.hpp"

#include "qz_core/log_file.hpp"
#include "qz_core/runtime.hpp"
#include "runtime/read_internal.hpp"

namespace qz_core::read {

namespace {

// Reads one log as this device's own: each complete line becomes one entry, in file order. A line
// the reader cannot parse becomes a parse-error entry and the walk goes on. So does a line whose
// group member is not base64 or whose payload is not JSON. Only a failure to open the file ends
// the read with an error.
[[nodiscard]] Status read_own(const ReadContext& ctx, const std::string& path, const EntrySink& sink) {
  auto reader = LogFileReader::open(path, ctx.storage, LogFileReader::Lines::Complete);
  if (!reader) return std::unexpected(std::move(reader.error()));
  JsonTextReader json;
  while (auto next = reader->next()) {
    if (!*next) {
      sink(parse_error_entry(next->error().message()));
      continue;
    }
    Json v = std::move(**next);
    PlaintextMap plaintext;
    // Only the configured groups are opened, so a member this runtime holds no key for leaves no
    // plaintext rather than a marker. A null row-group pointer means no row-hash inputs are
    // gathered.
    if (auto error = detail::open_groups(ctx.groups, v, detail::GroupWalk::Configured, plaintext, nullptr, json)) {
      // The plaintext already filled for earlier groups is dropped: the whole line's entry is the
      // parse-error record.
      sink(parse_error_entry(std::move(*error)));
    } else {
      sink(ReadEntry{std::move(v), std::move(plaintext)});
    }
  }
  return {};
}

// Builds a sink that appends whatever arguments it gets to `out`, so one helper serves both the
// plain sink (an entry) and the validated sink. It holds `out` by reference and must not outlive
// it.
template <class Entry>
auto collect_into(std::vector<Entry>& out) {
  return [&out](auto&&... parts) { out.emplace_back(std::forward<decltype(parts)>(parts)...); };
}

}  // namespace

// ---- records ----

Json marker(std::string_view key) {
  Json m = Json::object();
  m[std::string(key)] = true;
  return m;
}

// Only a boolean true under `key` counts, and other members are ignored: {"k": true, "x": 1} is a
// "k" marker, while {"k": 1} is not.
bool is_marker(const Json& value, std::string_view key) {
  if (!value.is_object()) return false;
  const auto it = value.find(key);
  return it != value.end() && it->is_boolean() && it->get<bool>();
}

// The record has an empty plaintext map, so flattening shows only the envelope's type and the
// message.
ReadEntry parse_error_entry(std::string text) {
  Json envelope = Json::object();
  envelope["event_type"] = std::string(kParseErrorType);
  envelope["_parse_error"] = std::move(text);
  return ReadEntry{std::move(envelope), {}};
}

// ---- reading ----

Status read_from_each(const ReadContext& ctx, const std::string& path, const EntrySink& sink,
                      ForeignBadLines bad_lines) {
  // A missing log is not an error: the read succeeds and the sink receives nothing.
  if (!ctx.storage.exists(path)) return {};
  auto foreign = is_foreign_log(path, ctx.main_log_path, ctx.own_did, ctx.keystore_dir, ctx.storage);
  if (!foreign) return std::unexpected(std::move(foreign.error()));
  if (*foreign) {
    // A foreign read gathers its rows over one pass per group first.
    auto entries = detail::read_foreign(ctx, path, bad_lines);
    if (!entries) return std::unexpected(std::move(entries.error()));
    // Foreign entries reach the sink only after the whole log has been read. If the foreign read
    // fails, the sink receives none of them.
    for (ReadEntry& e : *entries) sink(std::move(e));
    return {};
  }
  return read_own(ctx, path, sink);
}

// The main log is this runtime's own by definition: its files are read
// without the foreign check.
Status read_raw_each(const ReadContext& ctx, const EntrySink& sink) {
  // Files are read in the order main_log_files gives. The first failing file stops the walk, but
  // entries from the files before it have already gone to the sink.
  for (const std::string& file : main_log_files(ctx)) {
    if (auto st = read_own(ctx, file, sink); !st) return st;
  }
  return {};
}

Status read_from_with_validity_each(const ReadContext& ctx, const std::string& path, const ValidatedSink& sink) {
  if (!ctx.storage.exists(path)) return {};
  auto foreign = is_foreign_log(path, ctx.main_log_path, ctx.own_did, ctx.keystore_dir, ctx.storage);
  if (!foreign) return std::unexpected(std::move(foreign.error()));
  // A verified read of another device's log is always refused, with a message naming the reader
  // material found in the keystore.
  if (*foreign) return detail::refuse_foreign_verified(ctx);
  // A one-element span lets a single path go through the same chain walk as the main log's files.
  return detail::verify_files(ctx, std::span<const std::string>(&path, 1), sink);
}

Status read_raw_with_validity_each(const ReadContext& ctx, const ValidatedSink& sink) {
  return detail::verify_files(ctx, main_log_files(ctx), sink);
}

Result<std::vector<ReadEntry>> read_from(const ReadContext& ctx, const std::string& path, ForeignBadLines bad_lines) {
  std::vector<ReadEntry> out;
  // On failure the partly filled vector is discarded, so the caller gets either all entries or
  // only the error.
  if (auto st = read_from_each(ctx, path, collect_into(out), bad_lines); !st) {
    return std::unexpected(std::move(st.error()));
  }
  return out;
}

Result<std::vector<ReadEntry>> read_raw(const ReadContext& ctx) {
  std::vector<ReadEntry> out;
  if (auto st = read_raw_each(ctx, collect_into(out)); !st) return std::unexpected(std::move(st.error()));
  return out;
}

Result<ValidatedEntries> read_from_with_validity(const ReadContext& ctx, const std::string& path) {
  ValidatedEntries out;
  if (auto st = read_from_with_validity_each(ctx, path, collect_into(out)); !st) {
    return std::unexpected(std::move(st.error()));
  }
  return out;
}

Result<ValidatedEntries> read_raw_with_validity(const ReadContext& ctx) {
  ValidatedEntries out;
  if (auto st = read_raw_with_validity_each(ctx, collect_into(out)); !st) {
    return std::unexpected(std::move(st.error()));
  }
  return out;
}

// ---- a runtime's reads ----

ReadContext context_of(const Runtime& rt) {
  return ReadContext{
      .config = rt.config(),
      .groups = rt.groups(),
      .own_did = rt.device_key().did(),
      .keystore_dir = rt.keystore_dir(),
      .main_log_path = rt.log_path(),
      .main_writers = &rt.main_writers(),
      .storage = *rt.storage(),
  };
}

EmitFn emit_through(Runtime& rt) {
  // Captures `rt` by reference: the returned function must not be called after the runtime is
  // gone.
  return [&rt](std::string_view level, std::string_view event_type, Json fields) {
    return rt.emit(level, event_type, std::move(fields));
  };
}

}  // namespace qz_core::read
