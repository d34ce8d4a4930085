// Several processes appending to one log: the advisory lock and the tip
// refresh keep one unbroken chain per event type; a writer killed mid-stream
// leaves a log the next start repairs (its torn line cut off) and continues.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "qz_core/runtime.hpp"
#include "qz_core/runtime/read.hpp"
#include "runtime_test_util.hpp"

extern char** environ;

namespace {

using qz_core::Json;
using qz_core::Runtime;
using namespace qz_test;

constexpr int kPerChild = 500;

// Emits `count` events of one type (0: until killed), each with a field
// "pad" of QZ_RUNTIME_TEST_PAD bytes when that is set.
int child_emit(const std::string& yaml, long count) {
  auto rt = Runtime::init_with_options(yaml);
  if (!rt) return 3;
  const char* pad = std::getenv("QZ_RUNTIME_TEST_PAD");
  const std::string padding(pad == nullptr ? 0 : std::stoul(pad), 'p');
  wait_for_go();
  for (long i = 0; count == 0 || i < count; ++i) {
    Json fields = Json::object();
    fields["a"] = i;
    if (!padding.empty()) fields["pad"] = padding;
    if (!(*rt)->emit("info", "order.created", std::move(fields))) return 4;
  }
  return 0;
}

const bool child_mode_ran = [] {
  const char* yaml = std::getenv("QZ_RUNTIME_TEST_YAML");
  const char* count = std::getenv("QZ_RUNTIME_TEST_COUNT");
  if (yaml == nullptr || count == nullptr) return false;
  ::_exit(child_emit(yaml, std::stol(count)));
}();

pid_t spawn_child(const std::string& yaml, long count, int go_read_fd, std::size_t pad = 0) {
  return spawn_self({"QZ_RUNTIME_TEST_YAML=" + yaml, "QZ_RUNTIME_TEST_COUNT=" + std::to_string(count),
                     "QZ_RUNTIME_TEST_PAD=" + std::to_string(pad)},
                    go_read_fd);
}

int wait_status(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

// Checks the log as one chain of "order.created": sequences 1..n in file
// order, each prev_hash the previous row hash. Lines that are not JSON are
// counted, not checked. Returns the number of chained lines.
std::size_t check_chain(const std::string& text, std::size_t* broken_lines = nullptr) {
  std::string prev = std::string(qz_core::chain::kGenesisHash);
  std::size_t n = 0, broken = 0;
  for (const std::string& line : lines_of(text)) {
    auto v = qz_core::parse_json(line);
    if (!v) {
      ++broken;
      continue;
    }
    ++n;
    if ((*v)["sequence"] != n || (*v)["prev_hash"] != prev) {
      ADD_FAILURE() << "chain broken at chained line " << n << ": " << line;
      return n;
    }
    prev = (*v)["row_hash"].get<std::string>();
  }
  if (broken_lines) *broken_lines = broken;
  return n;
}

TEST(RuntimeMultiProcess, TwoWritersOneChainThenRestartContinues) {
  RuntimeEnv env;
  Ceremony c;
  c.write_config("public_fields: [a, run_id]\ngroups: {}\n");

  int go[2];
  ASSERT_EQ(::pipe2(go, O_CLOEXEC), 0);
  const pid_t a = spawn_child(c.yaml(), kPerChild, go[0]);
  const pid_t b = spawn_child(c.yaml(), kPerChild, go[0]);
  ::close(go[0]);
  ::close(go[1]);  // releases both children at once
  ASSERT_GT(a, 0);
  ASSERT_GT(b, 0);
  const int sa = wait_status(a), sb = wait_status(b);
  ASSERT_TRUE(WIFEXITED(sa) && WEXITSTATUS(sa) == 0) << sa;
  ASSERT_TRUE(WIFEXITED(sb) && WEXITSTATUS(sb) == 0) << sb;

  std::size_t broken = 0;
  EXPECT_EQ(check_chain(get(c.main_log()), &broken), 2u * kPerChild);
  EXPECT_EQ(broken, 0u);

  // A new runtime continues the chain at 1001.
  auto rt = Runtime::init_with_options(c.yaml());
  ASSERT_TRUE(rt) << rt.error().message();
  ASSERT_TRUE((*rt)->emit("info", "order.created", obj({{"a", -1}})));
  EXPECT_EQ(check_chain(get(c.main_log()), &broken), 2u * kPerChild + 1);
}

// A writer that dies mid-line while this runtime keeps running: the next
// emit cuts the torn line off first, so the log holds only whole, chained
// lines, its own among them.
TEST(RuntimeMultiProcess, TornLineFromAnotherWriterDoesNotSwallowTheNextEmit) {
  RuntimeEnv env;
  Ceremony c;
  c.write_config("public_fields: [a, run_id]\ngroups: {}\n");
  auto rt = Runtime::init_with_options(c.yaml());
  ASSERT_TRUE(rt) << rt.error().message();
  ASSERT_TRUE((*rt)->emit("info", "order.created", obj({{"a", 1}})));
  const std::string before = get(c.main_log());
  put(c.main_log(), before + "{\"sequence\":2,\"cut");
  auto line = (*rt)->emit_inner("info", "order.created", obj({{"a", 2}}), std::nullopt, std::nullopt, std::nullopt,
                                Json::object());
  ASSERT_TRUE(line && line->has_value());
  EXPECT_EQ(get(c.main_log()), before + **line);
  std::size_t broken = 0;
  EXPECT_EQ(check_chain(get(c.main_log()), &broken), 2u);
  EXPECT_EQ(broken, 0u);
}

TEST(RuntimeMultiProcess, KilledWriterLeavesALogTheNextStartRepairs) {
  RuntimeEnv env;
  Ceremony c;
  c.write_config("public_fields: [a, run_id]\ngroups: {}\n");

  int go[2];
  ASSERT_EQ(::pipe2(go, O_CLOEXEC), 0);
  const pid_t w = spawn_child(c.yaml(), 0, go[0]);
  ASSERT_GT(w, 0);
  ::close(go[0]);
  ::close(go[1]);
  // Let it write a few hundred lines, then kill it mid-stream.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    std::error_code ec;
    if (std::filesystem::file_size(c.main_log(), ec) > 100000 && !ec) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(::kill(w, SIGKILL), 0);
  const int st = wait_status(w);
  ASSERT_TRUE(WIFSIGNALED(st));

  // A write torn by the kill: half a line without its line feed.
  std::string text = get(c.main_log());
  const auto lines = lines_of(text);
  ASSERT_GT(lines.size(), 10u);
  if (!text.empty() && text.back() == '\n') {
    const std::string& last = lines.back();
    std::string torn = last.substr(0, last.size() / 2);
    text += torn;
    put(c.main_log(), text);
  }
  std::size_t broken = 0;
  const std::size_t before = check_chain(text, &broken);
  EXPECT_EQ(broken, 1u);

  auto rt = Runtime::init_with_options(c.yaml());
  ASSERT_TRUE(rt) << rt.error().message();
  auto line = (*rt)->emit_inner("info", "order.created", obj({{"a", -1}}), std::nullopt, std::nullopt, std::nullopt,
                                Json::object());
  ASSERT_TRUE(line && line->has_value());
  const std::string after = get(c.main_log());
  // The torn line was cut off, and the new line stands on its own.
  EXPECT_TRUE(after.ends_with("\n" + **line));
  EXPECT_EQ(check_chain(after, &broken), before + 1);
  EXPECT_EQ(broken, 0u);
}

// Lines another process appends after this process's start-up scan read
// the log (between start and the first emit, and while the scan runs) are
// chained onto: the first emit goes on from where the scan stopped.
TEST(RuntimeMultiProcess, LinesAppendedAfterTheStartupScanAreChainedOnto) {
  RuntimeEnv env;
  Ceremony c;
  c.write_config("public_fields: [a, pad, run_id]\ngroups: {}\n");
  {
    auto rt = Runtime::init_with_options(c.yaml());
    ASSERT_TRUE(rt);
    for (int i = 0; i < 50; ++i) ASSERT_TRUE((*rt)->emit("info", "order.created", obj({{"a", i}})));
  }
  const auto run_child = [&](long count, auto&& while_running) {
    int go[2];
    ASSERT_EQ(::pipe2(go, O_CLOEXEC), 0);
    const pid_t w = spawn_child(c.yaml(), count, go[0]);
    ASSERT_GT(w, 0);
    ::close(go[0]);
    ::close(go[1]);
    while_running(w);
    const int st = wait_status(w);
    ASSERT_TRUE((WIFEXITED(st) && WEXITSTATUS(st) == 0) || WIFSIGNALED(st)) << st;
  };

  // Between start and the first emit.
  auto a = Runtime::init_with_options(c.yaml());
  ASSERT_TRUE(a);
  run_child(100, [](pid_t) {});
  ASSERT_TRUE((*a)->emit("info", "order.created", obj({{"a", -1}})));
  std::size_t broken = 0;
  EXPECT_EQ(check_chain(get(c.main_log()), &broken), 151u);

  // While the start-up scan runs: another process keeps appending.
  run_child(0, [&](pid_t w) {
    const auto grown = [&](std::uintmax_t size) {
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      while (std::chrono::steady_clock::now() < deadline) {
        std::error_code ec;
        if (std::filesystem::file_size(c.main_log(), ec) > size && !ec) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    };
    grown(std::filesystem::file_size(c.main_log()) + 20000);
    auto b = Runtime::init_with_options(c.yaml());
    ASSERT_TRUE(b);
    grown(std::filesystem::file_size(c.main_log()) + 20000);
    ASSERT_TRUE((*b)->emit("info", "order.created", obj({{"a", -2}})));
    ASSERT_EQ(::kill(w, SIGKILL), 0);
  });
  ASSERT_TRUE((*a)->emit("info", "order.created", obj({{"a", -3}})));
  const std::string text = get(c.main_log());
  EXPECT_EQ(check_chain(text, &broken), lines_of(text).size());
  EXPECT_EQ(broken, 0u);
  auto verified = qz_core::read::read_raw_with_validity(qz_core::read::context_of(**a));
  ASSERT_TRUE(verified);
  for (const auto& [entry, flags] : *verified) EXPECT_TRUE(flags.all());
}

// A reader beside a writer of long lines never sees a line the writer has
// not finished.
TEST(RuntimeMultiProcess, ReaderBesideAWriterOfLongLinesSeesNoHalfLine) {
  RuntimeEnv env;
  Ceremony c;
  c.write_config("public_fields: [a, pad, run_id]\ngroups: {}\n");
  auto rt = Runtime::init_with_options(c.yaml());
  ASSERT_TRUE(rt);
  int go[2];
  ASSERT_EQ(::pipe2(go, O_CLOEXEC), 0);
  const pid_t w = spawn_child(c.yaml(), 150, go[0], 20000);
  ASSERT_GT(w, 0);
  ::close(go[0]);
  ::close(go[1]);
  const qz_core::read::ReadContext ctx = qz_core::read::context_of(**rt);
  std::size_t parse_errors = 0;
  // Up to 1,000 reads, for as long as the writer writes.
  int status = 0;
  for (int i = 0; i < 1000 && ::waitpid(w, &status, WNOHANG) == 0; ++i) {
    auto entries = qz_core::read::read_raw(ctx);
    ASSERT_TRUE(entries) << entries.error().message();
    for (const auto& e : *entries) parse_errors += e.envelope.contains("_parse_error") ? 1 : 0;
  }
  if (::waitpid(w, &status, WNOHANG) == 0) status = wait_status(w);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(parse_errors, 0u);
}

}  // namespace

namespace {

// Two runtimes of one process on one log behave like two processes: each
// continues every chain the other advanced, also far behind the last
// 64 KiB and for types it did not write last.
TEST(RuntimeMultiProcess, TipRefreshFindsTypesFarBackAndEveryTypeAppended) {
  RuntimeEnv env;
  Ceremony c;
  c.write_config("public_fields: [a, pad, run_id]\ngroups: {}\n");
  auto a = Runtime::init_with_options(c.yaml());
  auto b = Runtime::init_with_options(c.yaml());
  ASSERT_TRUE(a && b);
  const std::string pad(600, 'p');
  ASSERT_TRUE((*a)->emit("info", "t.one", obj({{"a", 1}})));
  ASSERT_TRUE((*b)->emit("info", "t.one", obj({{"a", 2}})));
  for (int i = 0; i < 300; ++i) ASSERT_TRUE((*b)->emit("info", "t.fill", obj({{"a", i}, {"pad", pad}})));

  const auto one = (*a)->emit_inner("info", "t.one", obj({{"a", 3}}), std::nullopt, std::nullopt, std::nullopt,
                                    Json::object());
  const auto fill = (*a)->emit_inner("info", "t.fill", obj({{"a", 4}}), std::nullopt, std::nullopt, std::nullopt,
                                     Json::object());
  ASSERT_TRUE(one && fill);
  EXPECT_EQ((*qz_core::parse_json(**one))["sequence"], 3);
  EXPECT_EQ((*qz_core::parse_json(**fill))["sequence"], 301);

  // Every type's chain is intact in file order.
  std::map<std::string, std::pair<std::uint64_t, std::string>> heads;
  for (const auto& line : lines_of(get(c.main_log()))) {
    const Json v = *qz_core::parse_json(line);
    auto& [seq, prev] = heads[v["event_type"]];
    if (seq == 0) prev = qz_core::chain::kGenesisHash;
    EXPECT_EQ(v["sequence"], seq + 1);
    EXPECT_EQ(v["prev_hash"], prev);
    seq = v["sequence"];
    prev = v["row_hash"];
  }
}

}  // namespace
