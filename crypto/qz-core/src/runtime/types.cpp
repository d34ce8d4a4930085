/*
 * Converts the admin state and its records to JSON and reads them back. Each to_json writes an
 * object with every key, and an optional member that is empty becomes null. admin_state_from_json
 * reads through read_record, which is driven by a Desc table per record type. Each Field in that
 * table points to a member<> reader, and overload resolution on the member's type picks the
 * read_value that checks and stores it. A read stops at the first failure and returns it as
 * message text, so the record may be left partly filled.
 */
#include "qz_core/runtime/types.hpp"

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>
#include <utility>

#include "qz_core/error.hpp"

namespace qz_core {
namespace {

// ---- writing ----

Json opt(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

// Serializes each item in order with the to_json overload for its type; an empty vector gives an
// empty array.
template <class T>
Json list(const std::vector<T>& items) {
  Json out = Json::array();
  for (const T& item : items) out.push_back(to_json(item));
  return out;
}

// ---- reading ----

// The first failure of a read, or nothing.
using Failure = std::optional<std::string>;

// The offending value as the messages name it.
std::string describe(const Json& v) {
  // Names the offending value for messages; a scalar also shows its text. For example, 5 gives
  // "integer `5`", -3 gives "integer `-3`" and "ab" gives "string" plus the quoted text.
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: return "integer `" + v.dump() + "`";
    case Json::value_t::number_float: return "floating point `" + v.dump() + "`";
    case Json::value_t::string: return "string " + qz_core::quoted(v.get_ref<const std::string&>());
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    default: return "value";
  }
}

// For example, the number 7 where text is expected gives "invalid type: integer `7`, expected a
// string".
std::string invalid_type(const Json& v, std::string_view expected) {
  return "invalid type: " + describe(v) + ", expected " + std::string(expected);
}

Failure read_value(const Json& v, std::string& out) {
  if (!v.is_string()) return invalid_type(v, "a string");
  out = v.get_ref<const std::string&>();
  return std::nullopt;
}

// Null clears the optional. In the object form an absent key never reaches this reader, so the
// member keeps the value the record was built with.
Failure read_value(const Json& v, std::optional<std::string>& out) {
  if (v.is_null()) {
    out.reset();
    return std::nullopt;
  }
  if (!v.is_string()) return invalid_type(v, "a string");
  out = v.get_ref<const std::string&>();
  return std::nullopt;
}

// A nonnegative integer can be held either as unsigned or as signed, so both are taken. -1 gives
// "invalid value: integer `-1`, expected u64", and any float, even 1.0, is an invalid type.
Failure read_value(const Json& v, std::uint64_t& out) {
  if (v.is_number_unsigned()) {
    out = v.get<std::uint64_t>();
    return std::nullopt;
  }
  if (v.is_number_integer()) {
    const std::int64_t i = v.get<std::int64_t>();
    if (i < 0) return "invalid value: " + describe(v) + ", expected u64";
    out = static_cast<std::uint64_t>(i);
    return std::nullopt;
  }
  return invalid_type(v, "u64");
}

// These readers are declared here so that the member readers the Desc tables create can find them.
// Their definitions come later because they call read_record, which needs those tables.
template <class T>
Failure read_value(const Json& v, std::vector<T>& out);
Failure read_value(const Json& v, std::optional<AdminCeremony>& out);

// One member of a record: its key, whether it must be present in the
// object form, and how its value is read into the record.
template <class T>
struct Field {
  std::string_view key;
  bool required;
  Failure (*read)(const Json&, T&);
};

// Recovers the record type from a member pointer's type, so std::string AdminCeremony::* gives
// AdminCeremony.
template <class>
struct MemberOf;
template <class T, class V>
struct MemberOf<V T::*> {
  using type = T;
};

// There is one reader per member pointer, with the signature Field::read expects, so one table can
// hold readers for members of different types.
template <auto M>
Failure member(const Json& v, typename MemberOf<decltype(M)>::type& r) {
  return read_value(v, r.*M);
}

// Each Desc gives the type name used in messages and the fields in the element order of the array
// form.
template <class T>
struct Desc;

template <>
struct Desc<AdminCeremony> {
  static constexpr std::string_view name = "AdminCeremony";
  static constexpr std::array<Field<AdminCeremony>, 4> fields = {{
      {"ceremony_id", true, &member<&AdminCeremony::ceremony_id>},
      {"cipher", true, &member<&AdminCeremony::cipher>},
      {"device_identity", true, &member<&AdminCeremony::device_identity>},
      {"created_at", false, &member<&AdminCeremony::created_at>},
  }};
};

template <>
struct Desc<AdminGroupRecord> {
  static constexpr std::string_view name = "AdminGroupRecord";
  static constexpr std::array<Field<AdminGroupRecord>, 4> fields = {{
      {"group", true, &member<&AdminGroupRecord::group>},
      {"cipher", true, &member<&AdminGroupRecord::cipher>},
      {"publisher_identity", true, &member<&AdminGroupRecord::publisher_identity>},
      {"added_at", true, &member<&AdminGroupRecord::added_at>},
  }};
};

template <>
struct Desc<AdminRecipientRecord> {
  static constexpr std::string_view name = "AdminRecipientRecord";
  static constexpr std::array<Field<AdminRecipientRecord>, 8> fields = {{
      {"group", true, &member<&AdminRecipientRecord::group>},
      {"leaf_index", true, &member<&AdminRecipientRecord::leaf_index>},
      {"recipient_identity", false, &member<&AdminRecipientRecord::recipient_identity>},
      // Required as a key; null stands for a digest the records did not keep.
      {"kit_sha256", true, &member<&AdminRecipientRecord::kit_sha256>},
      {"minted_at", false, &member<&AdminRecipientRecord::minted_at>},
      {"active_status", true, &member<&AdminRecipientRecord::active_status>},
      {"revoked_at", false, &member<&AdminRecipientRecord::revoked_at>},
      {"retired_at", false, &member<&AdminRecipientRecord::retired_at>},
  }};
};

template <>
struct Desc<AdminRotation> {
  static constexpr std::string_view name = "AdminRotation";
  static constexpr std::array<Field<AdminRotation>, 5> fields = {{
      {"group", true, &member<&AdminRotation::group>},
      {"cipher", true, &member<&AdminRotation::cipher>},
      {"generation", true, &member<&AdminRotation::generation>},
      {"previous_kit_sha256", true, &member<&AdminRotation::previous_kit_sha256>},
      {"rotated_at", true, &member<&AdminRotation::rotated_at>},
  }};
};

template <>
struct Desc<AdminCoupon> {
  static constexpr std::string_view name = "AdminCoupon";
  static constexpr std::array<Field<AdminCoupon>, 5> fields = {{
      {"group", true, &member<&AdminCoupon::group>},
      {"slot", true, &member<&AdminCoupon::slot>},
      {"recipient_identity", true, &member<&AdminCoupon::recipient_identity>},
      {"issued_to", true, &member<&AdminCoupon::issued_to>},
      {"issued_at", false, &member<&AdminCoupon::issued_at>},
  }};
};

template <>
struct Desc<AdminEnrolment> {
  static constexpr std::string_view name = "AdminEnrolment";
  static constexpr std::array<Field<AdminEnrolment>, 6> fields = {{
      {"group", true, &member<&AdminEnrolment::group>},
      {"peer_identity", true, &member<&AdminEnrolment::peer_identity>},
      {"package_sha256", true, &member<&AdminEnrolment::package_sha256>},
      {"status", true, &member<&AdminEnrolment::status>},
      {"compiled_at", false, &member<&AdminEnrolment::compiled_at>},
      {"absorbed_at", false, &member<&AdminEnrolment::absorbed_at>},
  }};
};

template <>
struct Desc<AdminVaultLink> {
  static constexpr std::string_view name = "AdminVaultLink";
  static constexpr std::array<Field<AdminVaultLink>, 4> fields = {{
      {"vault_identity", true, &member<&AdminVaultLink::vault_identity>},
      {"project_id", true, &member<&AdminVaultLink::project_id>},
      {"linked_at", true, &member<&AdminVaultLink::linked_at>},
      {"unlinked_at", false, &member<&AdminVaultLink::unlinked_at>},
  }};
};

template <>
struct Desc<AdminState> {
  static constexpr std::string_view name = "AdminState";
  // ceremony is the only optional member; an absent key and null both leave it empty. The lists
  // must be present, but they may be empty arrays.
  static constexpr std::array<Field<AdminState>, 7> fields = {{
      {"ceremony", false, &member<&AdminState::ceremony>},
      {"groups", true, &member<&AdminState::groups>},
      {"recipients", true, &member<&AdminState::recipients>},
      {"rotations", true, &member<&AdminState::rotations>},
      {"coupons", true, &member<&AdminState::coupons>},
      {"enrolments", true, &member<&AdminState::enrolments>},
      {"vault_links", true, &member<&AdminState::vault_links>},
  }};
};

template <class T>
Failure read_record(const Json& v, T& out) {
  constexpr auto& fields = Desc<T>::fields;
  constexpr std::size_t n = fields.size();
  const std::string name = "struct " + std::string(Desc<T>::name);
  if (v.is_object()) {
    // Marks each field already read, so that a second copy of a key fails instead of overwriting
    // the first.
    std::array<bool, n> seen{};
    for (const auto& [key, value] : v.items()) {
      std::size_t i = 0;
      while (i < n && fields[i].key != key) ++i;
      // An unknown key is skipped without an error.
      if (i == n) continue;
      if (seen[i]) return "duplicate field `" + std::string(fields[i].key) + "`";
      seen[i] = true;
      // Members read before a failure stay written in out.
      if (Failure f = fields[i].read(value, out)) return f;
    }
    // Required keys are checked only after every present key has been read, so a bad value is
    // reported before a missing field.
    for (std::size_t i = 0; i < n; ++i) {
      if (!seen[i] && fields[i].required) return "missing field `" + std::string(fields[i].key) + "`";
    }
    return std::nullopt;
  }
  if (v.is_array()) {
    // Element i fills field i. For example, a three-element array for AdminCeremony fails with
    // "invalid length 3, expected struct AdminCeremony with 4 elements", even though created_at is
    // optional.
    for (std::size_t i = 0; i < n; ++i) {
      if (i >= v.size()) {
        return "invalid length " + std::to_string(v.size()) + ", expected " + name + " with " + std::to_string(n) +
               " elements";
      }
      // The length check runs before each element is read, so a short array fails before any
      // element past its end is needed.
      if (Failure f = fields[i].read(v[i], out)) return f;
    }
    // Extra elements fail only after the first n have been read. A five-element AdminCeremony
    // array fails with "invalid length 5, expected fewer elements in array".
    if (v.size() > n) return "invalid length " + std::to_string(v.size()) + ", expected fewer elements in array";
    return std::nullopt;
  }
  // For example, a string where an AdminState is expected gives "invalid type: string …, expected
  // struct AdminState".
  return invalid_type(v, name);
}

template <class T>
Failure read_value(const Json& v, std::vector<T>& out) {
  if (!v.is_array()) return invalid_type(v, "a sequence");
  // out is cleared first. If item k fails, out keeps only items 0 to k-1.
  out.clear();
  out.reserve(v.size());
  for (const Json& item : v) {
    // Each item starts from a default-made record, so optional keys absent from it stay at their
    // defaults.
    T record;
    if (Failure f = read_record(item, record)) return f;
    out.push_back(std::move(record));
  }
  return std::nullopt;
}

// The record is read into a local value and stored only on success, so a failed read leaves out as
// it was.
Failure read_value(const Json& v, std::optional<AdminCeremony>& out) {
  if (v.is_null()) {
    out.reset();
    return std::nullopt;
  }
  AdminCeremony c;
  if (Failure f = read_record(v, c)) return f;
  out = std::move(c);
  return std::nullopt;
}

}  // namespace

// Every key is written, including the optional ones as null, so the object form read back finds
// each required key.
Json to_json(const AdminCeremony& r) {
  Json o = Json::object();
  o["ceremony_id"] = r.ceremony_id;
  o["cipher"] = r.cipher;
  o["device_identity"] = r.device_identity;
  o["created_at"] = opt(r.created_at);
  return o;
}

Json to_json(const AdminGroupRecord& r) {
  Json o = Json::object();
  o["group"] = r.group;
  o["cipher"] = r.cipher;
  o["publisher_identity"] = r.publisher_identity;
  o["added_at"] = r.added_at;
  return o;
}

// kit_sha256 is written as null when empty. Its reader takes null, so the required key is present
// either way.
Json to_json(const AdminRecipientRecord& r) {
  Json o = Json::object();
  o["group"] = r.group;
  o["leaf_index"] = r.leaf_index;
  o["recipient_identity"] = opt(r.recipient_identity);
  o["kit_sha256"] = opt(r.kit_sha256);
  o["minted_at"] = opt(r.minted_at);
  o["active_status"] = r.active_status;
  o["revoked_at"] = opt(r.revoked_at);
  o["retired_at"] = opt(r.retired_at);
  return o;
}

Json to_json(const AdminRotation& r) {
  Json o = Json::object();
  o["group"] = r.group;
  o["cipher"] = r.cipher;
  o["generation"] = r.generation;
  o["previous_kit_sha256"] = r.previous_kit_sha256;
  o["rotated_at"] = r.rotated_at;
  return o;
}

Json to_json(const AdminCoupon& r) {
  Json o = Json::object();
  o["group"] = r.group;
  o["slot"] = r.slot;
  o["recipient_identity"] = r.recipient_identity;
  o["issued_to"] = r.issued_to;
  o["issued_at"] = opt(r.issued_at);
  return o;
}

Json to_json(const AdminEnrolment& r) {
  Json o = Json::object();
  o["group"] = r.group;
  o["peer_identity"] = r.peer_identity;
  o["package_sha256"] = r.package_sha256;
  o["status"] = r.status;
  o["compiled_at"] = opt(r.compiled_at);
  o["absorbed_at"] = opt(r.absorbed_at);
  return o;
}

Json to_json(const AdminVaultLink& r) {
  Json o = Json::object();
  o["vault_identity"] = r.vault_identity;
  o["project_id"] = r.project_id;
  o["linked_at"] = r.linked_at;
  o["unlinked_at"] = opt(r.unlinked_at);
  return o;
}

// An absent ceremony is written as null, and the optional ceremony reader maps that back to an
// empty value.
Json to_json(const AdminState& s) {
  Json o = Json::object();
  o["ceremony"] = s.ceremony ? to_json(*s.ceremony) : Json(nullptr);
  o["groups"] = list(s.groups);
  o["recipients"] = list(s.recipients);
  o["rotations"] = list(s.rotations);
  o["coupons"] = list(s.coupons);
  o["enrolments"] = list(s.enrolments);
  o["vault_links"] = list(s.vault_links);
  return o;
}

// On failure the message becomes the error and the partly read state is dropped.
RecordReadResult admin_state_from_json(const Json& value) {
  AdminState state;
  if (Failure f = read_record(value, state)) return std::unexpected(std::move(*f));
  return state;
}

}  // namespace qz_core
