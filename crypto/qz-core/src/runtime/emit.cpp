// The emit pipeline: one call, one line.
#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>

#include "qz_base/codec.hpp"
#include "qz_base/utf8.hpp"
#include "qz_core/admin_catalog.hpp"
#include "qz_core/canonical.hpp"
#include "qz_core/envelope.hpp"
#include "qz_core/log_level.hpp"
#include "qz_core/log_rotation.hpp"
#include "qz_core/perf.hpp"
#include "qz_core/runtime.hpp"
#include "qz_core/runtime/admin.hpp"
#include "qz_core/runtime/util.hpp"
#include "runtime/emit_parts.hpp"
#include "runtime/own_records_file.hpp"
#include "runtime/tail.hpp"

namespace qz_core {

using namespace emit_detail;

namespace {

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
}  // namespace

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
  // What an own line of trust records is kept beside the logs, so that it
  // still counts once the line has left them. Other lines cost nothing here.
  std::optional<admin_replay::KeptRecords> records;
  if (admin_replay::keeps_records(event_type)) records = own_records_file::records_of_fields(event_type, fields);
  auto prepared =
      prepare_line(level, event_type, std::move(fields), std::move(timestamp), std::move(event_id), sign, aad);
  if (!prepared) return std::unexpected(std::move(prepared.error()));
  RowHashFields hash_fields;
  auto line = write_step(write_inputs(*prepared, event_type, sign, hash_fields));
  if (!line) return line;
  if (records) {
    if (auto kept = keep_records(*records); !kept) return std::unexpected(std::move(kept.error()));
  }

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

void Runtime::fan_out_to_handlers(ByteView line) { qz_core::fan_out_to_handlers(handlers_, line); }

void Runtime::add_handler(std::shared_ptr<QzHandler> handler) { handlers_.lock()->push_back(std::move(handler)); }

}  // namespace qz_core
