#pragma once
// The agents policy: a Markdown file (".qz/config/agents.md" beside the
// configuration) telling automated agents, per event type, what an event
// is for and what it must not be used for. Parsed once per runtime; its
// texts are stamped into matching events, and its content hash names the
// version that was published.
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "qz_core/error.hpp"
#include "qz_core/json.hpp"
#include "qz_core/storage.hpp"

namespace qz_core {

// The nine texts of one policy section.
struct PolicyTemplate {
  std::string event_type;  // the section name
  std::string instruction;
  std::string use_for;
  std::string do_not_use_for;
  std::string consequences;
  std::string on_violation_or_error;
  std::string content_hash;  // copies of the document's values
  std::string version;
  std::string policy_uri;

  // The "policy" field of a stamped event:
  // "<policy_uri>#<event_type>@<version>#<content_hash>".
  std::string policy_reference() const;

  // Appends "instruction", "use_for", "do_not_use_for", "consequences",
  // "on_violation_or_error" and "policy" to an event's fields, in this
  // order, each only when the caller did not give that key.
  void stamp_into(Json& fields) const;

  bool operator==(const PolicyTemplate&) const = default;
};

struct PolicyDocument {
  std::map<std::string, PolicyTemplate> templates;  // by event type
  std::string version;
  std::string schema;
  std::string policy_uri;
  std::string policy_text;  // the whole file, unchanged
  std::string content_hash;  // "sha256:" + 64 lowercase hex digits

  // The fields of the "qz.agents.policy_published" event, in order:
  // policy_uri, version, content_hash, event_types_covered (ascending),
  // policy_text.
  Json published_event_fields() const;
};

namespace agents_policy {

inline constexpr std::string_view kPolicyPath = ".qz/config/agents.md";
inline constexpr std::string_view kDefaultVersion = "1";
inline constexpr std::string_view kDefaultSchema = "qz-agents-policy@v1";
inline constexpr std::string_view kPublishedEventType = "qz.agents.policy_published";

// The policy beside a configuration in `yaml_dir`: none when the file does
// not exist; Error::Io when it cannot be read; Error::Malformed ("agents
// policy") when it is not UTF-8 or a section lacks a required subsection.
[[nodiscard]] Result<std::optional<PolicyDocument>> load_policy_file_with_storage(const std::string& yaml_dir, Storage& storage);

[[nodiscard]] Result<PolicyDocument> parse_policy_text(std::string_view text);

// The five subsection texts of one section, by name.
using SectionTexts = std::map<std::string, std::string>;

// The bytes whose SHA-256 is the content hash: compact JSON
// {"events":{<type>:{<five texts, keys ascending>}...},"schema":..,"version":..}
// with sections in ascending byte order.
std::string canonical_bytes_for_hash(std::string_view version, std::string_view schema,
                                     const std::map<std::string, SectionTexts>& sections);

// JSON string escaping without the quotes: \b \t \n \f \r, \" and \\, other
// control characters as \u00XX; everything else (DEL, non-ASCII) as is.
void push_json_escaped(std::string& out, std::string_view text);

}  // namespace agents_policy
}  // namespace qz_core
