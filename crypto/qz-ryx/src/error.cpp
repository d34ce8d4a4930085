/*
 * Renders each error kind through its one fixed message template, filling in that kind's fields.
 * std::visit picks the renderer matching the active variant alternative.
 */
#include "qz_ryx/error.hpp"

namespace qz_ryx::error {

std::string Error::message() const {
  struct Render {
    std::string operator()(const InvalidConfig& e) const { return "invalid configuration: " + e.reason; }
    std::string operator()(const TreeExhausted& e) const {
      // std::to_string promotes the uint8_t height to an integer, so count 256 and height 8 read
      // "all 256 leaves of a height-8 tree".
      return "tree exhausted: all " + std::to_string(e.count) + " leaves of a height-" + std::to_string(e.height) +
             " tree have been issued. In v0.1 the tree height is hard-coded \u2014 raising the cap requires "
             "changing TREE_HEIGHT and rebuilding. Or rotate the epoch to start a fresh tree.";
    }
    std::string operator()(const Malformed& e) const {
      // The artifact is a const char*, so it is wrapped in std::string first; otherwise + would
      // add the pointers instead of joining text.
      return std::string("malformed ") + e.artifact + " wire data: " + e.reason;
    }
    std::string operator()(const NotEntitled&) const {
      return "reader kit is not entitled to decrypt this ciphertext. Possible causes: (a) the reader was revoked "
             "before this ciphertext was produced; (b) the ciphertext was produced by a different publisher (check "
             "publisher_id match); (c) the ciphertext was produced in a different epoch than the kit.";
    }
    std::string operator()(const Internal& e) const { return "internal invariant violated: " + e.reason; }
  };
  return std::visit(Render{}, payload_);
}

}  // namespace qz_ryx::error
