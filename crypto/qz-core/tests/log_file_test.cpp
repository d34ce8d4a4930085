#include "qz_core/log_file.hpp"

#include <fcntl.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <thread>
#include <optional>
#include <string>
#include <vector>

#include "fs_test_util.hpp"
#include "qz_core/fs_storage.hpp"
#include "qz_core/pathutil.hpp"

using qz_core::Error;
using qz_core::FsStorage;
using qz_core::LogFileReader;
using qz_core::LogFileWriter;
using qz_test::bv;
using qz_test::get;
using qz_test::put;
using qz_test::TempDir;

namespace {

// Each item of a reader as text: the value's compact JSON, or "ERR".
std::vector<std::string> items_of(LogFileReader& reader) {
  std::vector<std::string> out;
  while (auto item = reader.next()) {
    if (item->has_value()) {
      out.push_back((*item)->dump());
    } else {
      out.push_back(item->error().kind() == Error::Kind::Json ? "ERR" : "OTHER ERROR");
    }
  }
  return out;
}

// A storage that offers no append writer, so callers fall back to
// append_bytes.
class NoWriterStorage : public FsStorage {
 public:
  qz_core::IoResult<std::unique_ptr<qz_core::AppendWriter>> open_append_writer(const std::string&) override {
    return std::unique_ptr<qz_core::AppendWriter>{};
  }
};

}  // namespace

TEST(LogFileReader, LinesTable) {
  const struct {
    const char* label;
    std::string content;
    std::vector<std::string> items;
  } cases[] = {
      {"two lines", "{\"a\":1}\n{\"b\":2}\n", {"{\"a\":1}", "{\"b\":2}"}},
      {"no final line feed", "{\"a\":1}\n{\"b\":2}", {"{\"a\":1}", "{\"b\":2}"}},
      {"empty lines skipped", "\n\n{\"a\":1}\n\n\n{\"b\":2}\n\n", {"{\"a\":1}", "{\"b\":2}"}},
      {"bad line does not end the iteration", "[1\n{\"b\":2}\n", {"ERR", "{\"b\":2}"}},
      {"blank and carriage-return lines are errors", "  \n\r\n{\"a\":1}\r\n", {"ERR", "ERR", "{\"a\":1}"}},
      {"key order kept", "{\"z\":1,\"a\":2}\n", {"{\"z\":1,\"a\":2}"}},
      {"empty file", "", {}},
  };
  TempDir tmp;
  FsStorage fs;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    put(tmp / "log", c.content);
    auto reader = LogFileReader::open(tmp / "log", fs);
    ASSERT_TRUE(reader) << reader.error().message();
    EXPECT_EQ(items_of(*reader), c.items);
    EXPECT_FALSE(reader->next());  // stays at the end
  }
}

TEST(LogFileReader, OpenFailures) {
  TempDir tmp;
  FsStorage fs;
  put(tmp / "bad", "{\"a\":1}\n{\"b\":\"\xff\"}\n");
  auto bad = LogFileReader::open(tmp / "bad", fs);
  ASSERT_FALSE(bad);
  ASSERT_EQ(bad.error().kind(), Error::Kind::Malformed);
  EXPECT_STREQ(bad.error().get<Error::Malformed>()->what, "log file");
  const std::string reason = bad.error().get<Error::Malformed>()->reason;
  EXPECT_EQ(reason.rfind("log file is not valid UTF-8: ", 0), 0u) << reason;
  EXPECT_NE(reason.find("index 14"), std::string::npos) << reason;

  auto missing = LogFileReader::open(tmp / "absent", fs);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), Error::Kind::Io);
}

TEST(LogFileWriter, OpenOnMissingFileCreatesOnlyTheDirectory) {
  TempDir tmp;
  auto fs = std::make_shared<FsStorage>();
  const std::string path = tmp / "logs/deep/qz.ndjson";
  auto w = LogFileWriter::open(path, fs);
  ASSERT_TRUE(w) << w.error().message();
  EXPECT_TRUE(std::filesystem::is_directory(tmp / "logs/deep"));
  EXPECT_FALSE(std::filesystem::exists(path));
  auto g = (*w)->lock();
  EXPECT_EQ(g->known_size().load(), 0u);
  EXPECT_EQ(g->path(), path);
  EXPECT_FALSE(g->append_writer());
  EXPECT_FALSE(g->no_append_writer());
  EXPECT_FALSE(g->tail_by_storage());
}

// A real envelope line of about 5 KB, as the emit path lays it out.
std::string envelope_line(int seq) {
  return "{\"device_identity\":\"did:key:z6Mk\",\"timestamp\":\"2026-01-01T00:00:00Z\",\"event_id\":\"e-" +
         std::to_string(seq) + "\",\"event_type\":\"a.b\",\"level\":\"info\",\"sequence\":" + std::to_string(seq) +
         ",\"prev_hash\":\"\",\"row_hash\":\"\",\"signature\":\"\",\"meta\":{\"k\":[1,{\"x\":\"}\"}]},\"pad\":\"" +
         std::string(5000, 'p') + "\",\"default\":{\"ciphertext\":\"abc\"}}\n";
}

