#include "qz_core/json.hpp"
#include "qz_core/json_text_reader.hpp"
#include "qz_core/storage.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <new>
#include <string>

using qz_core::Error;
using qz_core::Json;
using qz_core::JsonError;
using qz_core::parse_json;

TEST(ParseJson, KeepsMemberOrderAndNumberKinds) {
  const auto v = parse_json(" {\"b\":1,\"a\":[1.0,-2,\"\\u00e9\"],\"b2\":null}\n");
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(v->dump(), R"({"b":1,"a":[1.0,-2,"é"],"b2":null})");
  EXPECT_TRUE((*v)["b"].is_number_unsigned());
  EXPECT_TRUE((*v)["a"][0].is_number_float());
  EXPECT_TRUE((*v)["a"][1].is_number_integer());
}

TEST(ParseJson, ErrorsCarryBareMessageAndPosition) {
  const struct {
    std::string text;
    std::string message;
    std::size_t line, column;
  } cases[] = {
      {"[1,", "syntax error while parsing value - unexpected end of input; expected '[', '{', or a literal", 1, 4},
      {"", "syntax error while parsing value - unexpected end of input; expected '[', '{', or a literal", 1, 1},
      {"\n\n  ]", "syntax error while parsing value - unexpected ']'; expected '[', '{', or a literal", 3, 3},
      {"{\"a\" 1}", "syntax error while parsing object separator - unexpected number literal; expected ':'", 1, 6},
      // Lexer errors lose the excerpt of the input ("last read: ..."): the
      // text may be a decrypted payload.
      {"{\n  \"a\": tru\n}", "syntax error while parsing value - invalid literal", 2, 11},
      {"[1] secret", "syntax error while parsing value - invalid literal; expected end of input", 1, 5},
      {"\"secret\xff\"", "syntax error while parsing value - invalid string: ill-formed UTF-8 byte", 1, 8},
      {"[\"secret\n\"]", "syntax error while parsing value - invalid string: control character U+000A (LF) must be "
                         "escaped to \\u000A or \\n",
       1, 9},
      {"[1e400]", "number overflow", 1, 6},
  };
  for (const auto& c : cases) {
    const auto r = parse_json(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error().message, c.message) << c.text;
    EXPECT_EQ(r.error().line, c.line) << c.text;
    EXPECT_EQ(r.error().column, c.column) << c.text;
    EXPECT_EQ(r.error().message.find("secret"), std::string::npos);
    EXPECT_EQ(r.error().message.find("json.exception"), std::string::npos);
  }
  const auto wrapped = qz_core::parse_json_result("[1,");
  ASSERT_FALSE(wrapped.has_value());
  EXPECT_EQ(wrapped.error().kind(), Error::Kind::Json);
  EXPECT_EQ(wrapped.error().message(),
            "JSON error: syntax error while parsing value - unexpected end of input; expected '[', '{', or a literal "
            "at line 1 column 4");
}

TEST(ParseJson, NestingIsLimited) {
  const std::size_t max = qz_core::kJsonMaxDepth;
  auto arrays = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  EXPECT_TRUE(parse_json(arrays(max)).has_value());

  const auto deep = parse_json(std::string("\n").append(arrays(max + 1)));
  ASSERT_FALSE(deep.has_value());
  EXPECT_EQ(deep.error(), (JsonError{"recursion limit exceeded", 2, max + 1}));

  // Brackets inside strings (escaped quotes included) do not count.
  EXPECT_TRUE(parse_json("[\"" + std::string(1000, '[') + "\\\"[\"," + arrays(max - 1) + "]").has_value());

  // Objects count like arrays; the position names the first bracket too deep.
  std::string objects = "[\"[[\",";
  for (std::size_t i = 0; i < max; ++i) objects += "{\"k\":";
  objects.append("1").append(max, '}').append("]");
  const auto obj_deep = parse_json(objects);
  ASSERT_FALSE(obj_deep.has_value());
  EXPECT_EQ(obj_deep.error(), (JsonError{"recursion limit exceeded", 1, 6 + 5 * (max - 1) + 1}));

  // Far past the limit is refused without exhausting the stack.
  EXPECT_FALSE(parse_json(arrays(1'000'000)).has_value());
}

TEST(ParseJson, AcceptsBytes) {
  const qz_core::Bytes bytes = {'[', '1', ']'};
  const auto v = parse_json(qz_core::ByteView(bytes));
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ((*v)[0], 1);
}

// Out of memory halfway through a huge value: both readers throw
// std::bad_alloc to their caller and the process goes on, whichever part of
// the value had been built. Each run is a child under a cap on its address
// space; the sanitizers reserve far more address space than a cap leaves.
TEST(ParseJson, RunningOutOfMemoryThrowsBadAlloc) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "address-space cap under a sanitizer";
#else
  // 32 MiB of text, read as 16 million values of 16 bytes each.
  std::string text = "[";
  for (int i = 0; i < (16 << 20) - 1; ++i) text += "0,";
  text += "0]";
  for (const rlim_t spare_mib : {96u, 112u, 120u, 136u, 160u, 192u}) {
    SCOPED_TRACE(spare_mib);
    const pid_t child = ::fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
      long pages = 0;
      if (FILE* f = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(f, "%ld", &pages) != 1) pages = 0;
        std::fclose(f);
      }
      const rlim_t cap = static_cast<rlim_t>(pages) * static_cast<rlim_t>(::sysconf(_SC_PAGESIZE)) + (spare_mib << 20);
      const rlimit limit{cap, cap};
      if (pages == 0 || ::setrlimit(RLIMIT_AS, &limit) != 0) ::_exit(3);
      int code = 0;
      try {
        (void)parse_json(text);
        code |= 1;
      } catch (const std::bad_alloc&) {
      }
      try {
        qz_core::JsonTextReader reader;
        (void)reader.parse(text);
        code |= 2;
      } catch (const std::bad_alloc&) {
      }
      ::_exit(code);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "child ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: parse_json returned, 2: JsonTextReader returned, 3: no cap";
  }
#endif
}
