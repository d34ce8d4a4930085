/*
 * Checks how log path templates are parsed, rendered and matched, and how log writer sets are
 * built from them. PathTemplate::parse puts the init-time tokens (yaml_dir, ceremony_id, did) in
 * at parse time and splits the rest into literal and per-event token segments. render and
 * check_event_values then work per event, and LogWriters::build turns a parsed template plus a
 * shared FsStorage into either one static writer or a pool keyed by rendered path. The collectors
 * at the end list existing files that fit a template: regular .ndjson files only, each file once,
 * matched without backtracking, and passing over another user's files where others can write.
 */
#include "qz_core/path_template.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "fs_test_util.hpp"
#include "qz_core/fs_storage.hpp"
#include "qz_core/log_rotation.hpp"
#include "qz_core/log_writers.hpp"
#include "qz_core/runtime/chain_seed.hpp"

using qz_core::Error;
using qz_core::FsStorage;
using qz_core::LogWriters;
using qz_core::PathTemplate;
using qz_core::Segment;
using qz_test::bv;
using qz_test::get;
using qz_test::put;
using qz_test::TempDir;

namespace {

constexpr const char* kDid = "did:key:z6MkiTBz1ymuepAQ4HEHYSF1H8quG5GLVVQR3djdX3mDooWp";
// The short form every {did} renders to. The render, resolve_pel_static and build_pel_writer
// checks all compare against this one spelling, so the scan and the writers are shown to agree.
constexpr const char* kShortDid = "z6MkiTBz1ymuepAQ";

// {date} renders as the current UTC date, so expectations are built from the same call rather than
// a fixed string. value() throws if no date can be had, which fails the test that asked.
std::string today() { return qz_core::utc_date_today().value(); }

// Defaults to directory "/cfg" and ceremony "c1". A failed parse throws, so gtest reports it as an
// exception in the calling test instead of each caller checking.
PathTemplate parse_ok(std::string_view text, const std::string& dir = "/cfg", std::string_view ceremony = "c1") {
  auto t = PathTemplate::parse(text, dir, ceremony, kDid);
  if (!t) throw std::runtime_error("parse failed: " + t.error().message());
  return std::move(*t);
}

// Every unknown-token message ends with this, and its leading "}" closes the token text. For
// example, "unknown token {Date" + tail reads "unknown token {Date}. Recognised tokens are: ...".
constexpr const char* kTokensTail =
    "}. Recognised tokens are: event_type, event_class, event_id, date (init-time tokens yaml_dir, ceremony_id, did "
    "are already substituted).";

}  // namespace

// Offsets count bytes in the substituted text. "logs/{" puts '{' at 5, while "/cfg/logs/" is 10
// bytes, so the second case reports offset 10. Every failure is InvalidConfig, and its message
// carries the "invalid configuration: " prefix.
TEST(PathTemplate, ParseErrorsTable) {
  const struct {
    const char* text;
    std::string dir;
    std::string ceremony;
    std::string reason;
  } cases[] = {
      {"logs/{date.ndjson", "/cfg", "c1", "logs.path template \"logs/{date.ndjson\": unclosed '{' at offset 5"},
      // The offset counts in the text after {yaml_dir} was put in; the
      // message shows the template as configured.
      {"{yaml_dir}/logs/{date.ndjson", "/cfg", "c1",
       "logs.path template \"{yaml_dir}/logs/{date.ndjson\": unclosed '{' at offset 10"},
      {"logs/{}.ndjson", "/cfg", "c1", std::string("logs.path template \"logs/{}.ndjson\": unknown token {") + kTokensTail},
      {"logs/{ date}.ndjson", "/cfg", "c1",
       std::string("logs.path template \"logs/{ date}.ndjson\": unknown token { date") + kTokensTail},
      {"logs/{Date}.ndjson", "/cfg", "c1",
       std::string("logs.path template \"logs/{Date}.ndjson\": unknown token {Date") + kTokensTail},
      // The scan stops at the first problem, in text order.
      {"{bogus}/{date", "/cfg", "c1", std::string("logs.path template \"{bogus}/{date\": unknown token {bogus") + kTokensTail},
      // Braces carried in by an init-time value are scanned as tokens.
      {"{ceremony_id}.ndjson", "/cfg", "{x}",
       std::string("logs.path template \"{ceremony_id}.ndjson\": unknown token {x") + kTokensTail},
      {"a\"b/{nope}", "/cfg", "c1", std::string("logs.path template \"a\\\"b/{nope}\": unknown token {nope") + kTokensTail},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto t = PathTemplate::parse(c.text, c.dir, c.ceremony, kDid);
    // ASSERT_FALSE returns from the whole test body, so a case that parses ends the loop there.
    ASSERT_FALSE(t.has_value());
    EXPECT_EQ(t.error().kind(), Error::Kind::InvalidConfig);
    EXPECT_EQ(t.error().message(), "invalid configuration: " + c.reason);
  }
}

