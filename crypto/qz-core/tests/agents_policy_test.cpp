/*
 * Exercises the agents policy parser, which turns a markdown text into per-event templates plus a
 * content hash. Metadata comes from a marker block or from plain lines before the first heading.
 * Each level-two heading names an event whose five level-three subsections are all required. The
 * tests pin which parts of the text feed the hash, the heading and line-ending rules, and JSON
 * escaping. They also cover loading from the configuration directory through FsStorage and how a
 * template stamps its fields into event JSON.
 */
#include "qz_core/agents_policy.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "fs_test_util.hpp"
#include "qz_core/fs_storage.hpp"

using qz_core::Error;
using qz_core::Json;
using qz_core::PolicyDocument;
namespace ap = qz_core::agents_policy;

namespace {

// The shape of a shipped policy: title, metadata, an intro, one section.
constexpr const char* kExample = R"(---
version: 1
title: Agents policy
---
# Agents policy

How agents may use these events.

## order.created

Orders placed in the shop.

### instruction
Use it.

### use_for
audit

### do_not_use_for
marketing

### consequences
none

### on_violation_or_error
report
)";

// Pinned content_hash of kExample; any change to the example or to what the hash covers changes
// it.
constexpr const char* kExampleHash = "sha256:c930de7215e14f84d41fcde575df1b8332f0f7b310dedbf631d2887e27d26b13";

// Builds one complete section with all five required subsections and no blank lines, which shows
// that headings need no blank lines around them; only the instruction text varies.
std::string section(const std::string& name, const std::string& instruction = "Use it.") {
  return "## " + name + "\n### instruction\n" + instruction +
         "\n### use_for\naudit\n### do_not_use_for\nmarketing\n### consequences\nnone\n"
         "### on_violation_or_error\nreport\n";
}

// Throws with the parser's own message, so a failed parse fails the calling test with readable
// text.
PolicyDocument parse_ok(const std::string& text) {
  auto doc = ap::parse_policy_text(text);
  if (!doc) throw std::runtime_error(doc.error().message());
  return std::move(*doc);
}

std::string hash_of(const std::string& text) { return parse_ok(text).content_hash; }

}  // namespace

TEST(AgentsPolicy, ExampleHashAndDocument) {
  const PolicyDocument doc = parse_ok(kExample);
  EXPECT_EQ(doc.content_hash, kExampleHash);
  EXPECT_EQ(doc.version, "1");
  EXPECT_EQ(doc.schema, "qz-agents-policy@v1");
  EXPECT_EQ(doc.policy_uri, ".qz/config/agents.md");
  // policy_text keeps the input verbatim, while schema and policy_uri fall back to defaults
  // because the metadata gives only version.
  EXPECT_EQ(doc.policy_text, kExample);
  ASSERT_EQ(doc.templates.size(), 1u);
  const auto& t = doc.templates.at("order.created");
  EXPECT_EQ(t, (qz_core::PolicyTemplate{"order.created", "Use it.", "audit", "marketing", "none", "report", kExampleHash,
                                        "1", ".qz/config/agents.md"}));
  // The reference joins the uri, '#', the event name, '@' and the version, then '#' and the hash.
  EXPECT_EQ(t.policy_reference(), std::string(".qz/config/agents.md#order.created@1#") + kExampleHash);

  ap::SectionTexts texts = {{"instruction", "Use it."}, {"use_for", "audit"}, {"do_not_use_for", "marketing"},
                            {"consequences", "none"},   {"on_violation_or_error", "report"}};
  // The canonical bytes are compact JSON with keys sorted at every level: the five texts
  // alphabetically under their event, then events, schema, version.
  EXPECT_EQ(ap::canonical_bytes_for_hash("1", "qz-agents-policy@v1", {{"order.created", texts}}),
            "{\"events\":{\"order.created\":{\"consequences\":\"none\",\"do_not_use_for\":\"marketing\",\"instruction\":"
            "\"Use it.\",\"on_violation_or_error\":\"report\",\"use_for\":\"audit\"}},\"schema\":\"qz-agents-policy@v1\","
            "\"version\":\"1\"}");
  // With no events, an empty events object is still written.
  EXPECT_EQ(ap::canonical_bytes_for_hash("1", "s", {}), "{\"events\":{},\"schema\":\"s\",\"version\":\"1\"}");
}