// The ends a writer killed mid-line leaves: the torn start of a line is cut
// back to the line feed before it, at every cut point (a 5 KB write cut at
// 4096 bytes among them, and cuts right after an inner "}"); a whole line
// that only lacks its line feed gets it.
TEST(LogFileWriter, MendCutsATornLineAndEndsAWholeOne) {
  const std::string first = envelope_line(1);
  const std::string second = envelope_line(2);
  const std::string body = second.substr(0, second.size() - 1);
  struct Case {
    std::string label;
    std::string before;
    std::string after;
  };
  std::vector<Case> cases = {
      {"ends in a line feed", first + second, first + second},
      {"whole line without its line feed", first + body, first + second},
      {"single whole line without its line feed", body, second},
      {"empty file", "", ""},
      {"two objects on one line", first + "{\"a\":1}{\"b\":2}", first},
      {"blank after the object", first + "{\"a\":1} ", first},
      {"a JSON value that is no object", first + "[1]", first},
      {"not UTF-8", first + "{\"a\":\"\xff\"}", first},
  };
  for (const std::size_t cut : {std::size_t{1}, std::size_t{9}, std::size_t{4096}, body.find("}]") + 1,
                                body.find("}]") + 2, body.size() - 1}) {
    cases.push_back({"cut at " + std::to_string(cut), first + second.substr(0, cut), first});
    cases.push_back({"single line cut at " + std::to_string(cut), second.substr(0, cut), ""});
  }
  TempDir tmp;
  const std::string path = tmp / "qz.ndjson";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    put(path, c.before);
    qz_core::UniqueFd fd = qz_core::UniqueFd::open(path.c_str(), O_RDWR | O_APPEND | O_CLOEXEC);
    ASSERT_TRUE(fd);
    auto mended = qz_core::mend_log_end(fd.get());
    ASSERT_TRUE(mended) << mended.error().text();
    EXPECT_EQ(get(path), c.after);
    EXPECT_EQ(*mended, c.after.size());
  }
}

// The tail is read back to its line feed only up to the cap; a longer one
// cannot be judged and is ended as it is.
TEST(LogFileWriter, MendReadsNoFurtherBackThanTheCap) {
  TempDir tmp;
  const std::string path = tmp / "qz.ndjson";
  const std::string torn = "{\"a\":\"" + std::string(300000, 'x');
  for (const auto& [cap, after] : {std::pair{torn.size(), std::string("{\"ok\":1}\n")},
                                   std::pair{torn.size() - 1, "{\"ok\":1}\n" + torn + "\n"}}) {
    SCOPED_TRACE(cap);
    put(path, "{\"ok\":1}\n" + torn);
    qz_core::UniqueFd fd = qz_core::UniqueFd::open(path.c_str(), O_RDWR | O_APPEND | O_CLOEXEC);
    ASSERT_TRUE(fd);
    ASSERT_TRUE(qz_core::mend_log_end(fd.get(), cap));
    EXPECT_EQ(get(path), after);
  }
}

// At the default cap: a log that is one torn line of exactly the cap is
// judged (and cut), one byte more and its start is not known, so it is
// ended as it is, never cut to nothing.
TEST(LogFileWriter, MendAtTheDefaultCapEndsALongerTornLine) {
  TempDir tmp;
  const std::string path = tmp / "qz.ndjson";
  for (const auto& [size, kept] : {std::pair{qz_core::kMaxTornTailBytes, false},
                                   std::pair{qz_core::kMaxTornTailBytes + 1, true}}) {
    SCOPED_TRACE(size);
    const std::string torn = "{\"a\":\"" + std::string(size - 6, 'x');
    put(path, torn);
    qz_core::UniqueFd fd = qz_core::UniqueFd::open(path.c_str(), O_RDWR | O_APPEND | O_CLOEXEC);
    ASSERT_TRUE(fd);
    auto mended = qz_core::mend_log_end(fd.get());
    ASSERT_TRUE(mended) << mended.error().text();
    const std::string after = get(path);
    EXPECT_EQ(after.size(), kept ? size + 1 : 0);
    EXPECT_EQ(*mended, after.size());
    if (kept) {
      EXPECT_TRUE(after == torn + "\n");
    }
  }
}