// Adjacent tokens yield no empty literal between them. Any per-event token (type, class, id, date)
// makes the template dynamic.
TEST(PathTemplate, SegmentsAndDynamicFlag) {
  const auto t = parse_ok("a{event_type}b{event_class}{event_id}{date}");
  const std::vector<Segment> want = {
      {Segment::Literal{"a"}}, {Segment::EventType{}}, {Segment::Literal{"b"}},
      {Segment::EventClass{}}, {Segment::EventId{}},   {Segment::Date{}},
  };
  EXPECT_EQ(t.segments(), want);
  EXPECT_TRUE(t.dynamic());
  EXPECT_TRUE(t.has_event_id());

  // Init-time tokens alone leave one literal: a static template.
  const auto s = parse_ok("{yaml_dir}/{ceremony_id}/{did}.ndjson");
  ASSERT_EQ(s.segments().size(), 1u);
  EXPECT_FALSE(s.dynamic());
  EXPECT_FALSE(s.has_event_id());
  EXPECT_EQ(s.base(), "/cfg");

  // The empty template has no segments; RenderTable shows it rendering to the directory plus "/".
  EXPECT_TRUE(parse_ok("").segments().empty());
}

// A relative result is joined under dir with one "/": "cfg/" gets no second slash, and an empty
// dir leaves it bare. Absolute and drive-letter paths stay as written. event_class is event_type
// up to its first dot, so "qz.recipient.added" gives "qz" and "order" gives "order". A lone "}" is
// plain text.
TEST(PathTemplate, RenderTable) {
  const std::string d = today();
  const struct {
    const char* text;
    std::string dir;
    const char* event_type;
    const char* event_id;
    std::string want;
  } cases[] = {
      {"./logs/{event_class}/{event_type}-{date}.ndjson", "/cfg", "qz.recipient.added", "",
       "/cfg/./logs/qz/qz.recipient.added-" + d + ".ndjson"},
      {"./logs/{event_class}/{event_type}-{date}.ndjson", "/cfg", "order", "", "/cfg/./logs/order/order-" + d + ".ndjson"},
      {"logs/{event_id}.ndjson", "/cfg", "t", "e-1", "/cfg/logs/e-1.ndjson"},
      {"/var/log/{event_type}.ndjson", "/cfg", "a.b", "", "/var/log/a.b.ndjson"},
      {"C:\\logs\\{event_type}.ndjson", "/cfg", "a", "", "C:\\logs\\a.ndjson"},
      {"qz.ndjson", "", "", "", "qz.ndjson"},
      {"qz.ndjson", "cfg/", "", "", "cfg/qz.ndjson"},
      {"logs/}x.ndjson", "/cfg", "", "", "/cfg/logs/}x.ndjson"},
      {"{yaml_dir}/x.ndjson", "/etc/qz", "", "", "/etc/qz/x.ndjson"},
      // A directory that is not UTF-8 gives the empty {yaml_dir} text (but
      // stays the base byte for byte).
      {"{yaml_dir}x.ndjson", "/d\xff", "", "", "/d\xff/x.ndjson"},
      {"{ceremony_id}-{did}.ndjson", "/cfg", "", "", std::string("/cfg/c1-") + kShortDid + ".ndjson"},
      {"", "/cfg", "", "", "/cfg/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_ok(c.text, c.dir).render(c.event_type, c.event_id), c.want);
  }
}

// short_did keeps the text after the last colon, cut to 16 characters counted as UTF-8 code
// points. The last case has 17 two-byte characters after "x:" and keeps 16, which is 32 bytes.
// "a:b:" has nothing after its last colon, and a text with no colon is cut whole, so
// "nocolon-but-quit" is its first 16.
TEST(PathTemplate, ShortDidTable) {
  const struct {
    std::string did;
    std::string want;
  } cases[] = {
      {kDid, kShortDid},  // 44 characters after the last colon: first 16 kept
      {"did:key:short", "short"},
      {"nocolon-but-quite-a-long-text", "nocolon-but-quit"},
      {"a:b:", ""},
      // Cut after 16 characters, never inside one.
      {"x:\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9"
       "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9",
       "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9"
       "\xc3\xa9\xc3\xa9"},
  };
  for (const auto& c : cases) EXPECT_EQ(qz_core::short_did(c.did), c.want) << c.did;
}

// Only values of tokens the template actually uses are judged. A value is refused if it contains
// "/" or is exactly "." or "..", while "..e" and "..." pass. The class is judged as derived: ".."
// has an empty class, but "a/b.c" gives "a/b", which holds a slash.
TEST(PathTemplate, EventValuesThatWouldLeaveTheLogDirectoryAreRefused) {
  const auto by_id = parse_ok("logs/{event_id}.ndjson");
  const auto by_type = parse_ok("logs/{event_type}/x.ndjson");
  const auto by_class = parse_ok("logs/{event_class}/x.ndjson");
  const auto plain = parse_ok("logs/{date}.ndjson");
  const struct {
    const PathTemplate* t;
    const char* type;
    const char* id;
    bool ok;
  } cases[] = {
      {&by_id, "t", "e-1", true},
      {&by_id, "t", "..e", true},
      {&by_id, "t", "/", false},
      {&by_id, "t", "../../etc/passwd", false},
      {&by_id, "t", ".", false},
      {&by_id, "t", "..", false},
      {&by_type, "t", "../x", true},  // the id is not part of this path
      {&by_type, ".", "e", false},
      {&by_type, "..", "e", false},
      {&by_type, "a/b", "e", false},
      {&by_type, "...", "e", true},
      {&by_class, "..", "e", true},  // the class of ".." is empty
      {&by_class, "a/b.c", "e", false},
      {&plain, "..", "/", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.type) + " / " + c.id);
    auto r = c.t->check_event_values(c.type, c.id);
    EXPECT_EQ(r.has_value(), c.ok);
    if (!r) {
      EXPECT_EQ(r.error().kind(), Error::Kind::InvalidConfig);
    }
  }
  // The message names the token and quotes the refused value.
  auto r = by_id.check_event_values("t", "a/b");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "invalid configuration: event_id \"a/b\" cannot name a log file: it must not contain \"/\" or be \".\" or "
            "\"..\"");
}

