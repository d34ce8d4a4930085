/*
 * Turns a logs.path template into a list of segments and renders one log path per event. parse
 * first substitutes the fixed values (the YAML folder, ceremony id and shortened device id) as
 * plain text. It then splits the rest into literal runs and the per-event tokens event_type,
 * event_class, event_id and date, and rejects unclosed or unknown tokens. render joins the
 * segments with an event's values and resolves the result against the YAML folder.
 * check_event_values refuses values that would give a token's place its own path component.
 */
#include "qz_core/path_template.hpp"

#include <algorithm>
#include <cstdio>
#include <ctime>

#include "qz_base/utf8.hpp"
#include "qz_core/pathutil.hpp"

namespace qz_core {

namespace {

// Appended straight after the unknown token's name, so it closes the brace the message opened
// before the name.
constexpr std::string_view kUnknownTokenTail =
    "}. Recognised tokens are: event_type, event_class, event_id, date (init-time tokens yaml_dir, ceremony_id, "
    "did are already substituted).";

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  std::size_t pos = 0;
  // The search resumes after the inserted text, so a value that contains the token itself is not
  // replaced again in the same call.
  while ((pos = text.find(from, pos)) != std::string::npos) {
    text.replace(pos, from.size(), to);
    pos += to.size();
  }
}

// A value that would be a path component of its own (or escape one) when
// put into a file name.
bool names_other_directory(std::string_view value) {
  return value == "." || value == ".." || value.find('/') != std::string_view::npos;
}

}  // namespace

std::string short_did(std::string_view device_did) {
  const std::size_t colon = device_did.rfind(':');
  // Only the part after the last colon is kept: "x:y:abc" gives "abc", and a value with no colon
  // is kept whole.
  std::string_view tail = colon == std::string_view::npos ? device_did : device_did.substr(colon + 1);
  // Cut at a character boundary: 16 code points, not 16 bytes.
  std::size_t i = 0;
  for (int n = 0; n < 16 && i < tail.size(); ++n) qz_base::next_code_point(tail, i);
  return std::string(tail.substr(0, i));
}

std::optional<std::string> utc_date_today() {
  const std::time_t now = std::time(nullptr);
  if (now == static_cast<std::time_t>(-1)) return std::nullopt;
  std::tm tm{};
  if (::gmtime_r(&now, &tm) == nullptr) return std::nullopt;
  char buf[32];
  // The year is widened before adding 1900 so that a large tm_year cannot overflow int; %04lld
  // pads years below 1000 to four digits.
  const long long year = static_cast<long long>(tm.tm_year) + 1900;
  const int n = std::snprintf(buf, sizeof buf, "%04lld-%02d-%02d", year, tm.tm_mon + 1, tm.tm_mday);
  // A failed or truncated format gives no date, and render then writes 1970-01-01 in its place.
  if (n <= 0 || static_cast<std::size_t>(n) >= sizeof buf) return std::nullopt;
  return std::string(buf, static_cast<std::size_t>(n));
}

std::string_view event_class_of(std::string_view event_type) {
  const std::size_t dot = event_type.find('.');
  // "admin.grant.x" gives "admin"; a type with no dot is its own class.
  return dot == std::string_view::npos ? event_type : event_type.substr(0, dot);
}