// Each case gives the version and schema the parser must derive; keys that are absent keep the
// defaults.
TEST(AgentsPolicy, MetadataTable) {
  const std::string body = section("a");
  const struct {
    const char* label;
    std::string text;
    std::string version;
    std::string schema;
  } cases[] = {
      {"none", body, "1", "qz-agents-policy@v1"},
      {"marker block", "---\nversion: 2\nschema: s@v9\n---\n" + body, "2", "s@v9"},
      {"quotes kept", "---\nversion: \"2\"\n---\n" + body, "\"2\"", "qz-agents-policy@v1"},
      {"later key wins, first colon splits", "---\nversion: 2\nversion: 3:4\n---\n" + body, "3:4", "qz-agents-policy@v1"},
      {"empty block", "---\n---\nversion: 2\n" + body, "1", "qz-agents-policy@v1"},
      // Without a closing marker the lines before the first heading are
      // read as plain metadata.
      {"unclosed block", "---\nversion: 5\n\n# Title\nversion: 6\n" + body, "5", "qz-agents-policy@v1"},
      {"plain lines before heading", "  version :  7  \nnot metadata\n# T\n" + body, "7", "qz-agents-policy@v1"},
      {"no heading at all", "version: 8\n", "8", "qz-agents-policy@v1"},
  };
  // The empty-block case shows that a closed block ends metadata, so a version line after it is
  // ignored. Plain lines have key and value trimmed, and lines without a colon are skipped. A text
  // with no heading at all is all metadata and parses with no sections.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const PolicyDocument doc = parse_ok(c.text);
    EXPECT_EQ(doc.version, c.version);
    EXPECT_EQ(doc.schema, c.schema);
  }
  // Values are kept verbatim, quotes included, so 2 and "2" are different versions and hash
  // differently.
  EXPECT_NE(hash_of("---\nversion: 2\n---\n" + body), hash_of("---\nversion: \"2\"\n---\n" + body));
}

// Against one base with sections a and b, each variant must give either the same hash or a
// different one.
TEST(AgentsPolicy, WhatEntersTheHashTable) {
  const std::string base = "---\nversion: 1\n---\n# Title\n" + section("a") + section("b", "Other.");
  const std::string h = hash_of(base);
  const struct {
    const char* label;
    std::string text;
    bool same;
  } cases[] = {
      {"sections reordered", "---\nversion: 1\n---\n# Title\n" + section("b", "Other.") + section("a"), true},
      {"title and other metadata", "---\nversion: 1\nowner: me\n---\n# Another title\nintro\n" + section("a") +
                                       section("b", "Other."), true},
      {"text before the first subsection and other subsections",
       "---\nversion: 1\n---\n# Title\n## a\nabout a\n### instruction\nUse it.\n### notes\nx\n### use_for\naudit\n"
       "### do_not_use_for\nmarketing\n### consequences\nnone\n### on_violation_or_error\nreport\n" + section("b", "Other."),
       true},
      {"surrounding white space of texts", "---\nversion: 1\n---\n# Title\n" + section("a", "\n  Use it.  \n\n") +
                                               section("b", "Other."), true},
      {"a text changed", "---\nversion: 1\n---\n# Title\n" + section("a", "Use it!") + section("b", "Other."), false},
      {"version changed", "---\nversion: 2\n---\n# Title\n" + section("a") + section("b", "Other."), false},
      {"schema changed", "---\nversion: 1\nschema: x@v2\n---\n# Title\n" + section("a") + section("b", "Other."), false},
      {"section renamed", "---\nversion: 1\n---\n# Title\n" + section("c") + section("b", "Other."), false},
  };
  // Only section names, the five trimmed subsection texts, version and schema move the hash.
  // Section order, title, intro, other metadata and unknown subsections such as notes do not.
  for (const auto& c : cases) EXPECT_EQ(hash_of(c.text) == h, c.same) << c.label;
}

TEST(AgentsPolicy, CarriageReturnsMatterOnlyInsideMultiLineTexts) {
  // Turns every \n into \r\n, including the one inside a multi-line text.
  auto crlf = [](std::string s) {
    std::string out;
    for (char c : s) {
      if (c == '\n') out.push_back('\r');
      out.push_back(c);
    }
    return out;
  };
  const std::string one_line = section("a");
  // A one-line text loses its trailing \r to trimming, so the hash is unchanged.
  EXPECT_EQ(hash_of(crlf(one_line)), hash_of(one_line));
  const std::string multi = section("a", "line one\nline two");
  EXPECT_NE(hash_of(crlf(multi)), hash_of(multi));
  // Inside a multi-line text the \r\n survives, which is why that hash differs.
  EXPECT_EQ(parse_ok(crlf(multi)).templates.at("a").instruction, "line one\r\nline two");
}

// Lists the section names each text must produce. Parsing succeeds in every case, because stray or
// malformed headings are skipped rather than rejected.
TEST(AgentsPolicy, HeadingRulesTable) {
  const struct {
    const char* label;
    std::string text;
    std::vector<std::string> sections;
  } cases[] = {
      {"blank before ##", " " + section("a"), {}},
      {"no blank after ##", "##a\n### instruction\nx\n", {}},
      {"subsection before any section ignored", "### instruction\nx\n" + section("a"), {"a"}},
      {"empty section name ignored", "## \n### instruction\nx\n" + section("b"), {"b"}},
      {"### is no section", "### a\n" + section("b"), {"b"}},
      {"names trimmed", "##   spaced.name  \n" + section("x").substr(section("x").find('\n') + 1), {"spaced.name"}},
  };
  // A heading must start its line and have a space after ##. A heading with an empty name is
  // skipped, even though its lone subsection would leave it incomplete. The last case swaps the
  // heading of section("x") for one padded with spaces, which are trimmed.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const PolicyDocument doc = parse_ok(c.text);
    std::vector<std::string> names;
    for (const auto& [name, t] : doc.templates) names.push_back(name);
    EXPECT_EQ(names, c.sections);
  }
}