// resolve_pel_static substitutes text without parsing. The class renders as "qz" and the type as
// "qz.ceremony.init" unless a type is passed. {event_id} and unknown tokens stay literally, and a
// non-UTF-8 yaml_dir is lossily converted (EF BF BD is U+FFFD), unlike PathTemplate's byte-exact
// base.
TEST(ResolvePelStatic, PlainReplacementUsesTheShortDid) {
  const std::string d = today();
  using qz_core::log_rotation::resolve_pel_static;
  EXPECT_EQ(resolve_pel_static("pel/{event_class}/{event_type}-{date}-{event_id}-{nope}.ndjson", "/cfg", "c1", kDid),
            "/cfg/pel/qz/qz.ceremony.init-" + d + "-{event_id}-{nope}.ndjson");
  EXPECT_EQ(resolve_pel_static("{event_type}.ndjson", "/cfg", "c1", kDid, "qz.agents.policy_published"),
            "/cfg/qz.agents.policy_published.ndjson");
  EXPECT_EQ(resolve_pel_static("{yaml_dir}/a.ndjson", "/x\xff", "c1", kDid), "/x\xef\xbf\xbd/a.ndjson");
  EXPECT_EQ(resolve_pel_static("D:/pel.ndjson", "/cfg", "c1", kDid), "D:/pel.ndjson");

  // The start-up scan looks exactly where the writer set writes.
  const char* location = "./.qz/admin/{ceremony_id}-{did}.ndjson";
  EXPECT_EQ(resolve_pel_static(location, "/cfg", "c1", kDid), parse_ok(location).render("", ""));
  EXPECT_EQ(resolve_pel_static(location, "/cfg", "c1", kDid), std::string("/cfg/./.qz/admin/c1-") + kShortDid + ".ndjson");
}

