/*
 * Checks that each engine error turns into a fixed kind number and a fixed message, that ryx and
 * I/O errors carry their text into it, that quoted() escapes only characters that would not show,
 * and that panic_message recovers text from several thrown payload types. Each test is a table or
 * a short run of independent checks; a failing row reports its expected text.
 */
#include "qz_core/error.hpp"

#include <gtest/gtest.h>

#include "qz_base/panic.hpp"

using qz_core::Error;
using qz_core::IoError;
using qz_core::JsonError;

TEST(EngineError, MessageOfEachKind) {
  const struct {
    Error error;
    int kind;
    std::string text;
  } cases[] = {
      {Error::InvalidConfig{"bad\nthing"}, 0, "invalid configuration: bad\nthing"},
      {Error::Malformed{"did:key", "pubkey length"}, 1, "malformed did:key data: pubkey length"},
      {Error::NotEntitled{"ops"}, 2, "not entitled to decrypt this envelope for group \"ops\""},
      {Error::NotAPublisher{"g\"1", "no state"}, 3, "not a publisher for group \"g\\\"1\": no state"},
      {IoError::from_errno(ENOENT), 4, "I/O error: No such file or directory (os error 2)"},
      {JsonError{"EOF while parsing a list", 1, 2}, 5, "JSON error: EOF while parsing a list at line 1 column 2"},
      {JsonError{"key must be a string", 0, 0}, 5, "JSON error: key must be a string"},
      {Error::Yaml{"mapping values are not allowed"}, 6, "YAML error: mapping values are not allowed"},
      {Error::MissingEnvVar{"/etc/qz.yaml", 12, "HOME_DIR"}, 7,
       "/etc/qz.yaml:12: required environment variable ${HOME_DIR} is not set (use ${HOME_DIR:-default} to "
       "provide a fallback)"},
      {Error::MalformedEnvVar{"a\xff.yaml", 3, "${1X}"}, 8,
       "a\xEF\xBF\xBD.yaml:3: malformed env-var reference \"${1X}\" (expected ${NAME} or ${NAME:-default} where "
       "NAME matches [A-Za-z_][A-Za-z0-9_]*)"},
      {Error::Cipher{"tag mismatch"}, 9, "cipher error: tag mismatch"},
      {qz_ryx::Error::malformed("ciphertext", "short"), 10, "ryx error: malformed ciphertext wire data: short"},
      {Error::NotImplemented{"aad"}, 11, "feature not implemented: aad"},
      {Error::Internal{"x"}, 12, "internal invariant violated: x"},
      {Error::ReservedGroupName{"qz.x"}, 13,
       "group name \"qz.x\" is reserved (the `qz.*` namespace is for protocol-level conventions; only `qz.agents` "
       "is allowed). Rename your group."},
      {Error::EntryFailed{7, "a.b", {"signature", "chain"}}, 14, "entry seq=7 event=\"a.b\" failed: signature, chain"},
      {Error::EntryFailed{7, "a.b", {}}, 14, "entry seq=7 event=\"a.b\" failed: "},
      {Error::KeystoreDiverged{"g\n"}, 15,
       "keystore state for group \"g\\n\" has diverged on disk; re-read and retry the admin verb"},
  };
  // Kind and message are checked separately, so a row that is wrong in only one of them names that
  // one.
  for (const auto& c : cases) {
    EXPECT_EQ(static_cast<int>(c.error.kind()), c.kind) << c.text;
    EXPECT_EQ(c.error.message(), c.text);
  }
}

// The length check demands exactly the prefix plus 287 characters of ryx text, so any cutting or
// rewording of that message fails here even when its start still matches.
TEST(EngineError, RyxNotEntitledKeepsWholeText) {
  const Error e = qz_ryx::Error::not_entitled();
  const std::string m = e.message();
  EXPECT_EQ(m.size(), std::string("ryx error: ").size() + 287);
  // rfind with position 0 tests only whether the message starts with this text.
  EXPECT_EQ(m.rfind("ryx error: reader kit is not entitled", 0), 0u);
}

// Overwriting the message of an errno-built IoError keeps its OS number suffix, while a custom
// error has no OS number and prints its text alone.
TEST(EngineError, IoErrorKeepsOsNumberAndOwnText) {
  IoError e = IoError::from_errno(EACCES);
  e.message = "cannot open lock";
  EXPECT_EQ(e.text(), "cannot open lock (os error 13)");
  EXPECT_EQ(IoError::custom(qz_core::IoErrorKind::AlreadyExists, "cas_write: mismatch").text(), "cas_write: mismatch");
}

TEST(QuotedText, Escapes) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"", "\"\""},
      {"plain", "\"plain\""},
      {"it's", "\"it's\""},
      {"q\"b\\", "\"q\\\"b\\\\\""},
      {std::string("t\tr\rn\nz\0", 8), "\"t\\tr\\rn\\nz\\0\""},
      {"\x01\x1f\x7f", "\"\\u{1}\\u{1f}\\u{7f}\""},
      {"caf\xC3\xA9 \xE6\x97\xA5", "\"caf\xC3\xA9 \xE6\x97\xA5\""},        // printable non-ASCII unchanged
      {"e\xCC\x81", "\"e\\u{301}\""},                                       // combining acute accent
      {"\xE2\x80\xA8", "\"\\u{2028}\""},                                    // line separator
      {"\xC2\xA0", "\"\\u{a0}\""},                                          // no-break space (Zs)
      {"\xE2\x80\x8B", "\"\\u{200b}\""},                                    // zero width space (Cf)
      {"\xE2\x80\x8C", "\"\\u{200c}\""},                                    // ZWNJ: grapheme extender
      {"\xF0\x9F\x98\x80", "\"\xF0\x9F\x98\x80\""},                         // emoji unchanged
      {"\xEE\x80\x80", "\"\\u{e000}\""},                                    // private use
  };
  for (const auto& c : cases) EXPECT_EQ(qz_core::quoted(c.in), c.out) << c.out;
}

TEST(PanicMessage, Payloads) {
  using qz_core::panic_guard::panic_message;
  // panic_message is called inside the catch block, where current_exception still refers to the
  // thrown object; the fallback string only shows if nothing was thrown.
  auto catch_it = [](auto thrower) {
    try {
      thrower();
    } catch (...) {
      return panic_message(std::current_exception());
    }
    return std::string("not thrown");
  };
  EXPECT_EQ(catch_it([] { throw qz_base::Panic("chain state mutex poisoned"); }), "chain state mutex poisoned");
  EXPECT_EQ(catch_it([] { throw "constant text"; }), "constant text");
  EXPECT_EQ(catch_it([] { throw std::string("owned"); }), "owned");
  // A payload that is neither a Panic nor text gets the fixed fallback; the size check rules out
  // any trailing characters.
  const std::string other = catch_it([] { throw 42; });
  EXPECT_EQ(other, "panic with non-string payload");
  EXPECT_EQ(other.size(), 29u);
}
