#pragma once
// The error of every fallible operation of the ryx scheme: five kinds, each
// with one fixed message template. The message is the only text form.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

namespace qz_ryx::error {

class Error {
 public:
  enum class Kind : std::uint8_t { InvalidConfig = 0, TreeExhausted = 1, Malformed = 2, NotEntitled = 3, Internal = 4 };

  struct InvalidConfig {
    std::string reason;
    bool operator==(const InvalidConfig&) const = default;
  };
  struct TreeExhausted {
    std::size_t count;
    std::uint8_t height;
    bool operator==(const TreeExhausted&) const = default;
  };
  // `artifact` is one of the wire artifact names ("ciphertext", "reader_kit",
  // "publisher_state", "retired_publisher_state"): constant text.
  struct Malformed {
    const char* artifact;
    std::string reason;
    bool operator==(const Malformed& o) const { return std::string_view(artifact) == o.artifact && reason == o.reason; }
  };
  struct NotEntitled {
    bool operator==(const NotEntitled&) const = default;
  };
  struct Internal {
    std::string reason;
    bool operator==(const Internal&) const = default;
  };

  static Error invalid_config(std::string reason) { return Error(InvalidConfig{std::move(reason)}); }
  static Error tree_exhausted(std::size_t count, std::uint8_t height) { return Error(TreeExhausted{count, height}); }
  static Error malformed(const char* artifact, std::string reason) { return Error(Malformed{artifact, std::move(reason)}); }
  static Error not_entitled() { return Error(NotEntitled{}); }
  static Error internal(std::string reason) { return Error(Internal{std::move(reason)}); }

  Kind kind() const { return static_cast<Kind>(payload_.index()); }
  const auto& payload() const { return payload_; }
  std::string message() const;
  bool operator==(const Error&) const = default;

 private:
  using Payload = std::variant<InvalidConfig, TreeExhausted, Malformed, NotEntitled, Internal>;
  explicit Error(Payload p) : payload_(std::move(p)) {}
  Payload payload_;
};

}  // namespace qz_ryx::error

namespace qz_ryx {
using Error = error::Error;
}
