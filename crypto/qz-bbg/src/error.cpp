/*
 * Renders each BbgError kind as its fixed message, splicing in the requested depth or the constant
 * detail text, and compares errors by kind, depth and detail contents.
 */
#include "qz_bbg/error.hpp"

#include <string_view>

namespace qz_bbg {

std::string BbgError::message() const {
  switch (kind_) {
    case Kind::InvalidMaxDepth:
      return "max_depth must be in 1..=255, got " + std::to_string(depth_);
    case Kind::DepthExceeded:
      return "identity is deeper than the system max_depth";
    case Kind::InvalidPath:
      return std::string("invalid identity path: ") + detail_;
    case Kind::InvalidLabel:
      return std::string("invalid identity label: ") + detail_;
    case Kind::DegenerateSetup:
      return std::string("degenerate setup randomness: ") + detail_;
    case Kind::Malformed:
      return std::string("malformed ") + detail_ + " encoding";
    case Kind::KemUnwrapFailed:
      return "KEM unwrap failed (wrong-path key or tampered ciphertext)";
    case Kind::Internal:
      return std::string("internal error: ") + detail_;
  }
  // Reached only for a Kind value outside the listed enumerators, since every listed case returns
  // above.
  return "unknown error";
}

bool BbgError::operator==(const BbgError& o) const {
  // Details are compared by their text, not by pointer, so errors built from equal texts at
  // different addresses are equal.
  return kind_ == o.kind_ && depth_ == o.depth_ && std::string_view(detail_) == std::string_view(o.detail_);
}

}  // namespace qz_bbg