// Each test gets a fresh directory, and every writer set shares one FsStorage. ASSERT inside
// append returns only from append, so a failed line still lets the test continue to its checks.
class LogWritersTest : public ::testing::Test {
 protected:
  TempDir dir;
  std::shared_ptr<FsStorage> storage = std::make_shared<FsStorage>();

  LogWriters build(std::string_view text) {
    auto w = LogWriters::build(parse_ok(text, dir.path()), storage);
    if (!w) throw std::runtime_error(w.error().message());
    return std::move(*w);
  }
  static void append(const qz_core::SharedLogFileWriter& w, std::string_view line) {
    ASSERT_TRUE(w->lock()->append_line(bv(line)).has_value());
  }
};

// Building a static set creates the parent directory at once. With location "main_log",
// build_pel_writer hands back the main set's writer object itself, so both lines land in one file.
// Each line is 8 bytes, giving known_size 16.
TEST_F(LogWritersTest, StaticSetIsSharedByMainLogProtocolEvents) {
  const LogWriters main = build("logs/qz.ndjson");
  ASSERT_TRUE(main.is_static());
  EXPECT_EQ(main.as_static()->path, dir / "logs/qz.ndjson");
  EXPECT_TRUE(std::filesystem::is_directory(dir / "logs"));

  auto pel = qz_core::log_rotation::build_pel_writer(main, "main_log", dir.path(), "c1", kDid, storage);
  ASSERT_TRUE(pel.has_value());
  ASSERT_TRUE(pel->is_static());
  EXPECT_EQ(pel->as_static()->writer, main.as_static()->writer);

  append(main.writer_for("a", "1")->writer, "{\"n\":1}\n");
  append(pel->writer_for("qz.x", "2")->writer, "{\"n\":2}\n");
  EXPECT_EQ(get(dir / "logs/qz.ndjson"), "{\"n\":1}\n{\"n\":2}\n");
  EXPECT_EQ(main.as_static()->writer->lock()->known_size().load(), 16u);
}

// Writers are pooled by rendered path: the same type reuses one writer, and another type gets a
// new one. share() keeps the template but starts an empty pool, so the same path gets a distinct
// writer object.
TEST_F(LogWritersTest, DynamicSetPoolsWritersPerRenderedPath) {
  const LogWriters set = build("logs/{event_type}.ndjson");
  ASSERT_FALSE(set.is_static());
  EXPECT_FALSE(set.has_event_id_token());

  auto a1 = set.writer_for("a", "1");
  auto a2 = set.writer_for("a", "2");
  auto b = set.writer_for("b", "3");
  ASSERT_TRUE(a1 && a2 && b);
  EXPECT_EQ(a1->path, dir / "logs/a.ndjson");
  EXPECT_EQ(a1->writer, a2->writer);
  EXPECT_NE(a1->writer, b->writer);
  EXPECT_EQ(b->path, dir / "logs/b.ndjson");
  // The rendered path is the writer's own path: lock and file agree.
  EXPECT_EQ(a1->writer->lock()->path(), a1->path);

  // A shared copy keeps the template but gets a pool of its own.
  const LogWriters copy = set.share();
  auto c = copy.writer_for("a", "4");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->path, a1->path);
  EXPECT_NE(c->writer, a1->writer);
}

