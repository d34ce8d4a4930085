// The emit pipeline: one call, one line.
#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>

#include "qz_base/codec.hpp"
#include "qz_base/json_object_builder.hpp"
#include "qz_base/panic.hpp"
#include "qz_base/utf8.hpp"
#include "qz_core/admin_catalog.hpp"
#include "qz_core/canonical.hpp"
#include "qz_core/cipher/ryx.hpp"
#include "qz_core/envelope.hpp"
#include "qz_core/log_level.hpp"
#include "qz_core/log_rotation.hpp"
#include "qz_core/perf.hpp"
#include "qz_core/runtime.hpp"
#include "qz_core/runtime/admin.hpp"
#include "qz_core/runtime/util.hpp"
#include "runtime/tail.hpp"

namespace qz_core {

namespace {

bool is_protocol_event(std::string_view event_type) { return event_type.size() >= 3 && event_type.starts_with("qz."); }

[[nodiscard]] Status check_event_type(std::string_view event_type) {
  if (event_type.empty()) return std::unexpected(Error::invalid_config("event_type empty"));
  for (const char c : event_type) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                    c == '-' || c == '.';
    if (!ok) return std::unexpected(Error::invalid_config("event_type has invalid chars: " + qz_core::quoted(event_type)));
  }
  // "." and ".." would name directories when a log path holds the type.
  if (event_type == "." || event_type == "..") {
    return std::unexpected(Error::invalid_config("event_type may not be " + qz_core::quoted(event_type)));
  }
  return {};
}

// Header texts are written into the line without escaping.
[[nodiscard]] Status check_header_text(const char* what, std::string_view text) {
  if (envelope::is_safe_header_text(text) && qz_base::is_utf8(text)) return {};
  return std::unexpected(Error::invalid_config(std::string(what) + " has invalid chars: " + qz_core::quoted(text)));
}

std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Names whose header member a verified reader vouches for: a field of that
// name, public or inside a group, would stand in the reader's flat record
// in place of the verified header value. ("timestamp" and "level" are
// replaced by the reading rules on purpose and stay allowed in groups.)
constexpr std::array<std::string_view, 8> kIntegrityNames = {
    "device_identity", "did", "event_type", "event_id", "sequence", "prev_hash", "row_hash", "signature"};

[[nodiscard]] Status check_field_name(const std::string& name) {
  if (std::ranges::find(kIntegrityNames, name) == kIntegrityNames.end()) return {};
  return std::unexpected(Error::invalid_config("field " + qz_core::quoted(name) +
                                               " has the name of an envelope member that verification vouches for"));
}

// A public value the line can carry and every reader reads back as written.
[[nodiscard]] Status check_public_field(const std::string& name, const Json& value) {
  // As a public member it would enter the row hash but not the line (the
  // header member of that name wins), so no reader could verify it.
  if (envelope::is_header_key(name)) {
    return std::unexpected(
        Error::invalid_config("public field " + qz_core::quoted(name) + " has the name of an envelope header member"));
  }
  // The row hash joins public members as name=value and a NUL: a NUL inside
  // either, or an "=" inside the name, would let one set of fields hash like
  // another ({"a=b": "c"} like {"a": "b=c"}).
  if (name.find('\0') != std::string::npos) {
    return std::unexpected(Error::invalid_config("public field name " + qz_core::quoted(name) + " holds a NUL"));
  }
  if (name.find('=') != std::string::npos) {
    return std::unexpected(Error::invalid_config("public field name " + qz_core::quoted(name) + " holds \"=\""));
  }
  if (value.is_string() && value.get_ref<const std::string&>().find('\0') != std::string::npos) {
    return std::unexpected(Error::invalid_config("public field " + qz_core::quoted(name) + " holds a NUL"));
  }
  // Readers hash "qz_aad" only as a string, and take any top-level object
  // holding "ciphertext" for a group's payload.
  if (name == "qz_aad" && !value.is_string()) {
    return std::unexpected(Error::invalid_config("public field \"qz_aad\" must be a string"));
  }
  if (value.is_object() && value.contains("ciphertext")) {
    return std::unexpected(Error::invalid_config("public field " + qz_core::quoted(name) +
                                                 " is an object holding \"ciphertext\", which readers take for a "
                                                 "group object"));
  }
  return {};
}

ByteView as_bytes(std::string_view s) { return ByteView(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()); }

// An admin line longer than a snapshot carries.
Error admin_line_too_long(std::string_view event_type) {
  return Error::invalid_config("event " + qz_core::quoted(event_type) + " would be written as a line longer than " +
                               std::to_string(admin_replay::kMaxAdminLineBytes) +
                               " bytes, which an admin-log snapshot cannot carry");
}

IoError carried_out() { return IoError::custom(IoErrorKind::Other, "emit failed inside the log lock"); }

[[nodiscard]] Status check_field_names(const Json& fields) {
  for (const auto& [key, value] : fields.items()) {
    if (auto r = check_field_name(key); !r) return r;
  }
  return {};
}

[[nodiscard]] Status check_public_fields(const Json& public_fields) {
  for (const auto& [key, value] : public_fields.items()) {
    if (auto r = check_public_field(key, value); !r) return r;
  }
  return {};
}

// Each encrypted field enters the row hash as its name, "=", its index
// token and a NUL: an "=" inside the name would let one set of fields hash
// like another, as for public names.
[[nodiscard]] Status check_group_field_names(const std::map<std::string, Json, std::less<>>& buckets) {
  for (const auto& [group, group_fields] : buckets) {
    for (const auto& [key, value] : group_fields.items()) {
      if (key.find('=') != std::string::npos) {
        return std::unexpected(Error::invalid_config("field name " + qz_core::quoted(key) + " holds \"=\""));
      }
    }
  }
  return {};
}

// The caller's texts and objects, checked before anything is stamped.
[[nodiscard]] Status check_event_inputs(std::string_view level, std::string_view event_type,
                                        const std::optional<std::string>& timestamp,
                                        const std::optional<std::string>& event_id, const Json& fields,
                                        const Json& aad) {
  if (auto r = check_event_type(event_type); !r) return r;
  if (auto r = check_header_text("level", level); !r) return r;
  if (timestamp) {
    if (auto r = check_header_text("timestamp", *timestamp); !r) return r;
  }
  if (event_id) {
    if (auto r = check_header_text("event_id", *event_id); !r) return r;
  }
  if (!fields.is_object()) return std::unexpected(Error::invalid_config("fields must be a JSON object"));
  if (!aad.is_object()) return std::unexpected(Error::invalid_config("aad must be a JSON object"));
  return {};
}

// A protocol event of the admin catalog.
bool is_admin_event(std::string_view event_type) {
  return is_protocol_event(event_type) && admin_catalog::kind_for(event_type) != nullptr;
}

// An admin event the catalog knows (`admin`: is_admin_event) must match its
// schema.
[[nodiscard]] Status check_admin_schema(std::string_view event_type, bool admin, const Json& fields) {
  if (!admin) return {};
  if (auto v = admin_catalog::validate_emit(event_type, fields); !v) {
    return std::unexpected(Error::malformed(
        "admin event", "admin event " + qz_core::quoted(event_type) + " failed schema: " + v.error().message()));
  }
  return {};
}

// The AAD a reader needs, in clear.
[[nodiscard]] Status add_qz_aad(Json& public_fields, const Json& qz_aad) {
  if (qz_aad.empty()) return {};
  std::string text;
  if (auto r = canonical::encode(qz_aad, text); !r) return r;
  if (!qz_base::is_utf8(text)) return std::unexpected(Error::internal("qz_aad canonical bytes not utf-8"));
  public_fields["qz_aad"] = std::move(text);
  return {};
}

// The members after the header: the public fields, then each group's
// payload object, written from the ciphertexts and tokens the row hash reads.
[[nodiscard]] Result<std::string> render_body(const Json& public_fields, const RowHashGroups& groups) {
  std::string body;
  std::size_t payload_bytes = 0;
  for (const auto& [group, input] : groups) {
    payload_bytes += group.size() + input.ciphertext.size() * 4 / 3 + input.field_hashes.size() * 100 + 48;
  }
  body.reserve(256 + payload_bytes);
  if (auto r = envelope::write_body(body, &public_fields, &groups); !r) return std::unexpected(std::move(r.error()));
  return body;
}

// A group this device holds only a reader kit of: its fields cannot be
// encrypted here. (A HIBE group's public parameters always encrypt.)
bool can_only_read(const GroupStates& groups, std::string_view group) {
  const auto found = groups.find(group);
  if (found == groups.end()) return false;
  return dynamic_cast<const cipher::RyxReaderCipher*>(found->second->read()->cipher.get()) != nullptr;
}

Error only_readable(std::string_view group, const std::vector<std::pair<std::string_view, const Json*>>& fields) {
  std::string names;
  for (const auto& [name, value] : fields) {
    if (!names.empty()) names += ", ";
    names += name;
  }
  return Error::invalid_config("group " + qz_core::quoted(group) +
                               " can only be read on this device; its fields cannot be written: " + names);
}

}  // namespace

