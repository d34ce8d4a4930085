// The verified reader: per line the chain, row-hash and signature checks.
#include <algorithm>
#include <optional>
#include <unordered_map>
#include <utility>

#include "qz_base/codec.hpp"
#include "qz_core/chain.hpp"
#include "qz_core/envelope_line.hpp"
#include "qz_core/log_file.hpp"
#include "qz_core/signing.hpp"
#include "runtime/read_internal.hpp"

namespace qz_core::read {

namespace detail {
namespace {

// Chain tracking and the signature check state of one verified read.
class Verifier {
 public:
  explicit Verifier(const ReadContext& ctx) : ctx_(ctx) {}

  void read_file(LogFileReader& reader, const ValidatedSink& sink);

 private:
  bool check_signature(std::string_view device_identity, std::string_view row_hash, std::string_view signature);
  bool check_chain(std::string_view event_type, std::string_view prev_hash, std::string_view row_hash);
  bool check_row_hash(const Json& v, const RowHashGroups& row_groups);

  const ReadContext& ctx_;
  std::unordered_map<std::string, std::string, ChainState::StringHash, std::equal_to<>> chain_;
  std::optional<DidVerifier> own_;
  JsonTextReader json_;
};

bool Verifier::check_signature(std::string_view device_identity, std::string_view row_hash,
                               std::string_view signature) {
  // A ceremony that does not sign leaves its signatures empty; there is
  // nothing to check on such a line.
  if (signature.empty()) return !ctx_.config.ceremony.sign;
  // A verifying reader reads this device's own log: a line naming another
  // key proves nothing about who wrote it, whatever it verifies under.
  if (device_identity != ctx_.own_did) return false;
  auto sig = signing::signature_from_b64(signature);
  if (!sig) return false;
  if (!own_) own_.emplace(DidVerifier::parse_own(ctx_.own_did));
  const auto ok = own_->verify(bytes_of(row_hash), *sig);
  return ok && *ok;
}

// Every parsed line becomes the latest of its type, valid or not.
bool Verifier::check_chain(std::string_view event_type, std::string_view prev_hash, std::string_view row_hash) {
  if (!ctx_.config.ceremony.chain) return true;
  const auto it = chain_.find(event_type);
  if (it == chain_.end()) {
    chain_.emplace(std::string(event_type), std::string(row_hash));
    return true;
  }
  const bool ok = prev_hash == it->second;
  it->second.assign(row_hash);
  return ok;
}

// Whether a public member's name or string value holds a NUL, or its name
// an "=": the separators of the row hash, which no writer puts there.
bool holds_separator(const RowHashFields& public_fields) {
  const auto nul = [](std::string_view s) { return s.find('\0') != std::string_view::npos; };
  return std::ranges::any_of(public_fields, [&](const auto& member) {
    const Json& value = *member.second;
    return nul(member.first) || member.first.find('=') != std::string_view::npos ||
           (value.is_string() && nul(value.get_ref<const std::string&>()));
  });
}

bool Verifier::check_row_hash(const Json& v, const RowHashGroups& row_groups) {
  const std::string_view row_hash = text_member(v, "row_hash");
  if (!ctx_.config.ceremony.chain && row_hash.empty() && !ctx_.config.ceremony.sign) return true;
  const RowHashFields public_fields = recompute_public_fields(v);
  const RowHashInput input{
      .device_identity = text_member(v, "device_identity"),
      .timestamp = text_member(v, "timestamp"),
      .event_id = text_member(v, "event_id"),
      .event_type = text_member(v, "event_type"),
      .level = text_member(v, "level"),
      .prev_hash = text_member(v, "prev_hash"),
      .public_fields = &public_fields,
      .groups = &row_groups,
  };
  // No writer puts a NUL into a public name or string, nor an "=" into a
  // public name (the row hash joins them with these), so a line holding one
  // was made elsewhere.
  return chain::compute_row_hash(input) == row_hash && !holds_separator(public_fields);
}

void Verifier::read_file(LogFileReader& reader, const ValidatedSink& sink) {
  const auto failed = [&](std::string text, std::size_t line) {
    ReadEntry entry = parse_error_entry(std::move(text));
    entry.line = line;
    sink(std::move(entry), ValidFlags{});
  };
  while (auto next = reader.next()) {
    const std::size_t line = reader.line_number();
    if (!*next) {
      failed(next->error().message(), line);
      continue;
    }
    Json v = std::move(**next);
    const std::string_view row_hash = text_member(v, "row_hash");
    const bool chain_ok = check_chain(text_member(v, "event_type"), text_member(v, "prev_hash"), row_hash);

    PlaintextMap plaintext;
    RowHashGroups row_groups;
    if (auto error = open_groups(ctx_.groups, v, GroupWalk::AllMembers, plaintext, &row_groups, json_)) {
      failed(std::move(*error), line);
      continue;
    }
    ValidFlags flags;
    flags.chain = chain_ok;
    flags.row_hash = check_row_hash(v, row_groups);
    flags.signature = check_signature(text_member(v, "device_identity"), row_hash, text_member(v, "signature"));
    sink(ReadEntry{std::move(v), std::move(plaintext), line}, flags);
  }
}

}  // namespace

Status verify_files(const ReadContext& ctx, std::span<const std::string> files, const ValidatedSink& sink) {
  Verifier verifier(ctx);
  for (const std::string& file : files) {
    auto reader = LogFileReader::open(file, ctx.storage, LogFileReader::Lines::Complete);
    if (!reader) return std::unexpected(std::move(reader.error()));
    verifier.read_file(*reader, sink);
  }
  return {};
}

}  // namespace detail

std::map<std::string_view, const Json*> recompute_public_fields(const Json& envelope) {
  std::map<std::string_view, const Json*> out;
  if (!envelope.is_object()) return out;
  for (const auto& [key, value] : envelope.items()) {
    if (envelope::is_header_key(key)) continue;
    if (key == "qz_aad") {
      if (value.is_string()) out.emplace(key, &value);
      continue;
    }
    if (detail::is_group_member(value)) continue;
    out.emplace(key, &value);
  }
  return out;
}

namespace {

std::optional<std::string> row_hash_of(const Json& envelope, const RowHashFields& public_fields) {
  RowHashGroups row_groups;
  if (envelope.is_object()) {
    for (const auto& [name, value] : envelope.items()) {
      const std::string* ct_text = detail::ciphertext_text(value);
      if (ct_text == nullptr) continue;
      auto ct = qz_base::base64_decode(*ct_text);
      if (!ct) return std::nullopt;
      GroupInput input;
      if (const auto fh = value.find("field_hashes"); fh != value.end() && fh->is_object()) {
        for (const auto& [field, token] : fh->items()) {
          if (token.is_string()) input.field_hashes.emplace(field, token.get_ref<const std::string&>());
        }
      }
      input.ciphertext = std::move(*ct);
      row_groups.emplace(name, std::move(input));
    }
  }
  const RowHashInput input{
      .device_identity = detail::text_member(envelope, "device_identity"),
      .timestamp = detail::text_member(envelope, "timestamp"),
      .event_id = detail::text_member(envelope, "event_id"),
      .event_type = detail::text_member(envelope, "event_type"),
      .level = detail::text_member(envelope, "level"),
      .prev_hash = detail::text_member(envelope, "prev_hash"),
      .public_fields = &public_fields,
      .groups = &row_groups,
  };
  return chain::compute_row_hash(input);
}

}  // namespace

std::optional<std::string> recompute_row_hash(const Json& envelope) {
  return row_hash_of(envelope, recompute_public_fields(envelope));
}

bool row_hash_matches(const Json& envelope) {
  const RowHashFields public_fields = recompute_public_fields(envelope);
  const std::optional<std::string> computed = row_hash_of(envelope, public_fields);
  return computed && *computed == detail::text_member(envelope, "row_hash") && !detail::holds_separator(public_fields);
}

}  // namespace qz_core::read