// With {event_id} in the path each call opens its own writer, even for a repeated id. Escaping ids
// are refused before any file is made, so "../escape" leaves nothing beside logs.
TEST_F(LogWritersTest, EventIdTemplateOpensOneWriterPerEventAndRefusesEscapes) {
  const LogWriters set = build("logs/{event_id}.ndjson");
  EXPECT_TRUE(set.has_event_id_token());
  auto w1 = set.writer_for("t", "e-1");
  auto w2 = set.writer_for("t", "e-1");
  ASSERT_TRUE(w1 && w2);
  EXPECT_NE(w1->writer, w2->writer);
  EXPECT_EQ(w1->path, dir / "logs/e-1.ndjson");

  for (const char* id : {"../escape", "..", ".", "a/b"}) {
    auto r = set.writer_for("t", id);
    ASSERT_FALSE(r) << id;
    EXPECT_EQ(r.error().kind(), Error::Kind::InvalidConfig);
  }
  EXPECT_FALSE(std::filesystem::exists(dir.path() + "/escape.ndjson"));
}

// A protocol-event location other than "main_log" is parsed as its own template. Errors split by
// kind: a bad token is InvalidConfig, and a regular file standing where the parent directory
// belongs is Io.
TEST_F(LogWritersTest, ProtocolEventSetFromItsOwnTemplate) {
  const LogWriters main = build("qz.ndjson");
  // A parse error of the location is returned.
  auto bad = qz_core::log_rotation::build_pel_writer(main, "pel/{oops}", dir.path(), "c1", kDid, storage);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), Error::Kind::InvalidConfig);

  // The writer set writes under the short DID, like the start-up scan.
  auto pel = qz_core::log_rotation::build_pel_writer(main, "pel/{did}.ndjson", dir.path(), "c1", kDid, storage);
  ASSERT_TRUE(pel && pel->is_static());
  EXPECT_EQ(pel->as_static()->path, dir / (std::string("pel/") + kShortDid + ".ndjson"));
  EXPECT_NE(pel->as_static()->writer, main.as_static()->writer);

  // Opening fails when the parent directory cannot be made.
  put(dir / "file", "x");
  auto blocked = qz_core::log_rotation::build_pel_writer(main, "file/pel.ndjson", dir.path(), "c1", kDid, storage);
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().kind(), Error::Kind::Io);
}

// The match is case-sensitive and needs a non-empty stem, so ".ndjson" fails and ".a.ndjson"
// passes. A trailing slash is ignored ("d/a.ndjson/" passes), while anything after the extension
// ("c.ndjson.1") fails.
TEST(LogPaths, NdjsonExtensionTable) {
  const struct {
    const char* path;
    bool want;
  } cases[] = {
      {"d/a.ndjson", true},   {"d/b.NDJSON", false},   {"d/.ndjson", false}, {"d/c.ndjson.1", false},
      {".a.ndjson", true},    {"ndjson", false},       {"..", false},        {"d/x.", false},
      {"d/a.ndjson/", true},  {"a.b.ndjson", true},
  };
  for (const auto& c : cases) EXPECT_EQ(qz_core::has_ndjson_extension(c.path), c.want) << c.path;
}

// Repeated and trailing slashes are folded, and a bare name has parent ".". The root and the empty
// path have no parent.
TEST(LogPaths, ParentDirTable) {
  EXPECT_EQ(qz_core::parent_dir_of("logs/a.ndjson"), "logs");
  EXPECT_EQ(qz_core::parent_dir_of("/a.ndjson"), "/");
  EXPECT_EQ(qz_core::parent_dir_of("a//b//"), "a");
  EXPECT_EQ(qz_core::parent_dir_of("a.ndjson"), ".");
  EXPECT_EQ(qz_core::parent_dir_of("/"), std::nullopt);
  EXPECT_EQ(qz_core::parent_dir_of(""), std::nullopt);
}