Result<PathTemplate> PathTemplate::parse(std::string_view text, const std::string& yaml_dir,
                                         std::string_view ceremony_id, std::string_view device_did) {
  const std::string did = short_did(device_did);
  // A folder path that is not UTF-8 is substituted as empty text, while base_ still keeps the
  // original for resolving.
  const std::string_view dir_text = qz_base::is_utf8(yaml_dir) ? std::string_view(yaml_dir) : std::string_view();

  // Init-time tokens are replaced textually before the scan, so braces
  // carried in by a value are scanned as tokens below.
  std::string s(text);
  replace_all(s, "{yaml_dir}", dir_text);
  replace_all(s, "{ceremony_id}", ceremony_id);
  replace_all(s, "{did}", did);

  PathTemplate t;
  std::string pending;
  std::size_t i = 0;
  while (i < s.size()) {
    const char c = s[i];
    if (c != '{') {
      pending.push_back(c);
      ++i;
      continue;
    }
    // The token ends at the first '}' after the '{', so "{a{b}" names the unknown token "a{b"; a
    // '}' with no '{' before it stays literal.
    const std::size_t close = s.find('}', i);
    if (close == std::string::npos) {
      return std::unexpected(Error::invalid_config("logs.path template " + quoted(text) +
                                                   ": unclosed '{' at offset " + std::to_string(i)));
    }
    // Literal characters gathered since the last token become one segment, so two literal segments
    // are never adjacent.
    if (!pending.empty()) {
      t.segments_.push_back(Segment{Segment::Literal{std::move(pending)}});
      pending.clear();
    }
    const std::string_view name = std::string_view(s).substr(i + 1, close - i - 1);
    if (name == "event_type") {
      t.segments_.push_back(Segment{Segment::EventType{}});
    } else if (name == "event_class") {
      t.segments_.push_back(Segment{Segment::EventClass{}});
    } else if (name == "event_id") {
      t.segments_.push_back(Segment{Segment::EventId{}});
    } else if (name == "date") {
      t.segments_.push_back(Segment{Segment::Date{}});
    } else {
      std::string reason = "logs.path template " + quoted(text) + ": unknown token {";
      reason.append(name);
      reason.append(kUnknownTokenTail);
      return std::unexpected(Error::invalid_config(std::move(reason)));
    }
    i = close + 1;
  }
  if (!pending.empty()) t.segments_.push_back(Segment{Segment::Literal{std::move(pending)}});
  t.base_ = yaml_dir;
  // dynamic_ is true when any token is present; render relies on it for its fast path.
  for (const Segment& seg : t.segments_) {
    if (!std::holds_alternative<Segment::Literal>(seg.kind)) t.dynamic_ = true;
  }
  return t;
}

std::string PathTemplate::render(std::string_view event_type, std::string_view event_id) const {
  // With no tokens, literals merge into exactly one segment, which is resolved directly. An empty
  // template skips this path, and the loop then resolves an empty relative path against base_.
  if (!dynamic_ && !segments_.empty()) {
    if (const auto* lit = std::get_if<Segment::Literal>(&segments_.front().kind)) {
      return pathutil::resolve(base_, lit->text);
    }
  }
  std::string out;
  out.reserve(64);
  for (const Segment& seg : segments_) {
    std::visit(
        [&](const auto& k) {
          using K = std::decay_t<decltype(k)>;
          if constexpr (std::is_same_v<K, Segment::Literal>) {
            out.append(k.text);
          } else if constexpr (std::is_same_v<K, Segment::EventType>) {
            out.append(event_type);
          } else if constexpr (std::is_same_v<K, Segment::EventClass>) {
            out.append(event_class_of(event_type));
          } else if constexpr (std::is_same_v<K, Segment::EventId>) {
            out.append(event_id);
          } else {
            // The date is read at every render, so the file name follows the UTC day on which the
            // event is written.
            out.append(utc_date_today().value_or("1970-01-01"));
          }
        },
        seg.kind);
  }
  return pathutil::resolve(base_, out);
}

bool PathTemplate::has_event_id() const {
  for (const Segment& seg : segments_) {
    if (std::holds_alternative<Segment::EventId>(seg.kind)) return true;
  }
  return false;
}

bool PathTemplate::has_event_type() const {
  for (const Segment& seg : segments_) {
    if (std::holds_alternative<Segment::EventType>(seg.kind)) return true;
  }
  return false;
}

Status PathTemplate::check_event_values(std::string_view event_type, std::string_view event_id) const {
  // The event class is cut at the first ".", so it can never be "." or "..";
  // a "/" in it is also a "/" in the event type.
  if (has_event_id() && names_other_directory(event_id)) {
    return std::unexpected(Error::invalid_config("event_id " + quoted(event_id) +
                                                 " cannot name a log file: it must not contain \"/\" or be \".\" "
                                                 "or \"..\""));
  }
  const bool has_class = std::ranges::any_of(
      segments_, [](const Segment& seg) { return std::holds_alternative<Segment::EventClass>(seg.kind); });
  // "a/b.c" is refused through the class token alone, because its class is "a/b". ".." passes with
  // only the class token, because its class is empty.
  if ((has_event_type() && names_other_directory(event_type)) ||
      (has_class && event_class_of(event_type).find('/') != std::string_view::npos)) {
    return std::unexpected(Error::invalid_config("event_type " + quoted(event_type) +
                                                 " cannot name a log file: it must not contain \"/\" or be \".\" "
                                                 "or \"..\""));
  }
  return {};
}

}  // namespace qz_core
