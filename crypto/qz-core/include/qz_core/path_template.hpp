#pragma once
// Log path templates: the configured name of a log, with init-time tokens
// ({yaml_dir}, {ceremony_id}, {did}) replaced once at parse time and
// per-event tokens ({event_type}, {event_class}, {event_id}, {date}) filled
// for every line written.
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "qz_core/error.hpp"

namespace qz_core {

// One piece of a parsed template.
struct Segment {
  struct Literal {
    std::string text;
    bool operator==(const Literal&) const = default;
  };
  struct EventType {
    bool operator==(const EventType&) const = default;
  };
  struct EventClass {
    bool operator==(const EventClass&) const = default;
  };
  struct EventId {
    bool operator==(const EventId&) const = default;
  };
  struct Date {
    bool operator==(const Date&) const = default;
  };
  using Kind = std::variant<Literal, EventType, EventClass, EventId, Date>;

  Kind kind;
  bool operator==(const Segment&) const = default;
};

class PathTemplate {
 public:
  // Parses `text` (a `logs.path` or `ceremony.admin_log_location` value).
  // `yaml_dir` is the configuration file's directory: it fills {yaml_dir}
  // and is the base that relative results are joined to. Unknown tokens and
  // an unclosed "{" are Error::InvalidConfig.
  [[nodiscard]] static Result<PathTemplate> parse(std::string_view text, const std::string& yaml_dir, std::string_view ceremony_id,
                                    std::string_view device_did);

  // The log file of one event. Never fails and checks nothing: callers
  // that may see untrusted event ids go through check_event_values first.
  // A template without per-event tokens ignores both texts.
  std::string render(std::string_view event_type, std::string_view event_id) const;

  // Refuses values that would turn into path components of their own: an
  // event id holding "/" or being "." or ".." when the template has an
  // {event_id} token, and an event type holding "/" or being "." or ".."
  // when it has an {event_type} token. Error::InvalidConfig.
  [[nodiscard]] Status check_event_values(std::string_view event_type, std::string_view event_id) const;

  const std::vector<Segment>& segments() const { return segments_; }
  const std::string& base() const { return base_; }
  // True when at least one segment is a per-event token.
  bool dynamic() const { return dynamic_; }
  bool has_event_id() const;
  bool has_event_type() const;

 private:
  std::vector<Segment> segments_;
  std::string base_;
  bool dynamic_ = false;
};

// The short device identifier of the {did} token: the text after the last
// ":" of the did:key identifier (all of it without ":"), cut to its first
// 16 characters.
std::string short_did(std::string_view device_did);

// Today's UTC date as "YYYY-MM-DD" (the year padded to at least four
// digits), or none when the clock cannot be read or formatted.
std::optional<std::string> utc_date_today();

// The event class of an event type: its text up to the first ".".
std::string_view event_class_of(std::string_view event_type);

}  // namespace qz_core
