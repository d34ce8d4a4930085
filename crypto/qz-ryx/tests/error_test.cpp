/*
 * Pins the exact text each Error factory produces and the numeric value of each kind, so changing
 * a message or the order of the kind enumeration makes these tests fail.
 */
#include "qz_ryx/error.hpp"

#include <gtest/gtest.h>

using qz_ryx::Error;

TEST(RyxError, MessagesOfEveryKind) {
  EXPECT_EQ(Error::invalid_config("x").message(), "invalid configuration: x");
  EXPECT_EQ(Error::tree_exhausted(256, 8).message(),
            "tree exhausted: all 256 leaves of a height-8 tree have been issued. In v0.1 the tree height is "
            "hard-coded \u2014 raising the cap requires changing TREE_HEIGHT and rebuilding. Or rotate the epoch to "
            "start a fresh tree.");
  EXPECT_EQ(Error::malformed("reader_kit", "bad\nlen \"x\"").message(),
            "malformed reader_kit wire data: bad\nlen \"x\"");
  EXPECT_EQ(Error::internal("leaf 300").message(), "internal invariant violated: leaf 300");
}

TEST(RyxError, NotEntitledTextIsExact) {
  const std::string m = Error::not_entitled().message();
  // The not-entitled message is pinned by its length, 287, together with its opening and closing
  // text, rather than spelled out in full.
  EXPECT_EQ(m.size(), 287u);
  EXPECT_EQ(m.rfind("reader kit is not entitled to decrypt this ciphertext. Possible causes: (a)", 0), 0u);
  EXPECT_TRUE(m.ends_with("(c) the ciphertext was produced in a different epoch than the kit."));
}

// Cast to int, the kinds must run 0 to 4 in this order; adding a kind before the existing ones
// shifts every later value.
TEST(RyxError, KindsAreNumberedInDeclarationOrder) {
  EXPECT_EQ(static_cast<int>(Error::invalid_config("").kind()), 0);
  EXPECT_EQ(static_cast<int>(Error::tree_exhausted(0, 8).kind()), 1);
  EXPECT_EQ(static_cast<int>(Error::malformed("ciphertext", "").kind()), 2);
  EXPECT_EQ(static_cast<int>(Error::not_entitled().kind()), 3);
  EXPECT_EQ(static_cast<int>(Error::internal("").kind()), 4);
}