// Only "a.ndjson" of the four names has the exact extension. SeenLogPaths then keeps the same file
// under another spelling ("logs/./a.ndjson", "logs//a.ndjson") from being added twice.
TEST(LogPaths, CollectingFindsEachExistingFileOnce) {
  TempDir dir;
  FsStorage storage;
  std::filesystem::create_directories(dir / "logs");
  for (const char* name : {"a.ndjson", "b.NDJSON", ".ndjson", "c.ndjson.1"}) put(dir / (std::string("logs/") + name), "{}\n");

  std::vector<std::string> found;
  qz_core::SeenLogPaths seen;
  const auto tmpl = parse_ok("logs/{event_type}.ndjson", dir.path());
  qz_core::push_template_log_paths(storage, tmpl, found, seen);
  EXPECT_EQ(found, std::vector<std::string>{dir / "logs/a.ndjson"});

  // The same file under another spelling is not taken again; a missing
  // one adds nothing.
  qz_core::push_existing_log_path(storage, dir / "logs/./a.ndjson", found, seen);
  qz_core::push_existing_log_path(storage, dir / "logs/missing.ndjson", found, seen);
  qz_core::push_template_log_paths(storage, parse_ok("logs//a.ndjson", dir.path()), found, seen);
  EXPECT_EQ(found.size(), 1u);

  // A template whose probe directory does not exist adds nothing.
  qz_core::push_template_log_paths(storage, parse_ok("nowhere/{date}.ndjson", dir.path()), found, seen);
  EXPECT_EQ(found.size(), 1u);
}

// Only regular files are logs: a folder or a FIFO named like one is
// neither listed nor read.
TEST(LogPaths, CollectingTakesRegularFilesOnly) {
  TempDir dir;
  FsStorage storage;
  std::filesystem::create_directories(dir / "logs/x.ndjson");
  ASSERT_EQ(::mkfifo((dir / "logs/f.ndjson").c_str(), 0600), 0);
  put(dir / "logs/a.ndjson", "{}\n");

  std::vector<std::string> found;
  qz_core::SeenLogPaths seen;
  qz_core::push_template_log_paths(storage, parse_ok("logs/{event_type}.ndjson", dir.path()), found, seen);
  EXPECT_EQ(found, std::vector<std::string>{dir / "logs/a.ndjson"});
  qz_core::push_existing_log_path(storage, dir / "logs/x.ndjson", found, seen);
  qz_core::push_existing_log_path(storage, dir / "logs/f.ndjson", found, seen);
  EXPECT_EQ(found.size(), 1u);

  // A link to a log is one.
  std::filesystem::create_symlink(dir / "logs/a.ndjson", dir / "logs/l.ndjson");
  // existing_template_files lists the link under its own name beside its target. Only the
  // SeenLogPaths collectors fold the two into one file.
  EXPECT_EQ(qz_core::existing_template_files(parse_ok("logs/{event_type}.ndjson", dir.path()), storage),
            (std::vector<std::string>{dir / "logs/a.ndjson", dir / "logs/l.ndjson"}));
}

// Four tokens in one file name against names of the longest length a file
// system allows: trying every split of one token after another takes
// minutes per name; matching position by position takes microseconds.
TEST(LogPaths, TokensSharingOneNameMatchWithoutBacktracking) {
  TempDir dir;
  FsStorage storage;
  std::filesystem::create_directories(dir / "logs");
  // There are 100 names of 255 bytes (252 dashes and three digits), each offering many places
  // where a "-" between tokens could split.
  for (int i = 100; i < 200; ++i) put(dir / ("logs/" + std::string(252, '-') + std::to_string(i)), "");
  put(dir / "logs/qz-qz.a-2026-01-02-e1.ndjson", "{}\n");
  put(dir / "logs/---.ndjson", "{}\n");
  const auto tmpl = parse_ok("logs/{event_class}-{event_type}-{date}-{event_id}.ndjson", dir.path());
  // With non-empty tokens required, "---.ndjson" cannot match because all four tokens would be
  // empty; without that, it matches with every token empty. {date} matches any text, not just
  // today's date.
  EXPECT_EQ(qz_core::existing_template_files(tmpl, storage, /*nonempty_tokens=*/true),
            std::vector<std::string>{dir / "logs/qz-qz.a-2026-01-02-e1.ndjson"});
  EXPECT_EQ(qz_core::existing_template_files(tmpl, storage, /*nonempty_tokens=*/false),
            (std::vector<std::string>{dir / "logs/---.ndjson", dir / "logs/qz-qz.a-2026-01-02-e1.ndjson"}));
}