// What the write step needs from the pipeline; everything borrowed.
struct Runtime::WriteInputs {
  std::string_view timestamp;
  std::string_view event_id;
  std::string_view event_type;
  std::string_view level;
  const RowHashFields* public_fields;  // by name, for the row hash
  const RowHashGroups* row_inputs;
  std::string_view body;               // the line's members after the header
  std::optional<bool> sign;
  bool row_hash_on;
  bool snapshot_carried;  // an admin-log snapshot carries lines of this type
  // Set for an append without the exclusive append lock: that lock's path,
  // and whether the append takes its shared side.
  std::string_view beside_lock;
  bool shared_lock = false;
};

const LogWriters& Runtime::writers_for(std::string_view event_type) const {
  return (is_protocol_event(event_type) && !pel_is_main_) ? pel_writers_ : main_writers_;
}

Result<RoutedFields> Runtime::route_fields(Json fields, bool admin_event) const {
  RoutedFields out;
  // An object's operator[] scans its members: the routed objects are
  // filled through builders, so that routing stays linear in the field
  // count. A key placed twice keeps its first place and its last value.
  qz_base::JsonObjectBuilder public_members(out.public_fields.get_ref<Json::object_t&>());
  std::map<std::string, qz_base::JsonObjectBuilder, std::less<>> bucket_members;
  const auto bucket = [&](const std::string& group) -> qz_base::JsonObjectBuilder& {
    if (const auto it = bucket_members.find(group); it != bucket_members.end()) return it->second;
    // The map's nodes stay where they are, and so does each bucket's member list.
    Json& members = out.buckets.emplace(group, Json::object()).first->second;
    return bucket_members.emplace(group, qz_base::JsonObjectBuilder(members.get_ref<Json::object_t&>()))
        .first->second;
  };
  const auto place = [&](const std::string& group, const std::string& key, Json value) {
    // An admin fact routed to a group this device only reads is written
    // public, as on an installation without groups: dropping it would lose
    // the record.
    if (public_groups_.contains(group) || (admin_event && can_only_read(groups_, group))) {
      public_members.slot(key) = std::move(value);
    } else {
      bucket(group).slot(key) = std::move(value);
    }
  };
  for (auto& [key, value] : fields.get_ref<Json::object_t&>()) {
    if (public_fields_.contains(key)) {
      public_members.slot(key) = std::move(value);
      continue;
    }
    if (auto route = field_to_groups_.find(key); route != field_to_groups_.end()) {
      const std::vector<std::string>& targets = route->second;
      for (std::size_t i = 0; i < targets.size(); ++i) {
        if (i + 1 == targets.size()) {
          place(targets[i], key, std::move(value));
        } else {
          place(targets[i], key, value);
        }
      }
      continue;
    }
    if (!fallback_group_) {
      // An installation without groups of its own (a pure reader) still
      // records its admin facts: they have nowhere else to go.
      if (admin_event) {
        public_members.slot(key) = std::move(value);
        continue;
      }
      return std::unexpected(Error::invalid_config(
          "field " + qz_core::quoted(key) +
          " has no group route and is not in public_fields. Add it to `groups[<g>].fields` in qz.yaml, list it "
          "under public_fields, or define a `default` group to absorb unknowns."));
    }
    place(*fallback_group_, key, std::move(value));
  }
  return out;
}

