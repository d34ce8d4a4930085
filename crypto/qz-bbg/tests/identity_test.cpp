// Identities: label rules in their order, path parsing, depth limits and
// label scalars.
#include <gtest/gtest.h>

#include <optional>

#include "test_util.hpp"

namespace qz_bbg::test {
namespace {

// Prints a scalar as 64 hex digits with the most significant byte first, so expected values read
// as numbers.
std::string scalar_hex(const Scalar& s) {
  // Big-endian hex of the limbs.
  Bytes be;
  // Limb 3 is the most significant; within each limb the shift runs from 56 down to 0, giving 4 ×
  // 8 = 32 bytes.
  for (int i = 3; i >= 0; --i)
    for (int j = 7; j >= 0; --j) be.push_back(static_cast<std::uint8_t>(s.limbs()[static_cast<std::size_t>(i)] >> (8 * j)));
  return hex(be);
}

// Pins `hash_to_scalar` outputs, then checks that a parsed path's scalars are those hashes in path
// order.
TEST(BbgHashToScalar, KnownValues) {
  EXPECT_EQ(scalar_hex(identity::hash_to_scalar(bytes_of("alice"))),
            "2bd806c97f0e00af1a1fc3328fa763a9269723c8db8fac4f93af71db186d6e90");
  // The digest of "org" is above 2r: reduction modulo r, not a single
  // subtraction of r.
  EXPECT_EQ(scalar_hex(identity::hash_to_scalar(bytes_of("org"))),
            "00a165b5b2723e0cf21c9e9384f0ac1a0d93febb5d447511671e66b966247d37");
  const Identity id = Identity::try_from_str_path("org/alice").value();
  ASSERT_EQ(id.scalars().size(), 2u);
  EXPECT_TRUE(id.scalars()[0] == identity::hash_to_scalar(bytes_of("org")));
  EXPECT_TRUE(id.scalars()[1] == identity::hash_to_scalar(bytes_of("alice")));
}

// Pairs a label with its expected rejection reason.
struct LabelCase {
  std::string label;
  const char* reason;  // nullptr: accepted
};

// Each case runs through `validate_label` and through a one-label `try_from_path`, which must
// return the same error. The order of checks is emptiness, length, traversal, edge whitespace,
// then delimiters.
TEST(BbgIdentity, LabelRulesInOrder) {
  // 65535 bytes is the longest accepted label; 65536 is refused.
  const std::string max(65535, 'x');
  // Vertical tab passes even at the edges, while tab, newline, form feed and CR there are refused;
  // only "." and ".." count as traversal, and labels need not be UTF-8.
  const LabelCase cases[] = {
      {"", "empty label"},
      {std::string(65536, 'x'), "label too long"},
      {std::string(65536, ' '), "label too long"},  // length before whitespace
      {".", "traversal label"},
      {"..", "traversal label"},
      {" a", "leading or trailing whitespace"},
      {"a ", "leading or trailing whitespace"},
      {"a\t", "leading or trailing whitespace"},
      {"\na", "leading or trailing whitespace"},  // whitespace before delimiter
      {"\fa", "leading or trailing whitespace"},
      {"a\r", "leading or trailing whitespace"},
      {"a\nb", "label contains path or line delimiter"},
      {"a\rb", "label contains path or line delimiter"},
      {std::string("a\0b", 3), "label contains path or line delimiter"},
      {std::string("\0", 1), "label contains path or line delimiter"},
      {"a/b", "label contains path or line delimiter"},
      {"a\\b", "label contains path or line delimiter"},
      {"/", "label contains path or line delimiter"},
      {"a\tb", nullptr},
      {"a\vb", nullptr},
      {"a\v", nullptr},
      {"\va", nullptr},
      {"...", nullptr},
      {".a", nullptr},
      {"a.", nullptr},
      {"caf\xc3\xa9", nullptr},
      {"\xff\xfe", nullptr},  // bytes, not text
      {max, nullptr},
  };
  for (const auto& c : cases) {
    // Long labels are traced by length only; the rest in hex, since many hold control bytes.
    SCOPED_TRACE(c.label.size() > 20 ? "long label of " + std::to_string(c.label.size()) : hex(bytes_of(c.label)));
    const auto r = identity::validate_label(bytes_of(c.label));
    const auto p = Identity::try_from_path(std::vector<Label>{label(c.label)});
    if (c.reason == nullptr) {
      EXPECT_TRUE(r.has_value());
      EXPECT_TRUE(p.has_value());
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), BbgError::invalid_label(c.reason));
      ASSERT_FALSE(p.has_value());
      EXPECT_EQ(p.error(), BbgError::invalid_label(c.reason));
    }
  }
}

