// The admin-log snapshot: export's scan of the admin envelopes and
// absorb's merge of another device's envelopes.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <map>
#include <set>

#include <simdjson.h>

#include "files.hpp"
#include "qz_base/utf8.hpp"
#include "qz_core/admin_cache.hpp"
#include "qz_core/fs_storage.hpp"
#include "qz_core/log_file.hpp"
#include "qz_core/qzpkg/manifest.hpp"
#include "qz_core/qzpkg/zip.hpp"
#include "qz_core/runtime.hpp"
#include "qz_core/runtime/admin.hpp"
#include "qz_core/runtime/read.hpp"
#include "qz_core/unique_fd.hpp"
#include "runtime/line_scan.hpp"
#include "runtime/own_records_file.hpp"
#include "runtime_export_internal.hpp"
#include "qz_base/text_trim.hpp"

namespace qz_core::runtime_export {
namespace {

constexpr std::size_t kMaxSnapshotLineBytes = admin_replay::kMaxAdminLineBytes;

using RevokedLeaves = std::map<std::pair<std::string, std::uint64_t>, std::optional<std::string>>;

std::optional<std::uint64_t> u64_member(const Json& v, std::string_view key) {
  const auto it = v.find(key);
  if (it == v.end()) return std::nullopt;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(it->get<std::int64_t>());
  return std::nullopt;
}

const std::string* str_member(const Json& v, std::string_view key) {
  const auto it = v.find(key);
  return it != v.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

// Lines split at "\n" (one "\r" before it dropped), trimmed, with their
// line numbers from 1; empty lines left out.
template <class Fn>
void for_each_line(std::string_view text, Fn&& fn) {
  std::size_t number = 0;
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    ++number;
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = qz_base::trim_white_space(line);
    if (!line.empty()) fn(number, line);
  }
}

void raise_clock(qzpkg::Clock& clock, std::string_view device, std::string_view event_type, std::uint64_t seq) {
  auto& inner = clock[std::string(device)];
  if (seq == 0) return;
  auto& stored = inner[std::string(event_type)];
  if (seq > stored) stored = seq;
}

// Whole logs are checked with the vectorised validator; the byte-wise
// check runs only to describe a failure.
bool utf8_valid(std::string_view text) { return simdjson::validate_utf8(text.data(), text.size()); }

// A file's text, or none when it does not exist; an unreadable or non-UTF-8
// file is an I/O error.
[[nodiscard]] Result<std::optional<std::string>> read_text(const std::string& path) {
  auto bytes = files::read_file(path, owned_files::kMaxLogFileBytes);
  if (!bytes) {
    const Error::Io* io = bytes.error().get<Error::Io>();
    if (io != nullptr && io->error.os_code == ENOENT) return std::optional<std::string>();
    return std::unexpected(std::move(bytes.error()));
  }
  std::string text(bytes->begin(), bytes->end());
  if (!utf8_valid(text)) {
    return std::unexpected(Error(IoError::custom(IoErrorKind::InvalidData, "stream did not contain valid UTF-8")));
  }
  return std::optional<std::string>(std::move(text));
}

struct ScanResult {
  std::string body;
  qzpkg::Clock clock;
  std::uint64_t event_count = 0;
  std::optional<std::string> head_row_hash;
};

// Whether a line is an admin envelope not yet taken; marks it taken.
bool take(const line_scan::HeadFields& f, std::string_view line, std::set<std::string, std::less<>>& taken) {
  if (!f.object || !f.event_type || !admin_replay::is_admin_event_type(*f.event_type)) return false;
  // A line written before emit refused longer ones stays out: absorb would
  // refuse the whole snapshot for it, and every later one with it.
  if (line.size() > kMaxSnapshotLineBytes) return false;
  if (!f.row_hash || f.row_hash->empty() || taken.contains(*f.row_hash) || !f.sequence) return false;
  taken.emplace(*f.row_hash);
  return true;
}

// Takes one line when it is an admin envelope not yet taken.
void take_envelope(const line_scan::HeadFields& f, std::string_view line, std::set<std::string, std::less<>>& taken,
                   ScanResult& out) {
  if (!take(f, line, taken)) return;
  out.body.append(line);
  out.body += '\n';
  raise_clock(out.clock, f.device_identity.value_or(std::string_view()), *f.event_type, *f.sequence);
  ++out.event_count;
  out.head_row_hash = std::string(*f.row_hash);
}

// The logs a snapshot is taken from and absorb counts as held: those the
// admin replay reads, so that a snapshot carries every line admin_state()
// folds, whatever template the logs are written under. The absorb target
// is among them once it exists.
struct AdminLogs {
  std::string absorb_target;     // where absorbed lines are appended
  std::vector<std::string> all;  // in replay-list order, each once
};

AdminLogs admin_logs(const Runtime& rt) {
  return AdminLogs{admin_replay::absorbed_log_path(rt.yaml_dir(), rt.config()), admin_replay::replay_log_files(rt)};
}

// Appends `lines` to `path` under the log's ".emit.lock", the lock the
// emit path takes, in one append synced to disk: all of them or, when a
// write or the sync fails (a full disk), none, the file cut back to its
// size before. A last line torn by a writer that died is mended first
// (mend_log_end), else the first appended line would be glued to it.
// Returns the lines written.
[[nodiscard]] Result<std::uint64_t> append_lines(const Runtime& rt, const std::string& path, const std::vector<const Json*>& lines) {
  const std::filesystem::path target(path);
  if (auto d = files::create_dirs(target.parent_path().string(), 0755); !d) return std::unexpected(std::move(d.error()));
  std::optional<Error> failure;
  const auto failed = [&failure](IoError e) -> IoStatus {
    failure = Error(e);
    return std::unexpected(std::move(e));
  };
  auto locked = rt.storage()->with_advisory_lock(path + ".emit.lock", [&]() -> IoStatus {
    auto opened = owned_files::open_entry(path, O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0666, owned_files::Entry::Log);
    if (!opened) return failed(std::move(opened.error()));
    const UniqueFd fd = std::move(*opened);
    if (auto mended = mend_log_end(fd.get()); !mended) return failed(std::move(mended.error()));
    std::string text;
    for (const Json* v : lines) {
      // Compact, members as received.
      text += v->dump(-1, ' ', false, Json::error_handler_t::replace);
      text += '\n';
    }
    const ByteView bytes(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
    if (auto r = append_whole(fd.get(), bytes, /*sync=*/true); !r) return failed(std::move(r.error()));
    return {};
  });
  if (failure) return std::unexpected(std::move(*failure));
  if (!locked) return std::unexpected(Error(std::move(locked.error())));
  return lines.size();
}

// Whether `text` holds a line whose row hash is not in `held`: a line this
// installation does not have, whatever the clock says.
bool holds_unheld_line(std::string_view text, const std::set<std::string, std::less<>>& held) {
  line_scan::Scanner scanner;
  bool unheld = false;
  for_each_line(text, [&](std::size_t, std::string_view line) {
    if (unheld) return;
    const line_scan::HeadFields f = scanner.scan(line);
    unheld = !f.row_hash || !held.contains(*f.row_hash);
  });
  return unheld;
}

}  // namespace

Result<SnapshotLines> admin_snapshot_lines(const Runtime& rt) {
  const AdminLogs logs = admin_logs(rt);
  SnapshotLines out;
  std::set<std::string, std::less<>> taken;
  std::map<std::string, std::size_t, std::less<>> device_index;
  line_scan::Scanner scanner;
  for (const std::string& path : logs.all) {
    auto text = read_text(path);
    if (!text) return std::unexpected(std::move(text.error()));
    if (!*text) continue;
    // The lines point into the text: a deque never moves what it holds.
    const std::string& kept = out.texts.emplace_back(std::move(**text));
    for_each_line(kept, [&](std::size_t, std::string_view line) {
      const line_scan::HeadFields f = scanner.scan(line);
      if (!take(f, line, taken)) return;
      const std::string_view device = f.device_identity.value_or(std::string_view());
      auto it = device_index.find(device);
      if (it == device_index.end()) {
        it = device_index.emplace(std::string(device), out.devices.size()).first;
        out.devices.emplace_back(device);
      }
      raise_clock(out.clock, device, *f.event_type, *f.sequence);
      out.lines.push_back({line, it->second, std::string(*f.event_type), *f.sequence, std::string(*f.row_hash)});
    });
  }
  return out;
}

// What the scan took is summed up again over the kept devices' lines, from
// the fields the scan kept: no line is parsed twice.
SnapshotContent snapshot_of(const SnapshotLines& lines, const std::vector<bool>& keep) {
  SnapshotContent c;
  const SnapshotLines::Line* head = nullptr;
  for (const SnapshotLines::Line& line : lines.lines) {
    if (!keep[line.device]) continue;
    c.body.insert(c.body.end(), line.text.begin(), line.text.end());
    c.body.push_back('\n');
    raise_clock(c.clock, lines.devices[line.device], line.event_type, line.sequence);
    ++c.event_count;
    head = &line;
  }
  if (head != nullptr) c.head_row_hash = head->row_hash;
  return c;
}

Result<SnapshotContent> admin_snapshot_content(const Runtime& rt) {
  auto lines = admin_snapshot_lines(rt);
  if (!lines) return std::unexpected(std::move(lines.error()));
  SnapshotContent c = snapshot_of(*lines, std::vector<bool>(lines->devices.size(), true));
  if (auto state = rt.admin_state()) {
    // A reader known only from the kept records has no line in the
    // snapshot, and a record without a kit digest is one an earlier build
    // could not read: the state is what the carried lines give.
    std::erase_if(state->recipients, [](const AdminRecipientRecord& r) { return !r.kit_sha256; });
    c.state = to_json(*state);
  }
  return c;
}

Result<AbsorbReceipt> absorb_admin_log_snapshot(const Runtime& rt, const qzpkg::Manifest& m,
                                                const qzpkg::BodyMembers& body) {
  const auto reject = [&](std::string reason) { return receipts::rejected_receipt(m.kind, std::move(reason)); };
  // Another ceremony's history would rewrite this one's state.
  if (m.ceremony_id != rt.config().ceremony.id) {
    return reject("admin_log_snapshot belongs to ceremony " + qz_core::quoted(m.ceremony_id) +
                  ", but this runtime's ceremony is " + qz_core::quoted(rt.config().ceremony.id));
  }

  // What this installation already holds.
  const AdminLogs logs = admin_logs(rt);
  std::set<std::string, std::less<>> row_hashes;
  qzpkg::Clock local_clock;
  RevokedLeaves revoked;
  line_scan::Scanner scanner;
  for (const std::string& path : logs.all) {
    auto text = read_text(path);
    if (!text) return std::unexpected(std::move(text.error()));
    if (!*text) continue;
    for_each_line(**text, [&](std::size_t, std::string_view line) {
      const line_scan::HeadFields f = scanner.scan(line);
      if (!f.object) return;
      if (f.row_hash) row_hashes.emplace(*f.row_hash);
      if (f.device_identity && f.event_type && f.sequence) {
        raise_clock(local_clock, *f.device_identity, *f.event_type, *f.sequence);
      }
      if (f.event_type == "qz.recipient.revoked") {
        const std::optional<std::string> row_hash(f.row_hash);
        auto v = parse_json(line);
        if (!v || !v->is_object()) return;
        const std::string* group = str_member(*v, "group");
        const std::optional<std::uint64_t> leaf = u64_member(*v, "leaf_index");
        if (group != nullptr && leaf) revoked[{*group, *leaf}] = row_hash;
      }
    });
  }

  // A clock that brings nothing newer than what is here makes a no-op,
  // unless the body holds a line this installation does not have: a line's
  // "sequence" is outside its row hash, so a relay can have raised this
  // installation's clock past the lines its sender has yet to send.
  bool newer = false;
  for (const auto& [device, counts] : m.clock) {
    const auto local = local_clock.find(device);
    for (const auto& [type, seq] : counts) {
      std::uint64_t have = 0;
      if (local != local_clock.end()) {
        const auto it = local->second.find(type);
        if (it != local->second.end()) have = it->second;
      }
      if (seq > have) newer = true;
    }
  }
  const auto member = body.find("body/admin.ndjson");
  if (!newer && (member == body.end() ||
                 !holds_unheld_line(std::string_view(reinterpret_cast<const char*>(member->second.data()),
                                                     member->second.size()),
                                    row_hashes))) {
    AbsorbReceipt r;
    r.kind = std::string(qzpkg::wire_name(m.kind));
    r.noop = true;
    return r;
  }

  if (member == body.end()) return reject("admin_log_snapshot body missing `body/admin.ndjson`");
  const std::string text(member->second.begin(), member->second.end());
  // The body is the sender's content: a fault in it is a refusal, never an
  // error of this installation.
  if (!utf8_valid(text)) {
    const auto bad = qz_base::check_utf8(text);
    return reject("admin_log_snapshot body is not valid UTF-8" + (bad ? ": " + bad->message() : std::string()));
  }

  // Every line must be a whole, signed admin envelope whose row hash is
  // its content's: a signature covers only the row-hash text. A snapshot
  // carries few devices, so each did:key is decoded once. The lines are
  // other devices', so the answer is the plain check's; libsodium only
  // speeds up the signatures that verify.
  std::optional<std::string> refusal;
  std::vector<Json> lines;
  std::map<std::string, DidVerifier, std::less<>> verifiers;
  ScanResult scan;
  std::set<std::string, std::less<>> taken;
  for_each_line(text, [&](std::size_t n, std::string_view line) {
    if (refusal) return;
    const auto refuse = [&](const std::string& why) {
      refusal = "admin_log_snapshot line " + std::to_string(n) + " refused: " + why;
    };
    // Measured before parsing: a line's value costs many times its text.
    if (line.size() > kMaxSnapshotLineBytes) {
      return refuse("longer than " + std::to_string(kMaxSnapshotLineBytes) + " bytes");
    }
    auto v = parse_json(line);
    if (!v || !v->is_object()) return refuse("not a JSON object");
    for (const char* key : {"device_identity", "timestamp", "event_id", "event_type", "row_hash", "signature"}) {
      if (str_member(*v, key) == nullptr) return refuse(std::string("missing ") + key);
    }
    if (!u64_member(*v, "sequence")) return refuse("missing sequence");
    if (!admin_replay::is_admin_event_type(*str_member(*v, "event_type"))) return refuse("not an admin event");
    const std::string& signature = *str_member(*v, "signature");
    if (signature.empty()) return refuse("unsigned");
    const std::string& row_hash = *str_member(*v, "row_hash");
    if (read::recompute_row_hash(*v) != row_hash) return refuse("row hash does not match its content");
    const std::string& device = *str_member(*v, "device_identity");
    auto verifier = verifiers.find(device);
    if (verifier == verifiers.end()) verifier = verifiers.emplace(device, DidVerifier::parse_foreign(device)).first;
    auto sig = signing::signature_from_b64(signature);
    const auto ok = sig ? verifier->second.verify(ByteView(reinterpret_cast<const std::uint8_t*>(row_hash.data()),
                                                           row_hash.size()),
                                                  *sig)
                        : Result<bool>(false);
    if (!ok || !*ok) return refuse("signature does not verify");
    // The summary the signed manifest must match, as export's scan makes it.
    take_envelope(line_scan::head_fields_of(*v), line, taken, scan);
    lines.push_back(std::move(*v));
  });
  if (refusal) return reject(*refusal);

  // The signed manifest's summary must be the body's.
  const std::string mismatch = "package body does not match the signed manifest: ";
  if (scan.event_count != m.event_count) return reject(mismatch + "event_count");
  if (scan.clock != m.clock) return reject(mismatch + "clock");
  if (scan.head_row_hash != m.head_row_hash) return reject(mismatch + "head_row_hash");

  AbsorbReceipt r;
  r.kind = std::string(qzpkg::wire_name(m.kind));
  std::vector<const Json*> accepted;
  for (const Json& v : lines) {
    const std::string& row_hash = *str_member(v, "row_hash");
    if (row_hashes.contains(row_hash)) {
      ++r.deduped_count;
      continue;
    }
    const std::string& type = *str_member(v, "event_type");
    const std::string* group = str_member(v, "group");
    const std::optional<std::uint64_t> leaf = u64_member(v, "leaf_index");
    if (group != nullptr && leaf) {
      if (type == "qz.recipient.added") {
        const auto it = revoked.find({*group, *leaf});
        if (it != revoked.end()) {
          r.conflicts.push_back(admin_cache::LeafReuseAttempt{*group, *leaf, row_hash, it->second});
        }
      } else if (type == "qz.recipient.revoked") {
        revoked[{*group, *leaf}] = row_hash;
      }
    }
    accepted.push_back(&v);
    row_hashes.insert(row_hash);
  }

  if (!accepted.empty()) {
    auto appended = append_lines(rt, logs.absorb_target, accepted);
    if (!appended) return std::unexpected(std::move(appended.error()));
    r.accepted_count = *appended;
    // This device's own lines among them (its own snapshot, absorbed back
    // into a restored installation) keep their records as its emits do.
    std::vector<const Json*> own;
    for (const Json* v : accepted) {
      if (*str_member(*v, "device_identity") == rt.device_key().did()) own.push_back(v);
    }
    if (!own.empty()) {
      const auto sources = own_records_file::sources_of(rt);
      if (auto kept = own_records_file::keep(sources, own_records_file::records_of_lines(sources, own)); !kept) {
        return std::unexpected(std::move(kept.error()));
      }
    }
  }

  if (m.state) {
    if (auto state = admin_state_from_json(*m.state)) r.derived_state = std::move(*state);
  }
  return r;
}

}  // namespace qz_core::runtime_export
