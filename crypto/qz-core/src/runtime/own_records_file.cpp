#include "runtime/own_records_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>

#include <simdjson.h>

#include "owned_files.hpp"
#include "qz_base/text_trim.hpp"
#include "qz_core/admin_reduce.hpp"
#include "qz_core/fs_storage.hpp"
#include "qz_core/json_text_reader.hpp"
#include "qz_core/log_file.hpp"
#include "qz_core/log_rotation.hpp"
#include "qz_core/pathutil.hpp"
#include "qz_core/runtime.hpp"
#include "qz_core/unique_fd.hpp"
#include "runtime/line_scan.hpp"
#include "runtime/read_internal.hpp"

namespace qz_core::own_records_file {
namespace {

constexpr int kFormat = 1;

// A record is a few names; the file holds one per own trust line.
constexpr std::uint64_t kMaxFileBytes = owned_files::kMaxSnapshotFileBytes;

Json header(std::string_view own_did) {
  Json h = Json::object();
  h["own_records"] = kFormat;
  h["device"] = own_did;
  return h;
}

std::string dump(const Json& v) { return v.dump(-1, ' ', false, Json::error_handler_t::replace); }

// One line per record.
std::string lines_of(const KeptRecords& r) {
  std::string out;
  const auto put = [&out](Json v) {
    out += dump(v);
    out += '\n';
  };
  const auto record = [](std::string_view kind) {
    Json v = Json::object();
    v["kind"] = kind;
    return v;
  };
  for (const auto& [group, dids] : r.group_records) {
    for (const std::string& did : dids) {
      Json v = record("group_added");
      v["group"] = group;
      v["did"] = did;
      put(std::move(v));
    }
  }
  for (const auto& [group, dids] : r.publishers) {
    const auto named = r.group_records.find(group);
    for (const std::string& did : dids) {
      if (named != r.group_records.end() && named->second.contains(did)) continue;
      Json v = record("publisher");
      v["group"] = group;
      v["did"] = did;
      put(std::move(v));
    }
  }
  for (const auto& [key, as_of] : r.latest_as_of) {
    Json v = record("as_of");
    v["group"] = key.first;
    v["did"] = key.second;
    v["as_of"] = as_of;
    put(std::move(v));
  }
  for (const std::string& p : r.absorbed_packages) {
    Json v = record("package");
    v["sha256"] = p;
    put(std::move(v));
  }
  for (const std::string& p : r.compiled_peers) {
    Json v = record("peer");
    v["did"] = p;
    put(std::move(v));
  }
  for (const auto& [group, leaf, did] : r.added) {
    Json v = record("added");
    v["group"] = group;
    v["leaf"] = leaf;
    v["did"] = did ? Json(*did) : Json(nullptr);
    put(std::move(v));
  }
  for (const auto& [group, leaf] : r.revoked) {
    Json v = record("revoked");
    v["group"] = group;
    v["leaf"] = leaf;
    put(std::move(v));
  }
  return out;
}

// Takes one record line (simdjson reads the file's many small lines without
// building a document of each); one that does not read is passed over.
void take(simdjson::dom::element line, KeptRecords& out) {
  simdjson::dom::object v;
  if (line.get_object().get(v)) return;
  const auto text = [&v](const char* key) -> std::optional<std::string_view> {
    std::string_view s;
    if (v[key].get_string().get(s)) return std::nullopt;
    return s;
  };
  const auto leaf = [&v]() -> std::optional<std::uint64_t> {
    std::uint64_t n = 0;
    if (v["leaf"].get_uint64().get(n)) return std::nullopt;
    return n;
  };
  const auto kind = text("kind");
  if (!kind) return;
  const auto group = text("group");
  const auto did = text("did");
  if (*kind == "group_added" || *kind == "publisher") {
    if (!group || !did) return;
    out.publishers[std::string(*group)].emplace(*did);
    if (*kind == "group_added") out.group_records[std::string(*group)].emplace(*did);
  } else if (*kind == "as_of") {
    const auto as_of = text("as_of");
    if (!group || !did || !as_of) return;
    std::string& latest = out.latest_as_of[{std::string(*group), std::string(*did)}];
    if (*as_of > latest) latest = *as_of;
  } else if (*kind == "package") {
    if (const auto p = text("sha256")) out.absorbed_packages.emplace(*p);
  } else if (*kind == "peer") {
    if (did) out.compiled_peers.emplace(*did);
  } else if (*kind == "added") {
    const auto n = leaf();
    simdjson::dom::element who;
    if (!group || !n || v["did"].get(who)) return;
    if (who.is_null()) {
      out.added.emplace(std::string(*group), *n, std::nullopt);
    } else if (did) {
      out.added.emplace(std::string(*group), *n, std::string(*did));
    }
  } else if (*kind == "revoked") {
    if (const auto n = leaf(); group && n) out.revoked.emplace(std::string(*group), *n);
  }
}

// The lines of a text, each without its line feed; a last line without
// one (torn) is left out when `whole_only`.
template <class Fn>
void for_each_line(std::string_view text, bool whole_only, Fn&& fn) {
  while (!text.empty()) {
    const std::size_t lf = text.find('\n');
    if (lf == std::string_view::npos && whole_only) return;
    fn(text.substr(0, lf));
    text = lf == std::string_view::npos ? std::string_view() : text.substr(lf + 1);
  }
}

bool is_missing(const IoError& e) { return e.os_code == ENOENT; }

// The reduced admin event of one own merged admin object.
std::optional<admin_reduce::StateDelta> reduce_merged(std::string_view event_type, Json merged) {
  merged = read::apply_schema_defaults(event_type, std::move(merged));
  auto reduced = admin_reduce::reduce(merged);
  if (!reduced) return std::nullopt;
  return std::move(*reduced);
}

// What a line read from a log must show before its records are taken: this
// device's signature, looked at only when the line records something that
// neither `held` (when given) nor the records taken so far hold.
struct LineCheck {
  const KeptRecords* held = nullptr;
  admin_replay::OwnSignatures& signatures;
};

// The records of one own line as it stands in a log: its sealed fields
// opened with the runtime's keys, the header's device kept. Without
// `check` the line is taken as this device's (absorb verified it).
void add_line(const Sources& src, const Json& line, JsonTextReader& json, KeptRecords& out, LineCheck* check) {
  const std::string* type = admin_replay::admin_event_type(line);
  if (type == nullptr || !admin_replay::keeps_records(*type)) return;
  if (read::detail::text_member(line, "device_identity") != src.logs.device_did) return;
  PlaintextMap plaintext;
  if (read::detail::open_groups(src.groups, line, read::detail::GroupWalk::Configured, plaintext, nullptr, json)) {
    return;  // a damaged line records nothing
  }
  const std::string event_type = *type;
  Json merged = read::merge_envelope(ReadEntry{line, std::move(plaintext)});
  merged["device_identity"] = src.logs.device_did;
  const auto reduced = reduce_merged(event_type, std::move(merged));
  if (!reduced) return;
  if (check != nullptr) {
    if (out.holds(*reduced) || (check->held != nullptr && check->held->holds(*reduced))) return;
    // Anyone who can write where the logs are can write a line naming
    // this device: only its signature makes it this device's.
    if (!check->signatures.signed_by_own(line)) return;
  }
  out.add(*reduced);
}

[[nodiscard]] Status write_whole(const Sources& src, const KeptRecords& records) {
  std::string text = dump(header(src.logs.device_did));
  text += '\n';
  text += lines_of(records);
  const std::string path = path_in(src.keystore_dir);
  auto done = src.logs.storage.with_advisory_lock(path + ".lock", [&]() -> IoStatus {
    return owned_files::replace_file(path, ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()),
                                     0600);
  });
  if (!done) return std::unexpected(Error(std::move(done.error())));
  return {};
}

// Appends to the file there; NotFound when there is none (or it is no file
// of this device's), the file untouched.
[[nodiscard]] IoStatus append(const Sources& src, const KeptRecords& records, bool sync) {
  const std::string text = lines_of(records);
  if (text.empty()) return {};
  const std::string path = path_in(src.keystore_dir);
  return src.logs.storage.with_advisory_lock(path + ".lock", [&]() -> IoStatus {
    struct stat st{};
    auto opened = owned_files::open_entry(path, O_RDWR | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0,
                                          owned_files::Entry::File, &st);
    if (!opened) return std::unexpected(std::move(opened.error()));
    const UniqueFd fd = std::move(*opened);
    // Only a file of this format and this device takes records; anything
    // else is made anew.
    const std::string head = dump(header(src.logs.device_did)) + "\n";
    std::string first;
    if (!S_ISREG(st.st_mode)) return std::unexpected(IoError::from_errno(ENOENT));
    if (auto r = read_at(fd.get(), 0, head.size(), first); !r) return r;
    if (first != head) return std::unexpected(IoError::from_errno(ENOENT));
    // A writer that died mid-record left a torn line: cut, else the first
    // record appended would be glued to it.
    if (auto mended = mend_log_end(fd.get()); !mended) return std::unexpected(std::move(mended.error()));
    return append_whole(fd.get(), ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), sync);
  });
}

