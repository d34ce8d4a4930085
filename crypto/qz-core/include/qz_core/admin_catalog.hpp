#pragma once
// The admin event catalog: the twelve admin event types, the fields each
// must carry with their JSON types, and their sign / sync flags. Fields
// beyond the listed ones are always allowed.
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "qz_core/json.hpp"

namespace qz_core::admin_catalog {

enum class FieldType : std::uint8_t {
  String = 0,
  OptionalString = 1,
  Int = 2,
  OptionalInt = 3,
  Iso8601 = 4,
};

// "String", "OptionalString", ... as used in messages.
std::string_view display_name(FieldType type);
// "string", "optional_string", ... as listed to Python.
std::string_view wire_name(FieldType type);

struct AdminFieldSpec {
  std::string_view name;
  FieldType type;
};

struct AdminKindSpec {
  std::string_view event_type;
  std::span<const AdminFieldSpec> fields;  // in catalog order
  bool sign;
  bool sync;
};

// All twelve entries, in catalog order.
std::span<const AdminKindSpec> catalog();

// The entry whose event type equals `event_type` byte for byte, or null.
const AdminKindSpec* kind_for(std::string_view event_type);

struct ValidateError {
  struct UnknownKind {
    std::string event_type;
  };
  struct MissingField {
    std::string_view field;  // constant text of the catalog
  };
  struct TypeMismatch {
    std::string_view field;
    FieldType expected;
    std::string got;  // compact JSON text of the value found
  };
  std::variant<UnknownKind, MissingField, TypeMismatch> kind;

  // "unknown admin event_type \"x\"", "missing required field \"x\"",
  // "field \"x\": expected Int, got -1".
  std::string message() const;
};

// Checks the fields of an admin event; the first failing field in catalog
// order decides the error. A `fields` value that is not an object has no
// members.
[[nodiscard]] std::expected<void, ValidateError> validate_emit(std::string_view event_type, const Json& fields);

}  // namespace qz_core::admin_catalog
