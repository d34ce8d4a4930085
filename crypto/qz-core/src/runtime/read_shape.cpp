// Shaping entries into flat records, the agent instructions lifted out of
// them, and the secure read policies.
#include <algorithm>
#include <array>
#include <memory>
#include <type_traits>

#include "qz_base/json_object_builder.hpp"
#include "runtime/read_internal.hpp"

namespace qz_core::read {

namespace {

using detail::is_group_member;
using detail::text_member;

constexpr std::array<std::string_view, 6> kBasicKeys = {"timestamp", "event_type", "level",
                                                        "did",       "sequence",   "event_id"};
constexpr std::array<std::string_view, 6> kInstructionKeys = {
    "instruction", "use_for", "do_not_use_for", "consequences", "on_violation_or_error", "policy"};

bool is_flatten_reserved(std::string_view key) {
  return std::ranges::find(kBasicKeys, key) != kBasicKeys.end() || key == "prev_hash" || key == "row_hash" ||
         key == "signature";
}

std::vector<std::string> string_elements(const std::optional<Json>& value) {
  std::vector<std::string> out;
  if (!value || !value->is_array()) return out;
  for (const Json& e : *value) {
    if (e.is_string()) out.push_back(e.get<std::string>());
  }
  return out;
}

std::string reasons_text(const std::vector<std::string>& reasons) {
  std::string out = "[";
  for (std::size_t i = 0; i < reasons.size(); ++i) {
    if (i) out += ", ";
    append_quoted(out, reasons[i]);
  }
  out += "]";
  return out;
}

SecureEntry make_secure_entry(Json record, const PlaintextMap& plaintext) {
  AttachedInstructions attached = attach_instructions(record, plaintext);
  return SecureEntry{std::move(record), std::move(attached.hidden_groups), std::move(attached.decrypt_errors),
                     std::move(attached.instructions)};
}

std::vector<std::string> failed_checks(const ValidFlags& flags) {
  std::vector<std::string> reasons;
  if (!flags.signature) reasons.emplace_back("signature");
  if (!flags.row_hash) reasons.emplace_back("row_hash");
  if (!flags.chain) reasons.emplace_back("chain");
  return reasons;
}

Error raise_error(const Json& env, const std::vector<std::string>& reasons) {
  std::string reason = "qz.secure_read: envelope event_type=";
  append_quoted(reason, text_member(env, "event_type"));
  reason += " event_id=";
  append_quoted(reason, text_member(env, "event_id"));
  reason += " failed verification: " + reasons_text(reasons);
  return Error::malformed("verification", std::move(reason));
}

SecureEntry forensic_entry(const ReadEntry& entry, const ValidFlags& flags, const std::vector<std::string>& reasons) {
  SecureEntry se = make_secure_entry(flatten_raw_entry(entry), entry.plaintext);
  // Added after the instructions are lifted, so they stay the last two
  // members of the record.
  Json valid = Json::object();
  valid["signature"] = flags.signature;
  valid["row_hash"] = flags.row_hash;
  valid["chain"] = flags.chain;
  se.fields["_valid"] = std::move(valid);
  se.fields["_invalid_reasons"] = reasons;
  return se;
}

// The report of one dropped entry. Every dropped line leaves one, so the
// texts the line lacks get stand-ins (the catalog refuses empty ones): a
// line that did not parse, is not an object, or lacks its event type or id
// is named by its place in the file.
Json skipped_row_fields(const ReadEntry& entry, const std::vector<std::string>& reasons) {
  const Json& env = entry.envelope;
  const bool unparsed = text_member(env, "event_type") == kParseErrorType && env.contains("_parse_error");
  const std::string place = "<unparsable line " + std::to_string(entry.line) + ">";
  const auto text_or = [&](std::string_view key, const std::string& stand_in) {
    const std::string_view text = unparsed ? std::string_view() : text_member(env, key);
    return text.empty() ? stand_in : std::string(text);
  };
  Json fields = Json::object();
  fields["envelope_event_id"] = text_or("event_id", place);
  fields["envelope_device_identity"] = text_or("device_identity", "<unknown>");
  fields["envelope_event_type"] = text_or("event_type", place);
  Json sequence = nullptr;
  if (!unparsed && env.is_object()) {
    const auto seq = env.find("sequence");
    const bool count = seq != env.end() && (seq->is_number_unsigned() ||
                                             (seq->is_number_integer() && seq->get<std::int64_t>() >= 0));
    if (count) sequence = *seq;
  }
  fields["envelope_sequence"] = std::move(sequence);
  fields["invalid_reasons"] = reasons;
  return fields;
}

void record_skipped(const ReadEntry& entry, const std::vector<std::string>& reasons, const EmitFn& emit) {
  // Reporting a skipped report would only add another line to skip.
  if (text_member(entry.envelope, "event_type") == kTamperedRowEvent || !emit) return;
  (void)emit("warning", kTamperedRowEvent, skipped_row_fields(entry, reasons));
}

}  // namespace

namespace {

// The flattening, copying the entry's values or (Move) taking them: a value
// is taken once, and what decides the record's shape is read before.
template <bool Move>
Json flatten(std::conditional_t<Move, ReadEntry&, const ReadEntry&> entry) {
  const auto take = [](auto& value) -> Json {
    if constexpr (Move) {
      return std::move(value);
    } else {
      return value;
    }
  };
  Json record = Json::object();
  auto& env = entry.envelope;
  if (!env.is_object()) return record;
  record.get_ref<Json::object_t&>().reserve(env.size() + 8);
  // The record's own operator[] would scan its members at every field: a
  // builder keeps the flattening linear in the field count, with the same
  // outcome (a name met again keeps its first place and takes its last value).
  qz_base::JsonObjectBuilder members(record.get_ref<Json::object_t&>());
  for (const std::string_view key : kBasicKeys) {
    const auto it = env.find(key);
    if (it != env.end()) members.slot(key) = take(*it);
  }
  std::vector<std::string> hidden;
  for (auto& [key, value] : env.items()) {
    if (is_flatten_reserved(key)) continue;
    if (is_group_member(value)) {
      const auto it = entry.plaintext.find(key);
      if (it == entry.plaintext.end() || is_marker(it->second, kNoReadKey)) hidden.push_back(key);
      continue;
    }
    members.slot(key) = take(value);
  }
  std::vector<std::string> decrypt_errors;
  for (auto& [group, value] : entry.plaintext) {
    if (is_marker(value, kDecryptError)) {
      decrypt_errors.push_back(group);
    } else if (is_marker(value, kNoReadKey)) {
      continue;
    } else if (value.is_object()) {
      for (auto& [key, field] : value.items()) members.slot(key) = take(field);
    }
  }
  if (!hidden.empty()) {
    std::ranges::sort(hidden);
    members.slot(std::string("_hidden_groups")) = hidden;
  }
  if (!decrypt_errors.empty()) {
    std::ranges::sort(decrypt_errors);
    members.slot(std::string("_decrypt_errors")) = decrypt_errors;
  }
  return record;
}

}  // namespace

Json flatten_raw_entry(const ReadEntry& entry) { return flatten<false>(entry); }
Json flatten_raw_entry(ReadEntry&& entry) { return flatten<true>(entry); }

std::optional<Json> swap_remove(Json& object, std::string_view key) {
  if (!object.is_object()) return std::nullopt;
  auto& members = object.get_ref<Json::object_t&>();
  const auto it = std::ranges::find_if(members, [&](const auto& m) { return m.first == key; });
  if (it == members.end()) return std::nullopt;
  Json removed = std::move(it->second);
  const auto last = std::prev(members.end());
  if (it != last) {
    // The members' keys are const, so the last member is rebuilt in place
    // of the removed one rather than assigned.
    using Member = Json::object_t::value_type;
    Member moved(last->first, std::move(last->second));
    std::destroy_at(&*it);
    std::construct_at(&*it, std::move(moved));
  }
  members.pop_back();
  return removed;
}

AttachedInstructions attach_instructions(Json& record, const PlaintextMap& plaintext) {
  AttachedInstructions out;
  out.hidden_groups = string_elements(swap_remove(record, "_hidden_groups"));
  out.decrypt_errors = string_elements(swap_remove(record, "_decrypt_errors"));
  const auto agents = plaintext.find("qz.agents");
  if (agents == plaintext.end()) return out;
  const Json& a = agents->second;
  if (!a.is_object() || is_marker(a, kNoReadKey) || is_marker(a, kDecryptError)) return out;
  std::array<std::string, 6> texts;
  for (std::size_t i = 0; i < kInstructionKeys.size(); ++i) {
    swap_remove(record, kInstructionKeys[i]);
    const auto it = a.find(kInstructionKeys[i]);
    if (it != a.end() && it->is_string()) texts[i] = it->get<std::string>();
  }
  if (std::ranges::all_of(texts, [](const std::string& t) { return t.empty(); })) return out;
  out.instructions = Instructions{std::move(texts[0]), std::move(texts[1]), std::move(texts[2]),
                                  std::move(texts[3]), std::move(texts[4]), std::move(texts[5])};
  return out;
}

Result<SecureReadMode> parse_secure_read_mode(std::string_view text) {
  if (text == "skip") return SecureReadMode::Skip;
  if (text == "raise") return SecureReadMode::Raise;
  if (text == "forensic") return SecureReadMode::Forensic;
  return std::unexpected(Error::invalid_config("qz.secure_read: unknown on_invalid=" + quoted(text) +
                                               "; expected 'skip' | 'raise' | 'forensic'"));
}

Result<std::vector<SecureEntry>> secure_read(const ReadContext& ctx, SecureReadMode mode, const EmitFn& emit) {
  auto entries = read_raw_with_validity(ctx);
  if (!entries) return std::unexpected(std::move(entries.error()));
  std::vector<SecureEntry> out;
  for (auto& [entry, flags] : *entries) {
    if (flags.all()) {
      out.push_back(make_secure_entry(flatten_raw_entry(entry), entry.plaintext));
      continue;
    }
    const std::vector<std::string> reasons = failed_checks(flags);
    switch (mode) {
      case SecureReadMode::Raise:
        return std::unexpected(raise_error(entry.envelope, reasons));
      case SecureReadMode::Forensic:
        out.push_back(forensic_entry(entry, flags, reasons));
        break;
      case SecureReadMode::Skip:
        record_skipped(entry, reasons, emit);
        break;
    }
  }
  return out;
}

}  // namespace qz_core::read