// Every log the replay reads, then the main log's rotated backups (those
// another user made passed over).
[[nodiscard]] Result<KeptRecords> fill(const Sources& src) {
  KeptRecords out;
  std::vector<std::string> files = admin_replay::replay_log_files(src.logs);
  const std::string& main_log = src.logs.main_log_path;
  for (const std::uint64_t k :
       log_rotation::usable_backups(main_log, std::numeric_limits<std::uint64_t>::max(), src.logs.storage)) {
    files.push_back(log_rotation::path_with_backup_suffix(main_log, k));
  }
  for (const std::string& path : files) {
    // A line whose records an earlier file gave is not checked again.
    auto records = records_in_log(src, path, &out);
    if (!records) return std::unexpected(std::move(records.error()));
    out.merge(*records);
  }
  return out;
}

}  // namespace

Sources sources_of(const Runtime& rt) {
  return Sources{{*rt.storage(), rt.config(), rt.yaml_dir(), rt.device_key().did(), rt.log_path()},
                 rt.keystore_dir(),
                 rt.groups()};
}

std::string path_in(const std::string& keystore_dir) {
  return pathutil::join_path(keystore_dir, std::string(kFileName));
}

Result<std::optional<KeptRecords>> read(const std::string& keystore_dir, std::string_view own_did, Mark* mark) {
  // Never through a link, and in a folder others can write only a file of
  // this user's: records decide whom this device trusts.
  const std::string path = path_in(keystore_dir);
  struct stat st{};
  auto fd = owned_files::open_entry(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0, owned_files::Entry::File,
                                    &st);
  if (fd && !S_ISREG(st.st_mode)) fd = std::unexpected(IoError::from_errno(S_ISDIR(st.st_mode) ? EISDIR : EINVAL));
  if (!fd) {
    if (!is_missing(fd.error())) return std::unexpected(Error(std::move(fd.error())));
    if (mark != nullptr) *mark = Mark{};
    return std::optional<KeptRecords>();
  }
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (auto r = owned_files::check_size(path, size, kMaxFileBytes); !r) {
    return std::unexpected(Error(std::move(r.error())));
  }
  // The same file, not cut since: only what was appended after the mark is
  // read (the file is only ever appended to).
  const Mark at{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino), 0};
  const bool onward = mark != nullptr && mark->offset > 0 && mark->device == at.device && mark->inode == at.inode &&
                      size >= mark->offset;
  const std::uint64_t from = onward ? mark->offset : 0;
  // The text is followed by the readable bytes simdjson wants after a
  // line, so that no line is copied to be read.
  std::string text;
  text.reserve(static_cast<std::size_t>(size - from) + simdjson::SIMDJSON_PADDING);
  if (auto r = read_at(fd->get(), from, static_cast<std::size_t>(size - from), text); !r) {
    return std::unexpected(Error(std::move(r.error())));
  }
  const std::size_t length = text.size();
  text.append(simdjson::SIMDJSON_PADDING, ' ');
  std::string_view records(text.data(), length);
  if (!onward) {
    const std::size_t first = records.find('\n');
    if (first == std::string_view::npos || records.substr(0, first) != dump(header(own_did))) {
      if (mark != nullptr) *mark = Mark{};
      return std::optional<KeptRecords>();
    }
    records.remove_prefix(first + 1);
  }
  KeptRecords out;
  simdjson::dom::parser parser;
  for_each_line(records, true, [&](std::string_view line) {
    simdjson::dom::element v;
    if (!parser.parse(line.data(), line.size(), false).get(v)) take(v, out);
  });
  if (mark != nullptr) {
    // Past the last whole record: a torn one is read again once whole.
    const std::size_t end = std::string_view(text.data(), length).rfind('\n');
    *mark = at;
    mark->offset = from + (end == std::string_view::npos ? 0 : end + 1);
  }
  return std::optional<KeptRecords>(std::move(out));
}

