#include "qz_core/error.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

#include "qz_base/panic.hpp"
#include "qz_base/utf8.hpp"

namespace qz_core {
namespace {

#include "unicode_tables.inc"

// A binary search that needs the table sorted by range start with no overlaps: it finds the last
// range starting at or below cp, then checks cp against that range's end.
bool needs_unicode_escape(char32_t cp) {
  auto it = std::upper_bound(std::begin(kEscapedRanges), std::end(kEscapedRanges), cp,
                             [](char32_t c, const std::pair<char32_t, char32_t>& r) { return c < r.first; });
  if (it == std::begin(kEscapedRanges)) return false;
  --it;
  return cp <= it->second;
}

const char* kind_description(IoErrorKind k) {
  switch (k) {
    case IoErrorKind::NotFound: return "entity not found";
    case IoErrorKind::PermissionDenied: return "permission denied";
    case IoErrorKind::AlreadyExists: return "entity already exists";
    case IoErrorKind::InvalidInput: return "invalid input parameter";
    case IoErrorKind::InvalidData: return "invalid data";
    case IoErrorKind::Interrupted: return "operation interrupted";
    case IoErrorKind::UnexpectedEof: return "unexpected end of file";
    case IoErrorKind::WriteZero: return "write zero";
    case IoErrorKind::Other: break;
  }
  // Reached for Other and for any value the switch does not list.
  return "other error";
}

}  // namespace

IoError IoError::from_errno(int code) {
  IoErrorKind k = IoErrorKind::Other;
  // EACCES and EPERM both map to PermissionDenied; any other code maps to Other, and the code
  // itself is kept either way.
  switch (code) {
    case ENOENT: k = IoErrorKind::NotFound; break;
    case EACCES:
    case EPERM: k = IoErrorKind::PermissionDenied; break;
    case EEXIST: k = IoErrorKind::AlreadyExists; break;
    case EINVAL: k = IoErrorKind::InvalidInput; break;
    case EINTR: k = IoErrorKind::Interrupted; break;
    default: break;
  }
  return IoError{k, code, {}};
}

std::string IoError::text() const {
  // With os_code 2 and an empty message, the result is the system text followed by " (os error
  // 2)"; a stored message replaces the system text.
  if (os_code != 0) {
    char buf[256];
    // GNU strerror_r returns the text (possibly not in buf).
    const std::string base = message.empty() ? std::string(strerror_r(os_code, buf, sizeof buf)) : message;
    return base + " (os error " + std::to_string(os_code) + ")";
  }
  if (!message.empty()) return message;
  return kind_description(kind);
}

std::string JsonError::text() const {
  // A line of 0 means no position is known, so the message is returned bare.
  if (line == 0) return message;
  return message + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

void append_quoted(std::string& out, std::string_view text) {
  out.push_back('"');
  std::size_t i = 0;
  while (i < text.size()) {
    const char32_t cp = qz_base::next_code_point(text, i);
    switch (cp) {
      // `continue` here continues the while loop, skipping the Unicode check for these escaped
      // characters.
      case U'"': out += "\\\""; continue;
      case U'\\': out += "\\\\"; continue;
      case U'\t': out += "\\t"; continue;
      case U'\r': out += "\\r"; continue;
      case U'\n': out += "\\n"; continue;
      case U'\0': out += "\\0"; continue;
      default: break;
    }
    if (needs_unicode_escape(cp)) {
      char buf[16];
      std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(cp));
      out += buf;
    } else {
      qz_base::append_utf8(out, cp);
    }
  }
  out.push_back('"');
}

std::string quoted(std::string_view text) {
  std::string out;
  // The +2 covers the quotes; escapes can still grow the string past this size.
  out.reserve(text.size() + 2);
  append_quoted(out, text);
  return out;
}

std::string Error::message() const {
  // std::visit needs an overload for each alternative of payload_, so a new alternative there
  // needs a matching operator() here.
  struct Render {
    std::string operator()(const InvalidConfig& e) const { return "invalid configuration: " + e.reason; }
    std::string operator()(const Malformed& e) const {
      return std::string("malformed ") + e.what + " data: " + e.reason;
    }
    std::string operator()(const NotEntitled& e) const {
      return "not entitled to decrypt this envelope for group " + quoted(e.group);
    }
    std::string operator()(const NotAPublisher& e) const {
      return "not a publisher for group " + quoted(e.group) + ": " + e.reason;
    }
    std::string operator()(const Io& e) const { return "I/O error: " + e.error.text(); }
    std::string operator()(const Json& e) const { return "JSON error: " + e.error.text(); }
    std::string operator()(const Yaml& e) const { return "YAML error: " + e.message; }
    std::string operator()(const MissingEnvVar& e) const {
      return qz_base::utf8_lossy(e.path) + ":" + std::to_string(e.line) + ": required environment variable ${" +
             e.name + "} is not set (use ${" + e.name + ":-default} to provide a fallback)";
    }
    std::string operator()(const MalformedEnvVar& e) const {
      return qz_base::utf8_lossy(e.path) + ":" + std::to_string(e.line) + ": malformed env-var reference " +
             quoted(e.token) +
             " (expected ${NAME} or ${NAME:-default} where NAME matches [A-Za-z_][A-Za-z0-9_]*)";
    }
    std::string operator()(const Cipher& e) const { return "cipher error: " + e.reason; }
    std::string operator()(const Ryx& e) const { return "ryx error: " + e.error.message(); }
    std::string operator()(const NotImplemented& e) const { return std::string("feature not implemented: ") + e.what; }
    std::string operator()(const Internal& e) const { return "internal invariant violated: " + e.reason; }
    std::string operator()(const ReservedGroupName& e) const {
      return "group name " + quoted(e.group) +
             " is reserved (the `qz.*` namespace is for protocol-level conventions; only `qz.agents` is allowed). "
             "Rename your group.";
    }
    std::string operator()(const EntryFailed& e) const {
      std::string joined;
      // Errors are joined with ", "; an empty list leaves nothing after "failed: ".
      for (std::size_t i = 0; i < e.errors.size(); ++i) {
        if (i) joined += ", ";
        joined += e.errors[i];
      }
      return "entry seq=" + std::to_string(e.seq) + " event=" + quoted(e.event) + " failed: " + joined;
    }
    std::string operator()(const KeystoreDiverged& e) const {
      return "keystore state for group " + quoted(e.group) +
             " has diverged on disk; re-read and retry the admin verb";
    }
  };
  return std::visit(Render{}, payload_);
}

}  // namespace qz_core
