/*
 * Converts qzpkg manifests to and from JSON and produces the bytes a signature covers. Each kind's
 * wire name is found by its position in kWireNames, so enum order and array order must agree.
 * from_json rejects a bad kind, version or any of three identity strings, but fills defaults for
 * every other field. to_json writes optional fields only when present. signing_bytes is to_json
 * without the signature, made canonical. The clock namespace parses the nested
 * device-to-event-type counts.
 */
#include "qz_core/qzpkg/manifest.hpp"

#include <array>
#include <limits>

#include "qz_core/canonical.hpp"

namespace qz_core::qzpkg {
namespace {

// Index i holds the wire name of the kind whose value is i. kind_from_wire, wire_name and
// all_kinds all rely on this order.
constexpr std::array<std::string_view, kManifestKindCount> kWireNames = {
    "admin_log_snapshot", "offer",         "enrolment",     "recipient_invite", "kit_bundle",
    "full_keystore",      "contact_update", "identity_seed", "project_seed",     "group_keys",
};

constexpr const char* kWhat = "qzpkg manifest";

Error malformed(std::string reason) { return Error::malformed(kWhat, std::move(reason)); }

// A JSON integer of at least 0 that fits 64 bits unsigned (a fraction or an
// exponent makes it a float, which does not count).
std::optional<std::uint64_t> non_negative_integer(const Json& v) {
  // Unsigned is tried first because a value above the signed 64-bit maximum is held only as
  // unsigned. A negative integer such as -1 fails the i >= 0 test and gives nullopt.
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer()) {
    const std::int64_t i = v.get<std::int64_t>();
    if (i >= 0) return static_cast<std::uint64_t>(i);
  }
  return std::nullopt;
}

const Json* member(const Json& object, std::string_view key) {
  const auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

std::optional<std::string> optional_string(const Json& object, std::string_view key) {
  const Json* v = member(object, key);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

}  // namespace

// There is no range check: kind must be an enumerator below kManifestKindCount.
std::string_view wire_name(ManifestKind kind) { return kWireNames[static_cast<std::size_t>(kind)]; }

// Linear search over the ten names with exact byte comparison, so "Offer" or an unknown text gives
// nullopt.
std::optional<ManifestKind> kind_from_wire(std::string_view text) {
  for (std::size_t i = 0; i < kWireNames.size(); ++i) {
    if (kWireNames[i] == text) return static_cast<ManifestKind>(i);
  }
  return std::nullopt;
}

const std::vector<ManifestKind>& all_kinds() {
  // Built once on first call, listing every kind in enum order.
  static const std::vector<ManifestKind> kinds = [] {
    std::vector<ManifestKind> v;
    for (std::size_t i = 0; i < kManifestKindCount; ++i) v.push_back(static_cast<ManifestKind>(i));
    return v;
  }();
  return kinds;
}

Json Manifest::to_json() const {
  Json out = Json::object();
  out["kind"] = std::string(wire_name(kind));
  out["version"] = static_cast<std::uint64_t>(version);
  out["publisher_identity"] = publisher_identity;
  out["ceremony_id"] = ceremony_id;
  out["as_of"] = as_of;
  out["scope"] = scope;
  // The clock's keys are map keys, distinct already: appended as they come
  // rather than through the object's per-insert scan for an equal key.
  Json clock_json = Json::object();
  auto& devices = clock_json.get_ref<Json::object_t&>();
  devices.reserve(clock.size());
  for (const auto& [device, counts] : clock) {
    Json inner = Json::object();
    auto& types = inner.get_ref<Json::object_t&>();
    types.reserve(counts.size());
    for (const auto& [event_type, n] : counts) types.emplace_back(event_type, n);
    devices.emplace_back(device, std::move(inner));
  }
  out["clock"] = std::move(clock_json);
  out["event_count"] = event_count;
  // Absent optional fields are left out entirely, not written as null. A round trip through
  // from_json keeps them absent.
  if (recipient_identity) out["recipient_identity"] = *recipient_identity;
  if (head_row_hash) out["head_row_hash"] = *head_row_hash;
  if (state) out["state"] = *state;
  if (manifest_signature_b64) out["manifest_signature_b64"] = *manifest_signature_b64;
  return out;
}

Result<Manifest> Manifest::from_json(const Json& value) {
  if (!value.is_object()) return std::unexpected(malformed("manifest is not a JSON object"));
  Manifest m;

  const Json* kind = member(value, "kind");
  if (kind == nullptr || !kind->is_string()) return std::unexpected(malformed("missing kind"));
  const std::string& kind_text = kind->get_ref<const std::string&>();
  const std::optional<ManifestKind> k = kind_from_wire(kind_text);
  if (!k) return std::unexpected(malformed("unknown kind " + qz_core::quoted(kind_text)));
  m.kind = *k;

  const Json* version = member(value, "version");
  // A missing, negative, fractional or non-numeric version gives the same "missing version" error.
  const std::optional<std::uint64_t> v = version == nullptr ? std::nullopt : non_negative_integer(*version);
  if (!v) return std::unexpected(malformed("missing version"));
  // A version beyond 32 bits is read as the format's first version.
  m.version = *v > std::numeric_limits<std::uint32_t>::max() ? 1 : static_cast<std::uint32_t>(*v);

  // Each pair links a key to the field it fills. A missing key or a non-string value rejects the
  // whole manifest, naming the first bad key in the order publisher_identity, ceremony_id, as_of.
  for (auto [key, field] : {std::pair{"publisher_identity", &m.publisher_identity},
                            std::pair{"ceremony_id", &m.ceremony_id}, std::pair{"as_of", &m.as_of}}) {
    std::optional<std::string> text = optional_string(value, key);
    if (!text) return std::unexpected(malformed(std::string("missing ") + key));
    *field = std::move(*text);
  }

  // The remaining fields are lenient. A missing or non-string scope becomes "admin", a bad
  // event_count becomes 0, and bad optional strings become absent instead of causing errors.
  m.scope = optional_string(value, "scope").value_or("admin");
  m.recipient_identity = optional_string(value, "recipient_identity");
  m.clock = clock::json_to_clock(member(value, "clock"));
  const Json* count = member(value, "event_count");
  m.event_count = count == nullptr ? 0 : non_negative_integer(*count).value_or(0);
  m.head_row_hash = optional_string(value, "head_row_hash");
  // state is kept as raw JSON of any type, including null when the key is present with a null
  // value.
  if (const Json* state = member(value, "state")) m.state = *state;
  m.manifest_signature_b64 = optional_string(value, "manifest_signature_b64");
  return m;
}

Result<Bytes> Manifest::signing_bytes() const {
  Json doc = to_json();
  // The signature covers every other field that to_json writes, including clock and state. So a
  // manifest gives the same signing bytes before and after sign_manifest fills in its signature.
  doc.erase("manifest_signature_b64");
  return canonical::canonical_bytes(doc);
}

namespace clock {

// Anything other than an object gives an empty clock. A device whose value is not an object is
// skipped. Counts that are negative, fractional or non-numeric are dropped one by one, so
// {"d":{"x":-1,"y":2}} gives d with only y = 2.
Clock json_to_clock(const Json* value) {
  Clock out;
  if (value == nullptr || !value->is_object()) return out;
  for (const auto& [device, counts] : value->items()) {
    if (!counts.is_object()) continue;
    std::map<std::string, std::uint64_t> inner;
    for (const auto& [event_type, n] : counts.items()) {
      if (const std::optional<std::uint64_t> c = non_negative_integer(n)) inner[event_type] = *c;
    }
    // A repeated device key (possible only in a hand-built value) keeps
    // the last, as a JSON object would.
    out[device] = std::move(inner);
  }
  return out;
}

}  // namespace clock

}  // namespace qz_core::qzpkg
