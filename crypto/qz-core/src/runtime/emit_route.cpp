// The emit pipeline's routing of fields to the public part and the group
// buckets, and the encryption of each group's bucket.
#include <algorithm>

#include "qz_base/json_object_builder.hpp"
#include "qz_base/secret.hpp"
#include "qz_base/utf8.hpp"
#include "qz_core/canonical.hpp"
#include "qz_core/cipher/ryx.hpp"
#include "qz_core/perf.hpp"
#include "qz_core/runtime.hpp"
#include "runtime/emit_parts.hpp"

namespace qz_core {

using namespace emit_detail;

namespace {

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

}  // namespace qz_core