Result<KeptRecords> records_in_log(const Sources& src, const std::string& path, const KeptRecords* held) {
  KeptRecords out;
  auto bytes = owned_files::read_regular(path, owned_files::kMaxLogFileBytes);
  if (!bytes) {
    if (is_missing(bytes.error())) return out;
    return std::unexpected(Error(std::move(bytes.error())));
  }
  const std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  // Only this device's own lines of the kinds that keep records are built
  // and opened; the header scan settles every other line.
  line_scan::Scanner scanner;
  JsonTextReader json;
  admin_replay::OwnSignatures signatures(std::string(src.logs.device_did));
  LineCheck check{held, signatures};
  for_each_line(text, false, [&](std::string_view line) {
    line = qz_base::trim_white_space(line);
    if (line.empty()) return;
    const line_scan::HeadFields head = scanner.scan(line);
    if (!head.object || !head.event_type || !admin_replay::keeps_records(*head.event_type) ||
        head.device_identity != src.logs.device_did) {
      return;
    }
    auto v = parse_json(line);
    if (v && v->is_object()) add_line(src, *v, json, out, &check);
  });
  return out;
}

KeptRecords records_of_fields(std::string_view event_type, const Json& fields) {
  KeptRecords out;
  if (!admin_replay::keeps_records(event_type) || !fields.is_object()) return out;
  Json merged = fields;
  merged["event_type"] = event_type;
  if (const auto reduced = reduce_merged(event_type, std::move(merged))) out.add(*reduced);
  return out;
}