// Files found by listing a folder others can write are this device's only
// when it may use them there: another user's file, or a link, beside its
// logs is passed over by every listing (the replay's, the readers', the
// chain seeding's), and stops none of them. Where only this user writes,
// every file counts as ever.
TEST(LogPaths, ListingPassesOverAnotherUsersFilesWhereOthersCanWrite) {
  // Root is needed to chown files to uid 65534. Mode 0755 lets only the owner write the folder,
  // while 01777 lets all users write.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make another user's file";
  for (const unsigned mode : {0755u, 01777u}) {
    TempDir dir;
    FsStorage storage;
    const std::string logs = dir / "logs";
    std::filesystem::create_directories(logs + "/day");
    ASSERT_EQ(::chmod(logs.c_str(), mode), 0);
    ASSERT_EQ(::chmod((logs + "/day").c_str(), mode), 0);
    // Each row carries this device's DID, type "a.b", a sequence number and a row hash, so the
    // chain-head scan below can pick the highest sequence.
    const auto line = [](int seq, const std::string& row_hash) {
      return std::string(R"({"device_identity":")") + kDid + R"(","event_type":"a.b","sequence":)" +
             std::to_string(seq) + R"(,"row_hash":")" + row_hash + "\"}\n";
    };
    put(logs + "/mine.ndjson", line(3, "sha256:mine"));
    put(logs + "/theirs.ndjson", line(9, "sha256:theirs"));
    put(logs + "/day/theirs.ndjson", line(9, "sha256:theirs"));
    ASSERT_EQ(::chown((logs + "/theirs.ndjson").c_str(), 65534, 65534), 0);
    ASSERT_EQ(::chown((logs + "/day/theirs.ndjson").c_str(), 65534, 65534), 0);
    std::filesystem::create_symlink(logs + "/theirs.ndjson", logs + "/link.ndjson");
    const bool shared = mode == 01777u;
    const auto tmpl = parse_ok("logs/{event_type}.ndjson", dir.path());

    std::vector<std::string> want = {logs + "/mine.ndjson"};
    if (!shared) want = {logs + "/link.ndjson", logs + "/mine.ndjson", logs + "/theirs.ndjson"};
    // Where others can write, both the other user's file and the link are dropped. Otherwise all
    // three names are listed, sorted.
    EXPECT_EQ(qz_core::existing_template_files(tmpl, storage), want) << std::oct << mode;
    // Files under folders a token names are found by matching, not in the
    // probe's folder.
    std::vector<std::string> nested = {};
    if (!shared) nested = {logs + "/day/theirs.ndjson"};
    EXPECT_EQ(qz_core::existing_template_files(parse_ok("logs/{date}/{event_type}.ndjson", dir.path()), storage),
              nested)
        << std::oct << mode;

    std::vector<std::string> found;
    qz_core::SeenLogPaths seen;
    qz_core::push_template_log_paths(storage, tmpl, found, seen);
    // The link and the file it names are one file, taken once.
    for (std::string& f : found) f = std::filesystem::canonical(f);
    std::ranges::sort(found);
    if (!shared) want = {logs + "/mine.ndjson", logs + "/theirs.ndjson"};
    EXPECT_EQ(found, want) << std::oct << mode;

    qz_core::ChainState::Heads heads;
    qz_core::log_rotation::collect_heads_from_template(tmpl, kDid, heads, storage);
    ASSERT_TRUE(heads.contains("a.b")) << std::oct << mode;
    // The head is the highest sequence seen for "a.b": 9 when the other user's file counts, and 3
    // from mine.ndjson alone when it is passed over.
    EXPECT_EQ(heads.at("a.b").seq, shared ? 3u : 9u) << std::oct << mode;
  }
}
