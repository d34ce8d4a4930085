#pragma once
// The error of every fallible operation of the HIBE scheme. Each kind has one
// fixed message template, and the message is the only text form callers see.
// Reasons and names are constant texts; no error ever carries key material.
#include <cstdint>
#include <expected>
#include <string>

namespace qz_bbg {

class BbgError {
 public:
  enum class Kind : std::uint8_t {
    InvalidMaxDepth = 0,
    DepthExceeded = 1,
    InvalidPath = 2,
    InvalidLabel = 3,
    DegenerateSetup = 4,
    Malformed = 5,
    KemUnwrapFailed = 6,
    // AES-256-GCM refused to encrypt (an input beyond the mode's length
    // limit): a fault on the sealing side, never a failed unwrap.
    Internal = 7,
  };

  static BbgError invalid_max_depth(std::uint64_t requested) { return {Kind::InvalidMaxDepth, requested, ""}; }
  static BbgError depth_exceeded() { return {Kind::DepthExceeded, 0, ""}; }
  static BbgError invalid_path(const char* reason) { return {Kind::InvalidPath, 0, reason}; }
  static BbgError invalid_label(const char* reason) { return {Kind::InvalidLabel, 0, reason}; }
  static BbgError degenerate_setup(const char* name) { return {Kind::DegenerateSetup, 0, name}; }
  static BbgError malformed(const char* encoding) { return {Kind::Malformed, 0, encoding}; }
  static BbgError kem_unwrap_failed() { return {Kind::KemUnwrapFailed, 0, ""}; }
  static BbgError internal(const char* reason) { return {Kind::Internal, 0, reason}; }

  Kind kind() const { return kind_; }
  // The requested depth of InvalidMaxDepth (0 for the other kinds).
  std::uint64_t requested_depth() const { return depth_; }
  // The constant reason or name of InvalidPath, InvalidLabel,
  // DegenerateSetup, Malformed and Internal ("" for the other kinds).
  const char* detail() const { return detail_; }

  std::string message() const;
  bool operator==(const BbgError& o) const;

 private:
  BbgError(Kind kind, std::uint64_t depth, const char* detail) : kind_(kind), depth_(depth), detail_(detail) {}
  Kind kind_;
  std::uint64_t depth_;
  const char* detail_;
};

template <class T>
using Result = std::expected<T, BbgError>;
using Status = std::expected<void, BbgError>;

}  // namespace qz_bbg