KeptRecords records_of_lines(const Sources& src, const std::vector<const Json*>& lines) {
  KeptRecords out;
  JsonTextReader json;
  for (const Json* line : lines) add_line(src, *line, json, out, nullptr);
  return out;
}

Result<KeptRecords> ensure(const Sources& src, Mark* mark) {
  auto kept = read(src.keystore_dir, src.logs.device_did, mark);
  if (!kept) return std::unexpected(std::move(kept.error()));
  if (*kept) return std::move(**kept);
  auto found = fill(src);
  if (!found) return std::unexpected(std::move(found.error()));
  if (auto written = write_whole(src, *found); !written && !found->empty()) {
    return std::unexpected(std::move(written.error()));
  }
  return found;
}

Status prepare(const Sources& src) {
  struct stat st{};
  if (::lstat(path_in(src.keystore_dir).c_str(), &st) == 0) return {};
  auto kept = ensure(src);
  if (!kept) return std::unexpected(std::move(kept.error()));
  return {};
}

Status keep(const Sources& src, const KeptRecords& records, bool sync) {
  if (records.empty()) return {};
  auto appended = append(src, records, sync);
  if (appended) return {};
  if (!is_missing(appended.error())) return std::unexpected(Error(std::move(appended.error())));
  // None kept yet: made from the logs, which hold these records' lines
  // too, and the records themselves.
  auto found = fill(src);
  if (!found) return std::unexpected(std::move(found.error()));
  found->merge(records);
  return write_whole(src, *found);
}

bool keep_before_rotation(const Sources& src) {
  auto kept = read(src.keystore_dir, src.logs.device_did);
  if (!kept) return false;
  if (!*kept) return ensure(src).has_value();
  // Lines whose records are kept already are not checked again.
  auto in_log = records_in_log(src, src.logs.main_log_path, &**kept);
  if (!in_log) return false;
  return keep(src, (*kept)->missing_from(*in_log), /*sync=*/true).has_value();
}

}  // namespace qz_core::own_records_file
