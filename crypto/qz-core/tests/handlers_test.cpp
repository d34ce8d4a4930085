/*
 * Tests the stdout handler and the fan-out that feeds it. The handler is tested alone first: the
 * one-line human format, parsing of the format name, filters, the admin-event switch and the
 * default handler built from YAML configuration. fan_out_to_handlers parses each raw line once,
 * then calls accepts and, on true, emit on each handler with the whole line. One handler's
 * exception or panic does not stop the rest, and the list lock is not held while handlers run.
 * Environment switches are read at each event, so tests change them through EnvVar, which restores
 * them.
 */
#include "qz_core/handlers.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "fs_test_util.hpp"
#include "qz_base/panic.hpp"
#include "qz_core/handlers/stdout.hpp"

using qz_core::FilterSpec;
using qz_core::HandlerList;
using qz_core::Json;
using qz_core::StdoutFormat;
using qz_core::StdoutHandler;
using qz_test::bv;

namespace {

// Sets (or unsets, with nullopt) an environment variable for one scope.
class EnvVar {
 public:
  // The old value is copied into a string before set(), because a later setenv may invalidate the
  // pointer getenv returned.
  EnvVar(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    set(value);
  }
  // Restores the saved value, or unsets the variable if it was absent before, so one test's
  // setting never leaks into the next.
  ~EnvVar() { set(old_); }
  void set(const std::optional<std::string>& value) {
    if (value) {
      ::setenv(name_, value->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  // Only the pointer is kept; every caller passes a string literal, which outlives the object.
  const char* name_;
  std::optional<std::string> old_;
};

Json envelope(const char* text) { return qz_core::parse_json(std::string_view(text)).value(); }

constexpr const char* kLine =
    "{\"timestamp\":\"2026-03-07T05:38:15.123456Z\",\"event_type\":\"order.created\",\"level\":\"info\","
    "\"sequence\":3}";

// Capturing stdout around a single emit yields exactly what this one event printed, or an empty
// string if it printed nothing.
std::string printed_by(StdoutHandler& h, const Json& env, std::string_view line) {
  ::testing::internal::CaptureStdout();
  h.emit(env, bv(line));
  return ::testing::internal::GetCapturedStdout();
}

}  // namespace

// Human line layout, as the rows show: time text padded to 12 characters plus a space, level
// uppercased and padded to 5 plus two spaces, "seq=" and the sequence, two spaces, event type.
// Time is the text after a leading T, with its fraction cut to 3 bytes. An empty or absent level
// prints LOG. A string sequence is shown as JSON with its quotes, and other values as compact
// JSON. If the 3-byte cut splits a multibyte character, the result is nullopt.
TEST(StdoutHandler, HumanLineTable) {
  const struct {
    const char* label;
    const char* envelope;
    std::optional<std::string> want;
  } cases[] = {
      {"typical", kLine, "05:38:15.123 INFO   seq=3  order.created\n"},
      {"no fraction", R"({"timestamp":"2026-03-07T05:38:15Z","level":"error","sequence":1,"event_type":"x"})",
       "05:38:15     ERROR  seq=1  x\n"},
      {"short fraction", R"({"timestamp":"2026-03-07T05:38:15.5Z","level":"warn","sequence":2,"event_type":"x"})",
       "05:38:15.5   WARN   seq=2  x\n"},
      {"no T and no Z", R"({"timestamp":"12:00:00.123456+00:00","level":"info","event_type":"x"})",
       "12:00:00.123 INFO   seq=  x\n"},
      {"sequence as string", R"({"timestamp":"T1","level":"info","sequence":"7","event_type":"x"})",
       "1            INFO   seq=\"7\"  x\n"},
      {"other sequence values", R"({"level":"debug","sequence":[1,{"a":null}],"event_type":"x"})",
       "             DEBUG  seq=[1,{\"a\":null}]  x\n"},
      {"long level not cut", R"({"timestamp":"T05:38:15.123456789Z","level":"warning","sequence":12,"event_type":"y"})",
       "05:38:15.123 WARNING  seq=12  y\n"},
      {"missing and non-string members", R"({"timestamp":5,"level":"","event_type":7})", "             LOG    seq=  \n"},
      {"not an object", "[1,2]", "             LOG    seq=  \n"},
      // Padding counts characters, not bytes.
      {"multibyte time", "{\"timestamp\":\"T\xc3\xa9t\xc3\xa9\",\"level\":\"info\",\"event_type\":\"x\"}",
       "\xc3\xa9t\xc3\xa9          INFO   seq=  x\n"},
      {"fraction cut inside a character", "{\"timestamp\":\"T05:38:15.12\xc3\xa9Z\",\"level\":\"info\"}", std::nullopt},
      {"fraction cut after a character", "{\"timestamp\":\"T05:38:15.1\xc3\xa9xZ\",\"level\":\"info\"}",
       "05:38:15.1\xc3\xa9  INFO   seq=  \n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(qz_core::format_human_line(envelope(c.envelope)), c.want);
  }
}

// Surrounding whitespace is trimmed and case ignored; only the word json selects Json, and
// everything else, empty text included, falls back to Human.
TEST(StdoutHandler, FormatParseTable) {
  const struct {
    const char* text;
    StdoutFormat want;
  } cases[] = {
      {"json", StdoutFormat::Json}, {" JSON\n", StdoutFormat::Json}, {"Json", StdoutFormat::Json},
      {"text", StdoutFormat::Human}, {"", StdoutFormat::Human},     {"jsonl", StdoutFormat::Human},
      {"j son", StdoutFormat::Human},
  };
  for (const auto& c : cases) EXPECT_EQ(qz_core::parse_stdout_format(c.text), c.want) << c.text;
}

// The same handler's answer changes after each set(), which proves the switch is read on every
// accepts call. Only the trimmed value "1" lets protocol events through; "true" and "11" do not.
TEST(StdoutHandler, ProtocolEventsNeedTheAdminSwitchReadPerEvent) {
  StdoutHandler h("stdout", FilterSpec{}, StdoutFormat::Human);
  const Json init = envelope(R"({"event_type":"qz.ceremony.init","level":"info"})");
  const Json order = envelope(R"({"event_type":"order.created","level":"info"})");
  EnvVar admin("QZ_STDOUT_INCLUDE_ADMIN", std::nullopt);
  EXPECT_FALSE(h.accepts(init));
  EXPECT_TRUE(h.accepts(order));
  admin.set(" 1 ");
  EXPECT_TRUE(h.accepts(init));
  admin.set("true");
  EXPECT_FALSE(h.accepts(init));
  admin.set("11");
  EXPECT_FALSE(h.accepts(init));
  EXPECT_TRUE(h.accepts(envelope(R"({"event_type":"qz","level":"info"})")));  // too short to be a protocol event
}

// All set criteria must hold at once. The prefix and level tests are case-sensitive, and an empty
// event_types set rejects every event instead of meaning no restriction.
TEST(StdoutHandler, FilterCriteriaTable) {
  const Json env = envelope(R"({"event_type":"order.created","level":"info"})");
  auto with = [](auto set) {
    FilterSpec f;
    set(f);
    return f;
  };
  const struct {
    const char* label;
    FilterSpec filter;
    bool want;
  } cases[] = {
      {"empty", FilterSpec{}, true},
      {"type equal", with([](FilterSpec& f) { f.event_type = "order.created"; }), true},
      {"type differs", with([](FilterSpec& f) { f.event_type = "order"; }), false},
      {"prefix", with([](FilterSpec& f) { f.event_type_prefix = "order."; }), true},
      {"prefix misses", with([](FilterSpec& f) { f.event_type_prefix = "Order."; }), false},
      {"excluded prefix", with([](FilterSpec& f) { f.exclude_event_type_prefix = "order"; }), false},
      {"other excluded prefix", with([](FilterSpec& f) { f.exclude_event_type_prefix = "qz."; }), true},
      {"type set", with([](FilterSpec& f) { f.event_types = std::set<std::string>{"a", "order.created"}; }), true},
      {"empty type set", with([](FilterSpec& f) { f.event_types = std::set<std::string>{}; }), false},
      {"level", with([](FilterSpec& f) { f.level = "info"; }), true},
      {"level case", with([](FilterSpec& f) { f.level = "INFO"; }), false},
      {"level set", with([](FilterSpec& f) { f.levels = std::set<std::string>{"warn", "error"}; }), false},
      {"all pass", with([](FilterSpec& f) {
         f.event_type_prefix = "order";
         f.levels = std::set<std::string>{"info"};
       }), true},
  };
  // The admin switch is unset so that protocol-event gating cannot affect any row.
  EnvVar admin("QZ_STDOUT_INCLUDE_ADMIN", std::nullopt);
  for (const auto& c : cases) {
    StdoutHandler h("h", c.filter, StdoutFormat::Human);
    EXPECT_EQ(h.accepts(env), c.want) << c.label;
  }
  // A missing level counts as the empty text.
  StdoutHandler h("h", with([](FilterSpec& f) { f.level = ""; }), StdoutFormat::Human);
  EXPECT_TRUE(h.accepts(envelope(R"({"event_type":"x"})")));
}

// A non-empty QZ_STDOUT_FORMAT overrides the format the handler was built with, per event. An
// empty value falls back to the handler's own format, as the last two checks show.
TEST(StdoutHandler, OutputFormatFollowsTheEnvironmentPerEvent) {
  const Json env = envelope(kLine);
  const std::string line = std::string(kLine) + "\n";
  const std::string human = "05:38:15.123 INFO   seq=3  order.created\n";
  StdoutHandler human_h("stdout", FilterSpec{}, StdoutFormat::Human);
  StdoutHandler json_h("stdout", FilterSpec{}, StdoutFormat::Json);

  EnvVar fmt("QZ_STDOUT_FORMAT", std::nullopt);
  EXPECT_EQ(printed_by(human_h, env, line), human);
  EXPECT_EQ(printed_by(json_h, env, line), line);
  // A line without its line feed gets one; an empty line prints one.
  EXPECT_EQ(printed_by(json_h, env, kLine), line);
  EXPECT_EQ(printed_by(json_h, env, ""), "\n");

  fmt.set("JSON");
  EXPECT_EQ(printed_by(human_h, env, line), line);
  fmt.set("text");
  EXPECT_EQ(printed_by(json_h, env, line), human);
  fmt.set("");
  EXPECT_EQ(printed_by(json_h, env, line), line);
  EXPECT_EQ(printed_by(human_h, env, line), human);

  // An event whose time cannot be shown prints nothing at all.
  EXPECT_EQ(printed_by(human_h, envelope("{\"timestamp\":\"T1.12\xc3\xa9\"}"), line), "");
}

// QZ_NO_STDOUT disables the default only when it is exactly "1". With no entries the default is
// Human; a list with entries but none of kind stdout gives no handler. The first stdout entry
// decides the format, and a non-string format means Human. The handler is always named stdout,
// with an empty filter.
TEST(StdoutHandler, DefaultHandlerFromConfigurationTable) {
  // Empty YAML parses to null and stands for no handler entries.
  auto handlers_of = [](const char* yaml) {
    auto v = qz_core::yaml::parse(yaml).value();
    return v.is_null() ? std::vector<qz_core::yaml::Value>{} : *v.as_sequence();
  };
  const struct {
    const char* label;
    std::optional<std::string> no_stdout;
    const char* yaml;
    std::optional<StdoutFormat> want;  // none: no handler
  } cases[] = {
      {"no handlers block", std::nullopt, "", StdoutFormat::Human},
      {"switched off", "1", "", std::nullopt},
      {"only 1 switches off", "true", "", StdoutFormat::Human},
      {"only 1 switches off (yes)", "yes", "[{kind: stdout}]", StdoutFormat::Human},
      {"file entry only", std::nullopt, "[{kind: file, rotate_on_init: true}]", std::nullopt},
      {"stdout entry with format", std::nullopt, "[{kind: file}, {kind: stdout, format: ' Json '}]", StdoutFormat::Json},
      {"format not a string", std::nullopt, "[{kind: stdout, format: 1}]", StdoutFormat::Human},
      {"first stdout entry decides", std::nullopt, "[{kind: stdout}, {kind: stdout, format: json}]", StdoutFormat::Human},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EnvVar off("QZ_NO_STDOUT", c.no_stdout);
    const auto h = qz_core::default_stdout_handler(handlers_of(c.yaml));
    ASSERT_EQ(h != nullptr, c.want.has_value());
    if (!h) continue;
    EXPECT_EQ(h->name(), "stdout");
    EXPECT_EQ(h->format(), *c.want);
    EXPECT_FALSE(h->filter().event_type || h->filter().levels || h->filter().event_types);
  }
}

namespace {

// Records what it saw; can be told to throw from either call, or to attach
// another handler to the list while it runs.
class Probe : public qz_core::QzHandler {
 public:
  enum class Fail { None, InAccepts, InEmit, PanicInEmit };
  Probe(std::string name, std::vector<std::string>& log, Fail fail = Fail::None)
      : name_(std::move(name)), log_(log), fail_(fail) {}

  std::string name() const override { return name_; }
  // Only the key's presence matters, so "skip_d":false still makes d decline.
  bool accepts(const Json& env) override {
    log_.push_back(name_ + ".accepts");
    if (fail_ == Fail::InAccepts) throw std::runtime_error("accepts failed");
    return !env.contains("skip_" + name_);
  }
  void emit(const Json& env, qz_core::ByteView line) override {
    log_.push_back(name_ + ".emit " + env.at("event_type").get<std::string>() + " " +
                   std::to_string(line.size()));
    if (fail_ == Fail::InEmit) throw std::runtime_error("emit failed");
    if (fail_ == Fail::PanicInEmit) qz_base::panic("handler panic");
    // Pushing onto the list from inside emit takes the list lock, so it deadlocks if the fan-out
    // still holds that lock.
    if (attach_to_) attach_to_->lock()->push_back(std::make_shared<Probe>("late", log_));
  }
  void close() override {}

  // Not owned; the test that sets it keeps the list alive and clears the pointer before the next
  // run.
  HandlerList* attach_to_ = nullptr;

 private:
  std::string name_;
  std::vector<std::string>& log_;
  Fail fail_;
};

}  // namespace

TEST(FanOut, FailingHandlersDoNotStopTheOthers) {
  std::vector<std::string> log;
  HandlerList list(qz_core::kHandlersMutexName);
  list.lock()->push_back(std::make_shared<Probe>("a", log, Probe::Fail::InAccepts));
  list.lock()->push_back(std::make_shared<Probe>("b", log, Probe::Fail::InEmit));
  list.lock()->push_back(std::make_shared<Probe>("c", log, Probe::Fail::PanicInEmit));
  list.lock()->push_back(std::make_shared<Probe>("d", log));

  const std::string line = "{\"event_type\":\"t\",\"skip_d\":false}\n";
  qz_core::fan_out_to_handlers(list, bv(line));
  // a fails in accepts and never emits; b throws and c panics inside emit; d declines through its
  // skip key. Each is still asked in turn. The 34 is the full line length, newline included, so
  // handlers get the raw line unchanged.
  EXPECT_EQ(log, (std::vector<std::string>{"a.accepts", "b.accepts", "b.emit t 34", "c.accepts", "c.emit t 34",
                                           "d.accepts"}));

  // A line that does not parse reaches no handler.
  log.clear();
  // A line that does not parse is dropped before any handler's accepts is called.
  qz_core::fan_out_to_handlers(list, bv("{\"event_type\":"));
  EXPECT_TRUE(log.empty());
}

TEST(FanOut, ListIsNotLockedWhileHandlersRun) {
  std::vector<std::string> log;
  HandlerList list(qz_core::kHandlersMutexName);
  auto attacher = std::make_shared<Probe>("a", log);
  attacher->attach_to_ = &list;  // would deadlock if the list were held
  list.lock()->push_back(attacher);

  qz_core::fan_out_to_handlers(list, bv(" {\"event_type\":\"t\"}\n"));
  EXPECT_EQ(log, (std::vector<std::string>{"a.accepts", "a.emit t 20"}));
  // The handler added during emit is not called for the event in progress, so the fan-out walks a
  // copy of the list taken before running handlers.
  EXPECT_EQ(list.lock()->size(), 2u);  // the late handler sees the next event only

  log.clear();
  attacher->attach_to_ = nullptr;
  qz_core::fan_out_to_handlers(list, bv("{\"event_type\":\"u\"}"));
  // The 18 counts a line with no trailing newline; fan-out passes no added byte, while the earlier
  // 20 keeps the leading space.
  EXPECT_EQ(log, (std::vector<std::string>{"a.accepts", "a.emit u 18", "late.accepts", "late.emit u 18"}));
}

// With the admin switch unset, the ceremony init event is filtered out, so only the order line
// reaches stdout.
TEST(FanOut, StdoutHandlerThroughTheFanOut) {
  HandlerList list(qz_core::kHandlersMutexName);
  list.lock()->push_back(std::make_shared<StdoutHandler>("stdout", FilterSpec{}, StdoutFormat::Human));
  EnvVar fmt("QZ_STDOUT_FORMAT", std::nullopt);
  EnvVar admin("QZ_STDOUT_INCLUDE_ADMIN", std::nullopt);
  const std::string init = R"({"timestamp":"2026-01-01T00:00:00.000000Z","event_type":"qz.ceremony.init","level":"info","sequence":1})";
  ::testing::internal::CaptureStdout();
  qz_core::fan_out_to_handlers(list, bv(init + "\n"));
  qz_core::fan_out_to_handlers(list, bv(std::string(kLine) + "\n"));
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "05:38:15.123 INFO   seq=3  order.created\n");
}
