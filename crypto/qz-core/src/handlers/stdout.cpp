/*
 * Prints accepted log envelopes to standard output, either as the raw JSON line or as a short
 * human line of time, level, sequence and event type. accepts drops event types starting with
 * "qz." unless QZ_STDOUT_INCLUDE_ADMIN is 1, then applies the handler's filter. emit reads
 * QZ_STDOUT_FORMAT on every call, so it overrides the configured format, and holds stdout's stream
 * lock across write and flush so lines from threads do not interleave. default_stdout_handler
 * builds the handler from the configured handler list.
 */
#include "qz_core/handlers/stdout.hpp"

#include <cstdio>
#include <cstdlib>

#include "qz_base/text_trim.hpp"

namespace qz_core {

namespace {

// Characters (code points) in a valid UTF-8 text.
std::size_t char_count(std::string_view s) {
  std::size_t n = 0;
  for (const char c : s) {
    // Counts every byte that is not a continuation byte (10xxxxxx): "é" is two bytes but one
    // character.
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  }
  return n;
}

void append_padded(std::string& out, std::string_view text, std::size_t width) {
  out.append(text);
  // Longer text is kept whole, not cut to `width`.
  for (std::size_t n = char_count(text); n < width; ++n) out.push_back(' ');
}

// "05:38:15.123" from "2026-03-07T05:38:15.123456Z"; none when the
// millisecond cut would split a character.
std::optional<std::string> time_of_day(std::string_view ts) {
  // Without a "T" the whole text is taken as the time; without a dot it is returned with no
  // fraction.
  if (const std::size_t t = ts.find('T'); t != std::string_view::npos) ts.remove_prefix(t + 1);
  if (ts.ends_with('Z')) ts.remove_suffix(1);
  const std::size_t dot = ts.find('.');
  if (dot == std::string_view::npos) return std::string(ts);
  std::string_view frac = ts.substr(dot + 1);
  if (frac.size() > 3) {
    // A continuation byte at the cut means the fourth byte lies inside a multi-byte character.
    if ((static_cast<unsigned char>(frac[3]) & 0xC0) == 0x80) return std::nullopt;
    frac = frac.substr(0, 3);
  }
  std::string out(ts.substr(0, dot));
  out.push_back('.');
  out.append(frac);
  return out;
}

bool env_is(const char* name, std::string_view wanted) {
  const char* v = std::getenv(name);
  return v != nullptr && qz_base::trim_white_space(v) == wanted;
}

class StdoutLock {
 public:
  StdoutLock() { ::flockfile(stdout); }
  ~StdoutLock() { ::funlockfile(stdout); }
  StdoutLock(const StdoutLock&) = delete;
  StdoutLock& operator=(const StdoutLock&) = delete;
};

}  // namespace

StdoutFormat parse_stdout_format(std::string_view text) {
  const std::string_view t = qz_base::trim_white_space(text);
  // Only a trimmed text of four characters can match "json", in any case; any other text, unknown
  // names included, gives Human.
  if (t.size() != 4) return StdoutFormat::Human;
  std::string lower(t);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower == "json" ? StdoutFormat::Json : StdoutFormat::Human;
}

std::optional<std::string> format_human_line(const Json& envelope) {
  auto time = time_of_day(envelope_string(envelope, "timestamp"));
  if (!time) return std::nullopt;

  std::string level(envelope_string(envelope, "level"));
  if (level.empty()) level = "LOG";
  for (char& c : level) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }

  std::string seq;
  if (envelope.is_object()) {
    // Dumped as JSON: a number shows bare, a string with its quotes; a missing sequence leaves
    // "seq=" empty.
    if (const auto it = envelope.find("sequence"); it != envelope.end()) seq = it->dump();
  }

  std::string out;
  append_padded(out, *time, 12);
  out.push_back(' ');
  append_padded(out, level, 5);
  out.append("  seq=");
  out.append(seq);
  out.append("  ");
  out.append(envelope_string(envelope, "event_type"));
  out.push_back('\n');
  return out;
}

bool StdoutHandler::accepts(const Json& envelope) {
  const std::string_view type = envelope_string(envelope, "event_type");
  if (type.size() >= 3 && type.starts_with("qz.") && !env_is("QZ_STDOUT_INCLUDE_ADMIN", "1")) return false;
  return filter_.passes(envelope);
}

void StdoutHandler::emit(const Json& envelope, ByteView line) {
  StdoutLock lock;
  StdoutFormat format = format_;
  if (const char* v = std::getenv("QZ_STDOUT_FORMAT"); v != nullptr && *v != '\0') format = parse_stdout_format(v);
  // Output errors are ignored: a closed stdout must not fail an emit.
  if (format == StdoutFormat::Json) {
    if (!line.empty()) std::fwrite(line.data(), 1, line.size(), stdout);
    if (line.empty() || line.back() != '\n') std::fputc('\n', stdout);
  } else {
    const auto text = format_human_line(envelope);
    // An envelope whose timestamp cannot be cut prints nothing.
    if (!text) return;
    std::fwrite(text->data(), 1, text->size(), stdout);
  }
  std::fflush(stdout);
}

std::shared_ptr<StdoutHandler> default_stdout_handler(const std::vector<yaml::Value>& handlers) {
  // Here the value must be exactly "1", untrimmed, unlike env_is.
  if (const char* v = std::getenv("QZ_NO_STDOUT"); v != nullptr && std::string_view(v) == "1") return nullptr;
  const yaml::Mapping* entry = nullptr;
  for (const yaml::Value& h : handlers) {
    const yaml::Mapping* m = h.as_mapping();
    if (m == nullptr) continue;
    const yaml::Value* kind = m->find("kind");
    if (kind != nullptr && kind->as_string() != nullptr && *kind->as_string() == "stdout") {
      entry = m;
      break;
    }
  }
  // A non-empty list without a stdout entry means no stdout handler; an empty list gives a Human
  // one. Only the first stdout entry's format is read, and the handler always gets an empty
  // FilterSpec.
  if (!handlers.empty() && entry == nullptr) return nullptr;
  StdoutFormat format = StdoutFormat::Human;
  if (entry != nullptr) {
    if (const yaml::Value* f = entry->find("format"); f != nullptr && f->as_string() != nullptr) {
      format = parse_stdout_format(*f->as_string());
    }
  }
  return std::make_shared<StdoutHandler>("stdout", FilterSpec{}, format);
}

}  // namespace qz_core
