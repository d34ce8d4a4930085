#pragma once
// The engine error: sixteen kinds (numbers 0 to 15 are fixed, the Python
// binding maps them to exception classes), each with one message template.
#include <cstdint>
#include <exception>
#include <expected>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "qz_base/panic.hpp"
#include "qz_core/io_error.hpp"
#include "qz_ryx/error.hpp"

namespace qz_core {

// An error of the JSON reader or writer. `line` 0 means "no position".
struct JsonError {
  std::string message;
  std::size_t line = 0;
  std::size_t column = 0;
  std::string text() const;
  bool operator==(const JsonError&) const = default;
};

class Error {
 public:
  enum class Kind : std::uint8_t {
    InvalidConfig = 0,
    Malformed = 1,
    NotEntitled = 2,
    NotAPublisher = 3,
    Io = 4,
    Json = 5,
    Yaml = 6,
    MissingEnvVar = 7,
    MalformedEnvVar = 8,
    Cipher = 9,
    Ryx = 10,
    NotImplemented = 11,
    Internal = 12,
    ReservedGroupName = 13,
    EntryFailed = 14,
    KeystoreDiverged = 15,
  };

  struct InvalidConfig { std::string reason; };
  struct Malformed { const char* what; std::string reason; };  // `what` is constant text
  struct NotEntitled { std::string group; };
  struct NotAPublisher { std::string group; std::string reason; };
  struct Io { IoError error; };
  struct Json { JsonError error; };
  struct Yaml { std::string message; };
  struct MissingEnvVar { std::string path; std::uint64_t line; std::string name; };
  struct MalformedEnvVar { std::string path; std::uint64_t line; std::string token; };
  struct Cipher { std::string reason; };
  struct Ryx { qz_ryx::Error error; };
  struct NotImplemented { const char* what; };  // constant text
  struct Internal { std::string reason; };
  struct ReservedGroupName { std::string group; };
  struct EntryFailed { std::uint64_t seq; std::string event; std::vector<std::string> errors; };
  struct KeystoreDiverged { std::string group; };

  using Payload = std::variant<InvalidConfig, Malformed, NotEntitled, NotAPublisher, Io, Json, Yaml, MissingEnvVar,
                               MalformedEnvVar, Cipher, Ryx, NotImplemented, Internal, ReservedGroupName, EntryFailed,
                               KeystoreDiverged>;

  // Any payload converts implicitly, so `return Error::Cipher{"..."};` works.
  template <class P>
    requires std::is_constructible_v<Payload, P&&>
  Error(P&& p) : payload_(std::forward<P>(p)) {}
  // The conversions by which fallible calls pass lower-level errors on.
  Error(IoError e) : payload_(Io{std::move(e)}) {}
  Error(JsonError e) : payload_(Json{std::move(e)}) {}
  Error(qz_ryx::Error e) : payload_(Ryx{std::move(e)}) {}

  static Error invalid_config(std::string reason) { return InvalidConfig{std::move(reason)}; }
  static Error malformed(const char* what, std::string reason) { return Malformed{what, std::move(reason)}; }
  static Error cipher(std::string reason) { return Cipher{std::move(reason)}; }
  static Error internal(std::string reason) { return Internal{std::move(reason)}; }
  static Error yaml(std::string message) { return Yaml{std::move(message)}; }

  Kind kind() const { return static_cast<Kind>(payload_.index()); }
  const Payload& payload() const { return payload_; }
  template <class P>
  const P* get() const { return std::get_if<P>(&payload_); }

  // The message of the kind; the only text form of an error.
  std::string message() const;

 private:
  Payload payload_;
};

// What a fallible engine operation returns. Running out of memory is not
// among its errors: std::bad_alloc goes on to the caller as thrown (the
// Python binding raises MemoryError), with what the call had built freed.
template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

// The quoted text form used in messages: double quotes around the text,
// backslash escapes for quote, backslash, \t \r \n \0, and \u{hex} for other
// control, non-printable and grapheme-extending characters.
std::string quoted(std::string_view text);
void append_quoted(std::string& out, std::string_view text);

namespace panic_guard {
// The platform's panic text, under the name the engine's callers know.
using qz_base::panic_message;
}  // namespace panic_guard

}  // namespace qz_core
