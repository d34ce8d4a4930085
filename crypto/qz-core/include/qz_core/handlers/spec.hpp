#pragma once
// The event filter of a handler: up to six criteria over an envelope's
// "event_type" and "level" strings; an absent criterion passes everything.
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "qz_core/json.hpp"

namespace qz_core {

struct FilterSpec {
  std::optional<std::string> event_type;
  std::optional<std::string> event_type_prefix;
  std::optional<std::string> exclude_event_type_prefix;
  std::optional<std::set<std::string>> event_types;  // an empty set passes nothing
  std::optional<std::string> level;
  std::optional<std::set<std::string>> levels;  // an empty set passes nothing

  // True when every present criterion holds. A missing or non-string
  // "event_type" / "level" (or an envelope that is no object) counts as
  // the empty text. Comparisons are byte for byte.
  bool passes(const Json& envelope) const;
};

// The envelope's member `key` when it is a string, else the empty text.
std::string_view envelope_string(const Json& envelope, const char* key);

}  // namespace qz_core