// With no error, the path must parse to `depth` labels.
struct PathCase {
  std::string path;
  std::optional<BbgError> error;
  std::size_t depth = 0;
};

// Only '/' splits segments; a backslash or newline reaches the label check, and inner space or tab
// stays in the label.
TEST(BbgIdentity, PathParsing) {
  const PathCase cases[] = {
      {"a/b/c", std::nullopt, 3},
      {"alice", std::nullopt, 1},
      {"a b/c\td", std::nullopt, 2},
      {"", BbgError::invalid_path("empty path")},
      {"/", BbgError::invalid_path("empty path segment")},
      {"/a", BbgError::invalid_path("empty path segment")},
      {"a/", BbgError::invalid_path("empty path segment")},
      {"a//b", BbgError::invalid_path("empty path segment")},
      {"a/..", BbgError::invalid_label("traversal label")},
      {" a", BbgError::invalid_label("leading or trailing whitespace")},
      {"a\\b", BbgError::invalid_label("label contains path or line delimiter")},
      {"a/b\nc/d", BbgError::invalid_label("label contains path or line delimiter")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const auto id = Identity::try_from_str_path(c.path);
    if (!c.error) {
      ASSERT_TRUE(id.has_value()) << id.error().message();
      EXPECT_EQ(id->depth(), c.depth);
      EXPECT_EQ(id->scalars().size(), c.depth);
    } else {
      ASSERT_FALSE(id.has_value());
      EXPECT_EQ(id.error(), *c.error);
    }
  }
  // Labels keep their order and bytes.
  const Identity abc = Identity::try_from_str_path("a/b/c").value();
  EXPECT_EQ(abc.labels(), (std::vector<Label>{label("a"), label("b"), label("c")}));
}

// 255 labels is the limit; an empty path list gives a depth-0 identity.
TEST(BbgIdentity, DepthLimits) {
  std::vector<Label> labels(255, label("x"));
  EXPECT_TRUE(Identity::try_from_path(labels).has_value());
  EXPECT_EQ(Identity::try_from_path({}).value().depth(), 0u);

  // 256 labels: the count is checked before any label, even an empty one.
  labels.push_back(Label{});
  EXPECT_EQ(Identity::try_from_path(labels).error(), BbgError::depth_exceeded());

  // 256 segments of "x", one over the limit.
  std::string path = "x";
  for (int i = 1; i < 256; ++i) path += "/x";
  EXPECT_EQ(Identity::try_from_str_path(path).error(), BbgError::depth_exceeded());
  // Segments are checked for emptiness before the labels are counted.
  EXPECT_EQ(Identity::try_from_str_path(path + "/").error(), BbgError::invalid_path("empty path segment"));
  // A leading "//" fails as an empty segment before the count is checked.
  EXPECT_EQ(Identity::try_from_str_path("//" + path).error(), BbgError::invalid_path("empty path segment"));
  // A bad label among 256 still loses to the count.
  EXPECT_EQ(Identity::try_from_str_path(path + "/..").error(), BbgError::depth_exceeded());

  // The deepest identity allowed, so any child is too deep.
  const Identity deep = Identity::try_from_path(std::vector<Label>(255, label("x"))).value();
  // The new label is checked first, then the depth.
  EXPECT_EQ(deep.try_child(bytes_of("..")).error(), BbgError::invalid_label("traversal label"));
  EXPECT_EQ(deep.try_child(bytes_of("y")).error(), BbgError::depth_exceeded());

  // `try_child` builds a new identity and appends the child label's hash as the last scalar.
  const Identity ab = Identity::try_from_str_path("a/b").value();
  const Identity abc = ab.try_child(bytes_of("c")).value();
  EXPECT_EQ(ab.depth(), 2u);  // the parent is unchanged
  EXPECT_EQ(abc.labels(), Identity::try_from_str_path("a/b/c").value().labels());
  EXPECT_TRUE(abc.scalars()[2] == identity::hash_to_scalar(bytes_of("c")));
}

// `from_labels` skips validation: empty, slash and traversal labels are kept and hashed like any
// other.
TEST(BbgIdentity, FromLabelsIsUnchecked) {
  const Identity id = Identity::from_labels({Label{}, label("a/b"), label("..")});
  EXPECT_EQ(id.depth(), 3u);
  EXPECT_TRUE(id.scalars()[1] == identity::hash_to_scalar(bytes_of("a/b")));
}

}  // namespace
}  // namespace qz_bbg::test