Result<EncryptedGroups> Runtime::encrypt_groups(std::map<std::string, Json, std::less<>> buckets, const Json& aad,
                                                bool row_hash_on) const {
  (void)row_hash_on;  // every group's input is kept: the line needs it too
  perf::StageTimer total("emit:group_encrypt");
  EncryptedGroups out;
  std::string scratch;
  std::vector<std::pair<std::string_view, const Json*>> sorted;
  for (auto& [group, fields] : buckets) {
    const auto found = groups_.find(group);
    if (found == groups_.end()) continue;
    const auto state = found->second->read();

    perf::StageTimer sort_stage("emit:group_encrypt.sort");
    sorted.clear();
    for (const auto& [name, value] : fields.items()) sorted.emplace_back(name, &value);
    std::sort(sorted.begin(), sorted.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
    sort_stage.stop();

    perf::StageTimer token_stage("emit:group_encrypt.index_token");
    std::map<std::string, std::string, std::less<>> field_hashes;
    {
      auto session = state->index_key.session();
      for (const auto& [name, value] : sorted) {
        if (!qz_base::is_utf8(name)) {
          return std::unexpected(Error(JsonError{"field name is not valid UTF-8"}));
        }
        scratch.clear();
        if (auto r = canonical::encode(*value, scratch); !r) return std::unexpected(std::move(r.error()));
        // Names arrive sorted: each new entry goes to the end of the map.
        const auto slot = field_hashes.emplace_hint(field_hashes.end(), std::string(name), std::string());
        session.append_token(name, as_bytes(scratch), slot->second);
      }
    }
    token_stage.stop();

    perf::StageTimer canon_stage("emit:group_encrypt.canonical_bytes");
    auto plaintext = canonical::canonical_bytes(fields);
    if (!plaintext) return std::unexpected(std::move(plaintext.error()));
    canon_stage.stop();

    perf::StageTimer cipher_stage("emit:group_encrypt.cipher");
    // Most events carry no AAD at all: no copy of the group's (empty) one then.
    Json merged;
    if (!state->aad.empty() || !aad.empty()) {
      merged = state->aad;
      if (merged.is_null()) merged = Json::object();
      // The caller's members over the group's, in time linear in their count.
      qz_base::JsonObjectBuilder members(merged.get_ref<Json::object_t&>());
      for (const auto& [k, v] : aad.items()) members.slot(k) = v;
    }
    Result<Bytes> ct = [&]() -> Result<Bytes> {
      if (merged.empty()) return state->cipher->encrypt(*plaintext);
      auto aad_bytes = canonical::canonical_bytes(merged);
      if (!aad_bytes) return std::unexpected(std::move(aad_bytes.error()));
      return state->cipher->encrypt_with_aad(*plaintext, *aad_bytes);
    }();
    qz_base::secure_wipe(plaintext->data(), plaintext->size());
    cipher_stage.stop();
    if (!ct) {
      // Fields a reader cannot encrypt are refused, never left out of the
      // line. A cipher that can only read refuses a non-empty AAD before it
      // gets to say so.
      if (ct.error().kind() == Error::Kind::NotAPublisher) return std::unexpected(only_readable(group, sorted));
      if (ct.error().kind() == Error::Kind::NotImplemented && !merged.empty()) {
        auto probe = state->cipher->encrypt(ByteView{});
        if (!probe && probe.error().kind() == Error::Kind::NotAPublisher) {
          return std::unexpected(only_readable(group, sorted));
        }
      }
      return std::unexpected(std::move(ct.error()));
    }

    // The payload object itself is written straight into the line by
    // write_body, from the same ciphertext and tokens the row hash reads.
    perf::StageTimer payload_stage("emit:group_encrypt.payload_build");
    if (!merged.empty()) out.qz_aad[group] = std::move(merged);
    out.groups.emplace(group, GroupInput{std::move(*ct), std::move(field_hashes)});
    payload_stage.stop();
  }
  return out;
}

Result<std::optional<std::string>> Runtime::emit_inner(std::string_view level, std::string_view event_type,
                                                       Json fields, std::optional<std::string> timestamp,
                                                       std::optional<std::string> event_id, std::optional<bool> sign,
                                                       const Json& aad) {
  // Level filter. The ceremony's own records are never dropped.
  if (const auto n = level_number(level);
      n && *n < LOG_LEVEL_THRESHOLD.load(std::memory_order_relaxed) && !is_protocol_event(event_type)) {
    return std::optional<std::string>{};
  }
  // The total times the emits that wrote a line.
  perf::StageTimer total("emit:_TOTAL");
  auto line = emit_line(level, event_type, std::move(fields), std::move(timestamp), std::move(event_id), sign, aad);
  if (!line) {
    total.dismiss();
    return std::unexpected(std::move(line.error()));
  }
  return std::optional<std::string>(std::move(*line));
}

// Everything of a line but its place in the chain.
struct Runtime::PreparedLine {
  std::string timestamp;
  std::string event_id;
  std::string level;
  RoutedFields routed;
  EncryptedGroups encrypted;
  std::string body;  // the line's members after the header
  bool row_hash_on = false;
  bool snapshot_carried = false;
};

// The pipeline up to the write: checks and stamps, header values, routing,
// group encryption and the body.
Result<Runtime::PreparedLine> Runtime::prepare_line(std::string_view level, std::string_view event_type, Json fields,
                                                    std::optional<std::string> timestamp,
                                                    std::optional<std::string> event_id, std::optional<bool> sign,
                                                    const Json& aad) {
  perf::StageTimer prelude("emit:prelude");
  if (auto r = check_event_inputs(level, event_type, timestamp, event_id, fields, aad); !r) {
    return std::unexpected(std::move(r.error()));
  }
  stamp_fields(event_type, fields);
  const bool admin = is_admin_event(event_type);
  if (auto r = check_admin_schema(event_type, admin, fields); !r) return std::unexpected(std::move(r.error()));
  prelude.stop();

  PreparedLine out;
  perf::StageTimer header("emit:header");
  out.timestamp = timestamp ? std::move(*timestamp) : util::current_timestamp();
  out.event_id = event_id ? std::move(*event_id) : util::new_event_id();
  out.level = lower_ascii(level);
  header.stop();

  // Routing. Every refusal comes before the lock: a refused event costs
  // no sequence number.
  perf::StageTimer classify("emit:field_classify");
  if (auto r = check_field_names(fields); !r) return std::unexpected(std::move(r.error()));
  auto routed = route_fields(std::move(fields), admin);
  if (!routed) return std::unexpected(std::move(routed.error()));
  if (auto r = check_public_fields(routed->public_fields); !r) return std::unexpected(std::move(r.error()));
  if (auto r = check_group_field_names(routed->buckets); !r) return std::unexpected(std::move(r.error()));
  classify.stop();

  // Group encryption, each ryx publisher group with the cipher of its
  // current state file.
  for (const auto& [group, group_fields] : routed->buckets) follow_state_file(group);
  out.row_hash_on = config_.ceremony.chain || sign.value_or(false) || config_.ceremony.sign;
  auto encrypted = encrypt_groups(std::move(routed->buckets), aad, out.row_hash_on);
  if (!encrypted) return std::unexpected(std::move(encrypted.error()));

  // Everything after the header is fixed now: render it before the lock.
  if (auto r = add_qz_aad(routed->public_fields, encrypted->qz_aad); !r) return std::unexpected(std::move(r.error()));
  auto body = render_body(routed->public_fields, encrypted->groups);
  if (!body) return std::unexpected(std::move(body.error()));
  out.snapshot_carried = admin_replay::is_admin_event_type(event_type);
  // A line of such a type that is too long for a snapshot is refused here
  // already when its members alone are; the exact length is known only
  // once the header is (see render_line).
  if (out.snapshot_carried && body->size() > admin_replay::kMaxAdminLineBytes) {
    return std::unexpected(admin_line_too_long(event_type));
  }
  out.routed = std::move(*routed);
  out.encrypted = std::move(*encrypted);
  out.body = std::move(*body);
  return out;
}

Runtime::WriteInputs Runtime::write_inputs(const PreparedLine& p, std::string_view event_type,
                                           std::optional<bool> sign, RowHashFields& hash_fields) {
  if (p.row_hash_on) {
    for (const auto& [key, value] : p.routed.public_fields.items()) hash_fields.emplace(key, &value);
  }
  return WriteInputs{p.timestamp,   p.event_id, event_type, p.level, &hash_fields, &p.encrypted.groups, p.body, sign,
                     p.row_hash_on, p.snapshot_carried, {},  false};
}

// The pipeline: the prepared line, then the chained write and the handlers.
Result<std::string> Runtime::emit_line(std::string_view level, std::string_view event_type, Json fields,
                                       std::optional<std::string> timestamp, std::optional<std::string> event_id,
                                       std::optional<bool> sign, const Json& aad) {
  auto prepared =
      prepare_line(level, event_type, std::move(fields), std::move(timestamp), std::move(event_id), sign, aad);
  if (!prepared) return std::unexpected(std::move(prepared.error()));
  RowHashFields hash_fields;
  auto line = write_step(write_inputs(*prepared, event_type, sign, hash_fields));
  if (!line) return line;

  perf::StageTimer fan_out("emit:fan_out");
  fan_out_to_handlers(as_bytes(*line));
  return line;
}

Status Runtime::check_line_fits(std::string_view level, std::string_view event_type, Json fields) {
  auto prepared = prepare_line(level, event_type, std::move(fields), std::nullopt, std::nullopt, std::nullopt,
                               Json::object());
  if (!prepared) return std::unexpected(std::move(prepared.error()));
  const PreparedLine& p = *prepared;
  if (!p.snapshot_carried) return {};
  RowHashFields hash_fields;
  const WriteInputs in = write_inputs(p, event_type, std::nullopt, hash_fields);
  // The line as the next write of its type would stand now: the same
  // header and body, at the chain head that write would find. A chained
  // log may hold lines another runtime wrote since this one last did, so
  // the head is read again as the write reads it, under its lock. A log
  // that cannot be read is left to the write to report: this check
  // refuses only a line too long.
  if (config_.ceremony.chain) {
    const LogWriters& set = writers_for(event_type);
    auto path = set.path_for(event_type, p.event_id);
    if (path && !set.has_event_id_token() && storage_->exists(*path)) {
      (void)storage_->with_advisory_lock(*path + ".emit.lock", [&]() -> IoStatus {
        auto writer = set.writer_at(*path);
        if (!writer) return {};
        auto w = (*writer)->lock();
        (void)tail::refresh_tip(*w, chain_, device_key_.did());
        return {};
      });
    }
  }
  const auto [sequence, prev] = chain_.peek(event_type);
  std::string row_hash;
  const std::string line = render_line(in, sequence, config_.ceremony.chain ? std::string_view(prev) : "", row_hash);
  if (line.size() - 1 > admin_replay::kMaxAdminLineBytes) return std::unexpected(admin_line_too_long(event_type));
  return {};
}

// The run id and the agents policy's template fields.
void Runtime::stamp_fields(std::string_view event_type, Json& fields) const {
  if (!fields.contains("run_id")) fields["run_id"] = run_id_;
  if (policy_) {
    if (auto t = policy_->templates.find(std::string(event_type)); t != policy_->templates.end()) {
      t->second.stamp_into(fields);
    }
  }
}

Status Runtime::emit(std::string_view level, std::string_view event_type, Json fields) {
  auto r = emit_inner(level, event_type, std::move(fields), std::nullopt, std::nullopt, std::nullopt, Json::object());
  if (!r) return std::unexpected(std::move(r.error()));
  return {};
}

Result<std::string> Runtime::write_step(const WriteInputs& in) {
  perf::StageTimer path_stage("emit:path_setup");
  const LogWriters& set = writers_for(in.event_type);
  // Rendered once: the lock file and the writer both follow this path.
  auto path = set.path_for(in.event_type, in.event_id);
  if (!path) return std::unexpected(std::move(path.error()));
  const bool event_id_token = set.has_event_id_token();
  path_stage.stop();

  const std::string lock_path = *path + ".emit.lock";
  if (!config_.ceremony.chain) {
    // Unchained appenders need not exclude each other; they only keep out
    // the mending of a torn line (LogFileWriter::append_beside_others), so
    // that it never takes a line one of them is writing for torn.
    auto writer = set.writer_at(*path);
    if (!writer) return std::unexpected(std::move(writer.error()));
    const auto [sequence, prev] = chain_.advance(in.event_type);
    std::string row_hash;
    WriteInputs beside = in;
    beside.beside_lock = lock_path;
    beside.shared_lock = !event_id_token;
    return build_and_write(beside, sequence, "", *writer, row_hash);
  }

  if (event_id_token) {
    // One file per event: nobody else appends to it, so no lock.
    auto writer = set.writer_at(*path);
    if (!writer) return std::unexpected(std::move(writer.error()));
    const auto [sequence, prev] = chain_.advance(in.event_type);
    std::string row_hash;
    WriteInputs alone = in;
    alone.beside_lock = lock_path;
    auto line = build_and_write(alone, sequence, prev, *writer, row_hash);
    if (!line) return line;
    chain_.commit(in.event_type, row_hash);
    return line;
  }

  // The engine's own errors travel out of the lock in this slot; the I/O
  // error handed to the lock only says that the section stopped.
  std::optional<Error> deferred;
  std::optional<std::string> row_hash_slot;
  std::optional<std::string> line_slot;

  perf::StageTimer lock_wait("emit:lock_acquire");
  auto locked = storage_->with_advisory_lock(lock_path, [&]() -> IoStatus {
    lock_wait.stop();
    perf::StageTimer tip_stage("emit:tip_refresh");
    auto writer = set.writer_at(*path);
    if (!writer) {
      deferred.emplace(std::move(writer.error()));
      return std::unexpected(carried_out());
    }
    {
      auto w = (*writer)->lock();
      if (auto r = tail::refresh_tip(*w, chain_, device_key_.did()); !r && r.error().kind != IoErrorKind::NotFound) {
        return std::unexpected(IoError::custom(IoErrorKind::Other, "read_tail: " + r.error().text()));
      }
    }
    tip_stage.stop();

    perf::StageTimer advance_stage("emit:chain_advance");
    const auto [sequence, prev] = chain_.advance(in.event_type);
    advance_stage.stop();

    std::string row_hash;
    auto line = build_and_write(in, sequence, prev, *writer, row_hash);
    if (!line) {
      deferred.emplace(std::move(line.error()));
      return std::unexpected(carried_out());
    }
    perf::StageTimer commit_stage("emit:chain_commit");
    chain_.commit(in.event_type, row_hash);
    commit_stage.stop();
    row_hash_slot = std::move(row_hash);
    line_slot = std::move(*line);
    return {};
  });

  lock_wait.dismiss();  // a lock never taken is not timed
  if (deferred) return std::unexpected(std::move(*deferred));
  if (!locked) return std::unexpected(Error(std::move(locked.error())));
  if (!row_hash_slot) qz_base::panic("with_advisory_lock returned Ok but row_hash unset");
  if (!line_slot) qz_base::panic("with_advisory_lock returned Ok but line unset");
  return std::move(*line_slot);
}

std::string Runtime::render_line(const WriteInputs& in, std::uint64_t sequence, std::string_view prev_hash,
                                 std::string& row_hash) const {
  perf::StageTimer hash_stage("emit:row_hash");
  if (in.row_hash_on) {
    const RowHashInput input{device_key_.did(), in.timestamp, in.event_id, in.event_type, in.level,
                             prev_hash,         in.public_fields, in.row_inputs};
    row_hash = chain::compute_row_hash(input);
  } else {
    row_hash.clear();
  }
  hash_stage.stop();

  perf::StageTimer sign_stage("emit:sign");
  std::string signature;
  if (in.sign.value_or(config_.ceremony.sign)) signature = device_key_.sign_row_hash(row_hash);
  sign_stage.stop();

  perf::StageTimer build_stage("emit:envelope_build");
  std::string line;
  line.reserve(512 + in.body.size());
  envelope::write_line(line,
                       envelope::EnvelopeHeader{device_key_.did(), in.timestamp, in.event_id, in.event_type, in.level,
                                                sequence, prev_hash, row_hash, signature},
                       in.body);
  return line;
}

Result<std::string> Runtime::build_and_write(const WriteInputs& in, std::uint64_t sequence, std::string_view prev_hash,
                                             const SharedLogFileWriter& writer, std::string& row_hash) {
  const std::string line = render_line(in, sequence, prev_hash, row_hash);
  if (in.snapshot_carried && line.size() - 1 > admin_replay::kMaxAdminLineBytes) {
    // Nothing is written: the sequence number goes back for the next line.
    chain_.retract(in.event_type, sequence);
    return std::unexpected(admin_line_too_long(in.event_type));
  }

  perf::StageTimer write_stage("emit:file_write");
  if (in.beside_lock.empty()) {
    if (auto r = writer->lock()->append_line(as_bytes(line)); !r) return std::unexpected(std::move(r.error()));
  } else if (auto r = LogFileWriter::append_beside_others(writer, std::string(in.beside_lock), in.shared_lock,
                                                          as_bytes(line));
             !r) {
    return std::unexpected(std::move(r.error()));
  }
  return line;
}

void Runtime::fan_out_to_handlers(ByteView line) { qz_core::fan_out_to_handlers(handlers_, line); }

void Runtime::add_handler(std::shared_ptr<QzHandler> handler) { handlers_.lock()->push_back(std::move(handler)); }

}  // namespace qz_core