// A cut or an ending that fails leaves the file as it was and says so.
TEST(LogFileWriter, FailedMendLeavesTheFileAsItWas) {
  TempDir tmp;
  const std::string path = tmp / "qz.ndjson";
  for (const std::string& text : {std::string("{\"a\":1}\n{\"b\":"), std::string("{\"a\":1}\n{\"b\":2}")}) {
    SCOPED_TRACE(text);
    put(path, text);
    qz_core::UniqueFd fd = qz_core::UniqueFd::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_TRUE(fd);
    auto mended = qz_core::mend_log_end(fd.get());
    ASSERT_FALSE(mended);
    EXPECT_EQ(get(path), text);
  }
}

TEST(LogFileWriter, OpenUnderTheLockMendsTheLastLineOnly) {
  const struct {
    const char* label;
    std::string before;
    std::string after;
  } cases[] = {
      {"ends in a line feed", "{\"a\":1}\n", "{\"a\":1}\n"},
      {"torn last line", "{\"a\":1}\n{\"b\":", "{\"a\":1}\n"},
      {"whole last line without its line feed", "{\"a\":1}\n{\"b\":2}", "{\"a\":1}\n{\"b\":2}\n"},
      {"single whole line", "{\"a\":1}", "{\"a\":1}\n"},
      {"empty file", "", ""},
  };
  TempDir tmp;
  auto fs = std::make_shared<FsStorage>();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string path = tmp / "qz.ndjson";
    put(path, c.before);
    auto w = LogFileWriter::open(path, fs, path + ".emit.lock");
    ASSERT_TRUE(w) << w.error().message();
    EXPECT_EQ(get(path), c.after);
    EXPECT_EQ((*w)->lock()->known_size().load(), c.after.size());
  }
}

// Opened without the lock, the writer leaves the file alone; its first
// append (run under the lock) mends the end, and the next line lands on
// its own.
TEST(LogFileWriter, NextLineAfterRepairLandsOnItsOwnLine) {
  TempDir tmp;
  auto fs = std::make_shared<FsStorage>();
  const std::string path = tmp / "qz.ndjson";
  put(path, "{\"seq\":1}\n{\"seq\":2,\"cut");
  auto w = LogFileWriter::open(path, fs);
  ASSERT_TRUE(w);
  EXPECT_EQ(get(path), "{\"seq\":1}\n{\"seq\":2,\"cut");
  {
    auto g = (*w)->lock();
    ASSERT_TRUE(g->append_line(bv("{\"seq\":3}\n")));
    ASSERT_TRUE(g->append_line(bv("{\"seq\":4}\n")));
    EXPECT_TRUE(g->append_writer());
    EXPECT_EQ(g->known_size().load(), get(path).size());
  }
  EXPECT_EQ(get(path), "{\"seq\":1}\n{\"seq\":3}\n{\"seq\":4}\n");
}

// An appender without the exclusive lock that finds the file torn (another
// writer died mid-line after it opened the file) mends it under that lock;
// one that holds the shared side keeps a mender out until its line is
// whole.
TEST(LogFileWriter, AppendBesideOthersMendsUnderTheExclusiveLock) {
  TempDir tmp;
  auto fs = std::make_shared<FsStorage>();
  const std::string path = tmp / "qz.ndjson";
  const std::string lock = path + ".emit.lock";
  for (const bool shared : {true, false}) {
    SCOPED_TRACE(shared);
    put(path, "{\"seq\":1}\n");
    auto w = LogFileWriter::open(path, fs, lock);
    ASSERT_TRUE(w);
    ASSERT_TRUE(LogFileWriter::append_beside_others(*w, lock, shared, bv("{\"seq\":2}\n")));
    put(path, get(path) + "{\"seq\":3,");
    ASSERT_TRUE(LogFileWriter::append_beside_others(*w, lock, shared, bv("{\"seq\":4}\n")));
    EXPECT_EQ(get(path), "{\"seq\":1}\n{\"seq\":2}\n{\"seq\":4}\n");
  }

  // A line half written by a holder of the shared side is no torn line.
  put(path, "{\"seq\":1}\n");
  auto w = LogFileWriter::open(path, fs, lock);
  ASSERT_TRUE(w);
  std::promise<void> half_written;
  std::thread other([&] {
    auto other_fs = std::make_shared<FsStorage>();
    (void)other_fs->with_shared_advisory_lock(lock, [&]() -> qz_core::IoStatus {
      put(path, get(path) + "{\"seq\":2,");
      half_written.set_value();
      std::this_thread::sleep_for(std::chrono::milliseconds(150));
      put(path, get(path) + "\"x\":1}\n");
      return {};
    });
  });
  half_written.get_future().wait();
  const auto appended = LogFileWriter::append_beside_others(*w, lock, true, bv("{\"seq\":3}\n"));
  other.join();
  ASSERT_TRUE(appended);
  EXPECT_EQ(get(path), "{\"seq\":1}\n{\"seq\":2,\"x\":1}\n{\"seq\":3}\n");
}

