// The read entry points: plain and verified reads of one log or of the
// main log, and the stand-in records they produce.
#include "qz_core/runtime/read.hpp"

#include "qz_core/log_file.hpp"
#include "qz_core/runtime.hpp"
#include "runtime/read_internal.hpp"

namespace qz_core::read {

namespace {

[[nodiscard]] Status read_own(const ReadContext& ctx, const std::string& path, std::vector<ReadEntry>& out) {
  auto reader = LogFileReader::open(path, ctx.storage, LogFileReader::Lines::Complete);
  if (!reader) return std::unexpected(std::move(reader.error()));
  while (auto next = reader->next()) {
    if (!*next) {
      out.push_back(parse_error_entry(next->error().message()));
      continue;
    }
    Json v = std::move(**next);
    PlaintextMap plaintext;
    if (auto error = detail::open_groups(ctx.groups, v, detail::GroupWalk::Configured, plaintext, nullptr)) {
      out.push_back(parse_error_entry(std::move(*error)));
    } else {
      out.push_back(ReadEntry{std::move(v), std::move(plaintext)});
    }
  }
  return {};
}

}  // namespace

// ---- records ----

Json marker(std::string_view key) {
  Json m = Json::object();
  m[std::string(key)] = true;
  return m;
}

bool is_marker(const Json& value, std::string_view key) {
  if (!value.is_object()) return false;
  const auto it = value.find(key);
  return it != value.end() && it->is_boolean() && it->get<bool>();
}

ReadEntry parse_error_entry(std::string text) {
  Json envelope = Json::object();
  envelope["event_type"] = std::string(kParseErrorType);
  envelope["_parse_error"] = std::move(text);
  return ReadEntry{std::move(envelope), {}};
}

// ---- reading ----

Result<std::vector<ReadEntry>> read_from(const ReadContext& ctx, const std::string& path) {
  if (!ctx.storage.exists(path)) return std::vector<ReadEntry>{};
  auto foreign = is_foreign_log(path, ctx.main_log_path, ctx.own_did, ctx.keystore_dir, ctx.storage);
  if (!foreign) return std::unexpected(std::move(foreign.error()));
  if (*foreign) return detail::read_foreign(ctx, path);
  std::vector<ReadEntry> out;
  auto st = read_own(ctx, path, out);
  if (!st) return std::unexpected(std::move(st.error()));
  return out;
}

// The main log is this runtime's own by definition: its files are read
// without the foreign check.
Result<std::vector<ReadEntry>> read_raw(const ReadContext& ctx) {
  std::vector<ReadEntry> out;
  for (const std::string& file : main_log_files(ctx)) {
    auto st = read_own(ctx, file, out);
    if (!st) return std::unexpected(std::move(st.error()));
  }
  return out;
}

Result<ValidatedEntries> read_from_with_validity(const ReadContext& ctx, const std::string& path) {
  if (!ctx.storage.exists(path)) return ValidatedEntries{};
  auto foreign = is_foreign_log(path, ctx.main_log_path, ctx.own_did, ctx.keystore_dir, ctx.storage);
  if (!foreign) return std::unexpected(std::move(foreign.error()));
  if (*foreign) {
    auto refused = detail::refuse_foreign_verified(ctx);
    return std::unexpected(std::move(refused.error()));
  }
  ValidatedEntries out;
  if (auto st = detail::verify_files(ctx, std::span<const std::string>(&path, 1), out); !st) {
    return std::unexpected(std::move(st.error()));
  }
  return out;
}

Result<ValidatedEntries> read_raw_with_validity(const ReadContext& ctx) {
  ValidatedEntries out;
  if (auto st = detail::verify_files(ctx, main_log_files(ctx), out); !st) return std::unexpected(std::move(st.error()));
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
  return [&rt](std::string_view level, std::string_view event_type, Json fields) {
    return rt.emit(level, event_type, std::move(fields));
  };
}

}  // namespace qz_core::read