TEST(AgentsPolicy, MissingSubsectionsAndDuplicateSections) {
  // Holds instruction, do_not_use_for and on_violation_or_error but lacks use_for and
  // consequences; the empty do_not_use_for text still counts as present.
  const std::string incomplete = "## order.created\n### instruction\nx\n### do_not_use_for\n\n### on_violation_or_error\ny\n";
  auto r = ap::parse_policy_text(section("a") + incomplete);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), Error::Kind::Malformed);
  // Missing subsections are listed in the fixed required order.
  EXPECT_EQ(r.error().message(),
            "malformed agents policy data: .qz/config/agents.md: agents policy section ## order.created is missing "
            "required subsection(s): [\"use_for\", \"consequences\"]");

  // Either of two same-named sections may fail the parse ...
  EXPECT_FALSE(ap::parse_policy_text(incomplete + section("order.created")));
  // An incomplete same-named section fails the parse whether it comes first or last, so a complete
  // copy does not mask it.
  EXPECT_FALSE(ap::parse_policy_text(section("order.created") + incomplete));
  // ... and when both are complete the later one wins.
  const PolicyDocument doc = parse_ok(section("a", "first") + section("a", "second"));
  EXPECT_EQ(doc.templates.at("a").instruction, "second");
  // The overwritten first copy leaves no trace in the hash.
  EXPECT_EQ(doc.content_hash, hash_of(section("a", "second")));
}

// push_json_escaped appends to out, so the leading > already there must survive.
TEST(AgentsPolicy, JsonEscapingTable) {
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"plain / text", "plain / text"},
      {"\b\t\n\f\r", "\\b\\t\\n\\f\\r"},
      {"\"q\" \\", "\\\"q\\\" \\\\"},
      {std::string("\x1f\x01", 2) + std::string(1, '\0'), "\\u001f\\u0001\\u0000"},
      {"\x7f \xc3\xa9 \xe2\x82\xac", "\x7f \xc3\xa9 \xe2\x82\xac"},
  };
  for (const auto& c : cases) {
    std::string out = ">";
    ap::push_json_escaped(out, c.in);
    EXPECT_EQ(out, ">" + c.out);
  }
}

TEST(AgentsPolicy, LoadingFromTheConfigurationDirectory) {
  qz_test::TempDir dir;
  qz_core::FsStorage storage;

  // No agents.md is success with an empty optional, not an error.
  auto none = ap::load_policy_file_with_storage(dir.path(), storage);
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());

  std::filesystem::create_directories(dir / ".qz/config");
  qz_test::put(dir / ".qz/config/agents.md", kExample);
  auto doc = ap::load_policy_file_with_storage(dir.path(), storage);
  ASSERT_TRUE(doc.has_value() && doc->has_value());
  EXPECT_EQ((*doc)->content_hash, kExampleHash);

  // A lone 0xff byte is not valid UTF-8 and must be rejected as Malformed.
  qz_test::put(dir / ".qz/config/agents.md", "## a\n\xff\n");
  auto bad = ap::load_policy_file_with_storage(dir.path(), storage);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), Error::Kind::Malformed);
  EXPECT_TRUE(bad.error().message().starts_with("malformed agents policy data: agents.md is not valid UTF-8: "))
      << bad.error().message();

  // A file that exists but cannot be read is an I/O error.
  std::filesystem::remove(dir / ".qz/config/agents.md");
  // Putting a directory at the file's path makes it present but unreadable, which gives Io rather
  // than the empty result.
  std::filesystem::create_directory(dir / ".qz/config/agents.md");
  auto unreadable = ap::load_policy_file_with_storage(dir.path(), storage);
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().kind(), Error::Kind::Io);
}

TEST(AgentsPolicy, StampingAndPublishedFields) {
  // Section b is written first, so the published list below shows the covered event types come out
  // as a then b.
  const PolicyDocument doc = parse_ok(section("b") + section("a", "A."));
  const auto& t = doc.templates.at("a");

  Json fields = Json::parse(R"({"x":1,"use_for":"mine"})");
  // stamp_into keeps keys already present, so use_for stays "mine" and x stays first. It appends
  // the missing texts and the policy reference after them.
  t.stamp_into(fields);
  EXPECT_EQ(fields.dump(), "{\"x\":1,\"use_for\":\"mine\",\"instruction\":\"A.\",\"do_not_use_for\":\"marketing\","
                           "\"consequences\":\"none\",\"on_violation_or_error\":\"report\",\"policy\":\".qz/config/"
                           "agents.md#a@1#" + doc.content_hash + "\"}");

  // Published fields carry the uri, version, hash, covered event names and the full policy text,
  // in that order.
  const Json published = doc.published_event_fields();
  EXPECT_EQ(published.dump(), "{\"policy_uri\":\".qz/config/agents.md\",\"version\":\"1\",\"content_hash\":\"" +
                                  doc.content_hash + "\",\"event_types_covered\":[\"a\",\"b\"],\"policy_text\":" +
                                  Json(doc.policy_text).dump() + "}");
}