// A line another process is still writing looks torn from outside its
// lock; the repair waits for that lock and then finds nothing to repair.
TEST(LogFileWriter, RepairUnderLockLeavesALineBeingWrittenAlone) {
  TempDir tmp;
  auto fs = std::make_shared<FsStorage>();
  const std::string path = tmp / "qz.ndjson";
  const std::string lock = path + ".emit.lock";
  put(path, "{\"seq\":1}\n");
  std::promise<void> half_written;
  std::thread other([&] {
    auto other_fs = std::make_shared<FsStorage>();
    (void)other_fs->with_advisory_lock(lock, [&]() -> qz_core::IoStatus {
      auto w = other_fs->open_append_writer(path);
      EXPECT_TRUE(w && *w);
      EXPECT_TRUE((*w)->write_all(bv("{\"seq\":2,")));
      EXPECT_TRUE((*w)->flush());
      half_written.set_value();
      std::this_thread::sleep_for(std::chrono::milliseconds(150));
      EXPECT_TRUE((*w)->write_all(bv("\"x\":1}\n")));
      EXPECT_TRUE((*w)->flush());
      return {};
    });
  });
  half_written.get_future().wait();
  auto w = LogFileWriter::open(path, fs, lock);
  other.join();
  ASSERT_TRUE(w) << w.error().message();
  ASSERT_TRUE((*w)->lock()->append_line(bv("{\"seq\":3}\n")));
  EXPECT_EQ(get(path), "{\"seq\":1}\n{\"seq\":2,\"x\":1}\n{\"seq\":3}\n");
}

TEST(LogFileWriter, AppendFallsBackWhenStorageOffersNoWriter) {
  TempDir tmp;
  auto fs = std::make_shared<NoWriterStorage>();
  const std::string path = tmp / "logs/qz.ndjson";
  auto w = LogFileWriter::open(path, fs);
  ASSERT_TRUE(w);
  auto g = (*w)->lock();
  ASSERT_TRUE(g->append_line(bv("{\"a\":1}\n")));
  EXPECT_TRUE(g->no_append_writer());
  ASSERT_TRUE(g->append_line(bv("{\"b\":2}\n")));
  EXPECT_EQ(get(path), "{\"a\":1}\n{\"b\":2}\n");
  EXPECT_EQ(g->known_size().load(), 16u);
}

TEST(LogFileWriter, OpenFailsWhenParentCannotBeMade) {
  TempDir tmp;
  auto fs = std::make_shared<FsStorage>();
  put(tmp / "plain", "x");
  auto w = LogFileWriter::open(tmp / "plain/logs/qz.ndjson", fs);
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().kind(), Error::Kind::Io);
}

TEST(PathUtil, AbsoluteAndResolveTable) {
  namespace pu = qz_core::pathutil;
  const struct {
    const char* path;
    bool absolute;
    const char* resolved;  // against the base "/base"
  } cases[] = {
      {"/var/log/x", true, "/var/log/x"},
      {"C:\\logs", true, "C:\\logs"},
      {"d:/x", true, "d:/x"},
      {"logs/x", false, "/base/logs/x"},
      {"1:/x", false, "/base/1:/x"},
      {"C:", false, "/base/C:"},
      {"C:x", false, "/base/C:x"},
      {"\xc3\xa9:/x", false, "/base/\xc3\xa9:/x"},
      {"./a/../b", false, "/base/./a/../b"},
      {"", false, "/base/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(pu::is_absolute_xplat_path(c.path), c.absolute);
    EXPECT_EQ(pu::resolve("/base", c.path), c.resolved);
  }
  EXPECT_EQ(pu::resolve("/base/", "x"), "/base/x");
  EXPECT_EQ(pu::resolve("", "x"), "x");
}

TEST(PathUtil, JoinParentAndFileNameTable) {
  namespace pu = qz_core::pathutil;
  const struct {
    const char* path;
    std::optional<std::string> parent;
    const char* file_name;
  } cases[] = {
      {"a/b", "a", "b"},
      {"a/b/", "a", "b"},
      {"a//b", "a", "b"},
      {"a/b/.", "a", "."},
      {"a/./b", "a", "b"},
      {"/a", "/", "a"},
      {"b", "", "b"},
      {"./b", ".", "b"},
      {"/", std::nullopt, ""},
      {"", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(pu::parent_of(c.path), c.parent);
    EXPECT_EQ(pu::file_name_of(c.path), c.file_name);
  }
  EXPECT_EQ(pu::join_path("a", "b"), "a/b");
  EXPECT_EQ(pu::join_path("a/", "b"), "a/b");
  EXPECT_EQ(pu::join_path("", "b"), "b");
  EXPECT_EQ(pu::join_path("a", "/b"), "/b");  // an absolute part replaces
}
