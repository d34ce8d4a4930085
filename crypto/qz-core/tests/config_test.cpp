/*
 * Tests configuration loading end to end. `config::load` reads the file and substitutes
 * environment references. It follows an `extends:` chain, detecting cycles and capping the depth,
 * and merges each parent into its child, rebasing the parent's relative paths onto the parent's
 * folder. The merged mapping is then read through the schema into `Config`. Vault defaults are
 * taken from the vault block's text, and group and public-field names are checked.
 * `field_to_groups` turns the loaded groups and routes into a per-field table. A seeded fuzz loop
 * checks that arbitrary input either loads or fails with a message, and that the YAML writer
 * round-trips what the parser accepts.
 */
#include "qz_core/config.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <random>

#include "fs_test_util.hpp"
#include "qz_core/fs_storage.hpp"

using qz_core::Config;
using qz_core::Error;
using qz_core::Json;
namespace config = qz_core::config;
namespace yaml = qz_core::yaml;
using qz_test::put;
using qz_test::TempDir;

namespace qz_core::yaml {
// Readable values in assertion messages.
static void PrintTo(const Value& v, std::ostream* os) { *os << flow_text(v); }
}  // namespace qz_core::yaml

namespace {

// Holds only the four keys the schema requires: ceremony with id and cipher, keystore path, device
// identity, and groups. Every other value comes from defaults.
constexpr const char* kMinimal =
    "ceremony: {id: c1, cipher: ryx}\n"
    "keystore: {path: ks}\n"
    "device: {device_identity: did:key:z6Mk}\n"
    "groups: {}\n";

// Writes `text` as qz.yaml in `dir` and loads it.
qz_core::Result<Config> load_text(const TempDir& dir, std::string_view text, const char* name = "qz.yaml") {
  // Each call overwrites the file, so a TempDir can be reused across loads, as the fuzz test does.
  put(dir / name, text);
  return config::load(dir / name);
}

std::string error_text(const qz_core::Result<Config>& r) { return r ? std::string("<loaded>") : r.error().message(); }

// Uses EXPECT rather than ASSERT so it can still return; on a parse failure the caller gets a null
// Value.
yaml::Value parse_ok(std::string_view text) {
  auto v = yaml::parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : yaml::Value();
}

// Dereferences `as_mapping()` unchecked, so the text must parse to a mapping.
yaml::Mapping mapping_of(std::string_view text) { return *parse_ok(text).as_mapping(); }

std::vector<std::string> keys_of(const yaml::Mapping& m) {
  std::vector<std::string> out;
  // Non-string keys are rendered in flow form so that key order can be compared as strings, for
  // example an integer key 1 as "1".
  for (const auto& [k, v] : m.entries()) out.push_back(k.is_string() ? *k.as_string() : yaml::flow_text(k));
  return out;
}

// Sets environment variables for one test and restores them afterwards.
class EnvGuard {
 public:
  // Runs over every saved entry; a variable that was unset before is removed rather than set to an
  // empty value.
  ~EnvGuard() {
    for (const auto& [name, old] : saved_) {
      if (old) {
        ::setenv(name.c_str(), old->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }
  void set(const std::string& name, const char* value) {
    // The previous value is copied before `setenv` or `unsetenv` can invalidate the pointer
    // `getenv` returned.
    const char* old = std::getenv(name.c_str());
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    if (value) {
      ::setenv(name.c_str(), value, 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace

// ---------------------------------------------------------------- schema

TEST(ConfigSchema, DefaultsOfAMinimalDocument) {
  TempDir dir;
  // Loads through a real file, so these are the defaults after substitution, the schema and the
  // vault block rules have all run.
  auto c = load_text(dir, kMinimal);
  ASSERT_TRUE(c) << error_text(c);
  EXPECT_EQ(c->ceremony.id, "c1");
  EXPECT_EQ(c->ceremony.cipher, "ryx");
  EXPECT_EQ(c->ceremony.mode, "local");
  EXPECT_EQ(c->ceremony.admin_log_location, "./.qz/admin/admin.ndjson");
  EXPECT_TRUE(c->ceremony.sign);
  EXPECT_TRUE(c->ceremony.chain);
  EXPECT_FALSE(c->ceremony.sync_logs);
  EXPECT_EQ(c->ceremony.log_level, "");
  EXPECT_FALSE(c->ceremony.linked_vault);
  EXPECT_EQ(c->logs.path, "./.qz/logs/qz.ndjson");
  EXPECT_EQ(c->keystore.path, "ks");
  EXPECT_EQ(c->device.device_identity, "did:key:z6Mk");
  EXPECT_EQ(c->default_policy, "private");
  EXPECT_TRUE(c->public_fields.empty());
  EXPECT_TRUE(c->groups.empty());
  EXPECT_TRUE(c->fields.empty());
  EXPECT_TRUE(c->handlers.empty());
  EXPECT_FALSE(c->llm_classifier.enabled);
  EXPECT_EQ(c->llm_classifier.provider, "");
  // With no `vault` key the block is undeclared and stays disabled, yet the sync interval still
  // defaults to 600.
  EXPECT_EQ(c->vault.sync_interval_seconds, 600u);
  EXPECT_FALSE(c->vault.enabled);
  EXPECT_FALSE(c->vault.autosync);
  EXPECT_FALSE(c->vault_declared);
}

TEST(ConfigSchema, KeysTypesAliasesAndErrors) {
  const std::string ks = "keystore: {path: ks}\ndevice: {device_identity: d}\n";
  // `base` deliberately lacks `groups`, so each case appends its own groups text.
  const std::string base = "ceremony: {id: c1, cipher: ryx}\n" + ks;
  const struct {
    std::string text;
    const char* error;  // Error::Yaml message, or null for success
    std::function<void(const Config&)> check;
  } cases[] = {
      // Required keys: missing ones are named in declaration order, after the whole mapping was read.
      {"colour: red\n", "missing field `ceremony`", nullptr},
      {"ceremony: {id: c, cipher: r}\n", "missing field `keystore`", nullptr},
      {"groups: {}\nceremony: {id: c, cipher: r}\nkeystore: {path: k}\n", "missing field `device`", nullptr},
      {base, "missing field `groups`", nullptr},
      {"ceremony:\n" + ks + "groups: {}\n", "missing field `id`", nullptr},
      {"ceremony: {id: c}\n" + ks + "groups: {}\n", "missing field `cipher`", nullptr},
      // The first error in document order wins over a later missing key.
      {"ceremony: {id: 1}\n", "invalid type: integer `1`, expected a string", nullptr},
      {base + "groups: {g: {policy: 1}}\nvault: 5\n", "invalid type: integer `1`, expected a string", nullptr},
      {base + "groups:\n", nullptr, [](const Config& c) { EXPECT_TRUE(c.groups.empty()); }},
      {base + "groups: []\n", "invalid type: sequence, expected a map", nullptr},
      {base + "groups: {1: {cipher: r}}\n", "invalid type: integer `1`, expected a string", nullptr},
      {base + "groups: {g: }\n", "missing field `cipher`", nullptr},
      {base + "groups: {g: [1]}\n", "invalid type: sequence, expected struct GroupSpec", nullptr},
      // Strings: an unquoted number is not a string, a quoted one is.
      {"ceremony: {id: 42, cipher: r}\n" + ks + "groups: {}\n", "invalid type: integer `42`, expected a string",
       nullptr},
      {"ceremony: {id: \"42\", cipher: !!str 7}\n" + ks + "groups: {}\n", nullptr,
       [](const Config& c) {
         // A quoted number and a `!!str`-tagged number are both accepted as strings.
         EXPECT_EQ(c.ceremony.id, "42");
         EXPECT_EQ(c.ceremony.cipher, "7");
       }},
      {"ceremony: {id: c, cipher: r, log_level: }\n" + ks + "groups: {}\n", "invalid type: null, expected a string",
       nullptr},
      // Booleans are only true and false.
      {"ceremony: {id: c, cipher: r, sign: yes}\n" + ks + "groups: {}\n",
       "invalid type: string \"yes\", expected a boolean", nullptr},
      {"ceremony: {id: c, cipher: r, sign: false, chain: False, sync_logs: TRUE}\n" + ks + "groups: {}\n", nullptr,
       [](const Config& c) {
         // Capitalised `False` and `TRUE` are read as booleans, unlike `yes` in the case before.
         EXPECT_FALSE(c.ceremony.sign);
         EXPECT_FALSE(c.ceremony.chain);
         EXPECT_TRUE(c.ceremony.sync_logs);
       }},
      // Alias of admin_log_location, and both spellings at once.
      {"ceremony: {id: c, cipher: r, protocol_events_location: main_log}\n" + ks + "groups: {}\n", nullptr,
       [](const Config& c) { EXPECT_EQ(c.ceremony.admin_log_location, "main_log"); }},
      {"ceremony: {id: c, cipher: r, admin_log_location: a, protocol_events_location: b}\n" + ks + "groups: {}\n",
       "duplicate field `admin_log_location`", nullptr},
      // Optional strings: null is absent, the empty string stays.
      {"ceremony: {id: c, cipher: r, linked_vault: null, linked_project_id: \"\"}\n" + ks + "groups: {}\n", nullptr,
       [](const Config& c) {
         // A null optional string is absent, while an empty quoted string is present but empty.
         EXPECT_FALSE(c.ceremony.linked_vault);
         EXPECT_EQ(c.ceremony.linked_project_id, std::optional<std::string>(""));
       }},
      // Unsigned keys.
      {base + "groups: {g: {cipher: r, pool_size: -1}}\n", "invalid value: integer `-1`, expected u32", nullptr},
      {base + "groups: {g: {cipher: r, pool_size: 4294967296}}\n", "invalid value: integer `4294967296`, expected u32",
       nullptr},
      {base + "groups: {g: {cipher: r, pool_size: 2.0}}\n", "invalid type: floating point `2.0`, expected u32",
       nullptr},
      {base + "groups: {g: {cipher: r, pool_size: null, index_epoch: 18446744073709551615}}\n", nullptr,
       [](const Config& c) {
         // `pool_size: null` leaves the optional unset, and `index_epoch` takes the full u64 range
         // up to 18446744073709551615.
         EXPECT_FALSE(c.groups.at("g").pool_size);
         EXPECT_EQ(c.groups.at("g").index_epoch, 18446744073709551615u);
       }},
      {base + "groups: {g: {cipher: r, pool_size: 4294967295}}\n", nullptr,
       [](const Config& c) { EXPECT_EQ(c.groups.at("g").pool_size, 4294967295u); }},
      {base + "groups: {g: {cipher: r, index_epoch: -3}}\n", "invalid value: integer `-3`, expected u64", nullptr},
      {base + "groups: {}\nvault: {sync_interval_seconds: \"600\"}\n",
       "invalid type: string \"600\", expected u64", nullptr},
      // Recipients: did is an alias of recipient_identity.
      {base + "groups: {g: {cipher: r, recipients: [{did: d1, key: k}, {recipient_identity: d2}]}}\n", nullptr,
       [](const Config& c) {
         // The first entry uses the `did` alias and the second the full key; both land in
         // `recipient_identity`.
         const auto& r = c.groups.at("g").recipients;
         ASSERT_EQ(r.size(), 2u);
         EXPECT_EQ(r[0].recipient_identity, "d1");
         EXPECT_EQ(r[0].key, std::optional<std::string>("k"));
         EXPECT_FALSE(r[0].pub_b64);
         EXPECT_EQ(r[1].recipient_identity, "d2");
       }},
      {base + "groups: {g: {cipher: r, recipients: [{did: a, recipient_identity: b}]}}\n",
       "duplicate field `recipient_identity`", nullptr},
      {base + "groups: {g: {cipher: r, recipients: [{key: k}]}}\n", "missing field `recipient_identity`", nullptr},
      {base + "groups: {g: {cipher: r, recipients: {a: 1}}}\n", "invalid type: map, expected a sequence", nullptr},
      // Lists.
      {base + "groups: {}\npublic_fields: x\n", "invalid type: string \"x\", expected a sequence", nullptr},
      {base + "groups: {}\npublic_fields: [a, 1]\n", "invalid type: integer `1`, expected a string", nullptr},
      {base + "groups: {}\npublic_fields: null\nhandlers: null\n", nullptr,
       [](const Config& c) { EXPECT_TRUE(c.public_fields.empty() && c.handlers.empty()); }},
      // Logs: an absent block takes the default, a null block lacks its path.
      {base + "groups: {}\nlogs:\n", "missing field `path`", nullptr},
      {base + "groups: {}\nlogs: {path: /var/q.log}\n", nullptr,
       [](const Config& c) { EXPECT_EQ(c.logs.path, "/var/q.log"); }},
      // Keys that are not strings; unknown keys at every level.
      {base + "groups: {}\n7: x\n", "invalid type: integer `7`, expected field identifier", nullptr},
      {base + "groups: {}\nceremony2: 1\n", nullptr, nullptr},
      {"ceremony: {id: c, cipher: r, colour: red}\n" + ks +
           "colour: red\ngroups: {g: {cipher: r, colour: [1]}}\nfields: {f: {group: g, colour: 1}}\n",
       nullptr, [](const Config& c) { EXPECT_EQ(c.fields.at("f").group, "g"); }},
      {base + "groups: {}\nfields: {f: 1}\n", "invalid type: integer `1`, expected struct FieldRoute", nullptr},
      {base + "groups: {}\nfields: {f: {}}\n", "missing field `group`", nullptr},
      {base + "groups: {}\nllm_classifier: {enabled: true, model: m}\n", nullptr,
       [](const Config& c) {
         // Keys not written in the block keep their defaults, here an empty provider.
         EXPECT_TRUE(c.llm_classifier.enabled);
         EXPECT_EQ(c.llm_classifier.model, "m");
         EXPECT_EQ(c.llm_classifier.provider, "");
       }},
      // Vault keys read through empty_string_as_none.
      {base + "groups: {}\nvault: {url: \"   \", enabled: false, linked_project_id: \" p \"}\n", nullptr,
       [](const Config& c) {
         // A URL of only spaces becomes absent, and `" p "` is trimmed to `"p"`, so blanks are
         // trimmed before the emptiness test.
         EXPECT_FALSE(c.vault.url);
         EXPECT_EQ(c.vault.linked_project_id, std::optional<std::string>("p"));
       }},
      {base + "groups: {}\nvault: {url: \" a \"}\n", nullptr,
       [](const Config& c) { EXPECT_EQ(c.vault.url, std::optional<std::string>("a")); }},
      // aad becomes JSON in document order.
      {base + "groups: {g: {cipher: r, aad: {z: 1, a: [true, null, -1.5, \"2\"], m: {k: v}}}}\n", nullptr,
       [](const Config& c) {
         // The aad map becomes JSON in source order (z, a, m), not sorted, with the float, null
         // and quoted string kept as they were.
         EXPECT_EQ(c.groups.at("g").aad.dump(), R"({"z":1,"a":[true,null,-1.5,"2"],"m":{"k":"v"}})");
       }},
      {base + "groups: {g: {cipher: r, aad: {x: {1: a}}}}\n", "invalid type: integer `1`, expected a string",
       nullptr},
      {base + "groups: {g: {cipher: r, aad: {x: .nan}}}\n",
       "invalid value: floating point `.nan`, expected a finite number", nullptr},
      {base + "groups: {g: {cipher: r, aad: [1]}}\n", "invalid type: sequence, expected a map", nullptr},
  };
  for (const auto& c : cases) {
    TempDir dir;
    // Each case gets a fresh directory, so no file from an earlier case is seen.
    auto r = load_text(dir, c.text);
    if (c.error) {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error().kind(), Error::Kind::Yaml) << c.text;
      EXPECT_EQ(r.error().message(), std::string("YAML error: ") + c.error) << c.text;
    } else {
      ASSERT_TRUE(r) << c.text << "\n" << error_text(r);
      if (c.check) c.check(*r);
    }
  }
  // Building from a value directly: null lacks ceremony, a scalar is refused.
  EXPECT_EQ(config::from_value(yaml::Value()).error().message(), "YAML error: missing field `ceremony`");
  EXPECT_EQ(config::from_value(yaml::Value("x")).error().message(),
            "YAML error: invalid type: string \"x\", expected struct Config");
}

// ---------------------------------------------------------------- loading

TEST(ConfigLoad, EnvironmentSubstitution) {
  EnvGuard env;
  env.set("QZT_SET", "val");
  env.set("QZT_EMPTY", "");
  // The value holds a reference text; the expectations show it is inserted literally and not
  // expanded again.
  env.set("QZT_META", "${QZT_SET}");
  // A value that is not valid UTF-8 counts as unset: a default replaces it, and without one it is
  // reported as missing.
  env.set("QZT_BAD_UTF8", "\xff");
  env.set("QZT_UNSET", nullptr);
  // Has no closing brace and a 44-byte name; the expected error token is its first 32 bytes, so
  // long malformed tokens are cut to 32 bytes.
  const std::string long_ref = "${QZT_" + std::string(40, 'A');
  const struct {
    std::string in;
    std::string out;    // expected text when no error
    int kind = -1;      // 7 missing, 8 malformed
    std::uint64_t line = 0;
    std::string token = {};  // name or token
  } cases[] = {
      {"a$b", "a$b"},
      {"end$", "end$"},
      {"$x", "$x"},
      {"$$", "$"},
      {"$${HOME}", "${HOME}"},
      {"$$$", "$$"},
      {"x${QZT_SET}y${QZT_SET}", "xvalyval"},
      {"${QZT_UNSET:-}", ""},
      {"${QZT_EMPTY:-}", ""},
      {"${QZT_EMPTY:-fallback}", ""},
      {"${QZT_UNSET:-x:-y}", "x:-y"},
      // Defaults and substituted values are not scanned again.
      {"${QZT_UNSET:-${QZT_SET}}", "${QZT_SET}"},
      {"${QZT_META}", "${QZT_SET}"},
      {"${QZT_BAD_UTF8:-d}", "d"},
      {"# ${QZT_SET}", "# val"},
      {"${QZT_UNSET}", "", 7, 1, "QZT_UNSET"},
      {"a\nb\n  ${QZT_UNSET}", "", 7, 3, "QZT_UNSET"},
      {"${QZT_BAD_UTF8}", "", 7, 1, "QZT_BAD_UTF8"},
      {"x\n" + long_ref, "", 8, 2, long_ref.substr(0, 32)},
      {"${\xC3\xA9\xC3\xA9", "", 8, 1, "${\xC3\xA9\xC3\xA9"},
      {"${" + std::string(40, '\xC3') + "", "", 8, 1, ""},  // token checked below by length only
      {"${1A}", "", 8, 1, "${1A}"},
      {"${}", "", 8, 1, "${}"},
      {"${A-B}", "", 8, 1, "${A-B}"},
      {"${A B}", "", 8, 1, "${A B}"},
      {"${:-x}", "", 8, 1, "${:-x}"},
      {"${A\n}", "", 8, 1, "${A\n}"},
  };
  for (const auto& c : cases) {
    // Traces from the table: `$$` gives `$`, so `$${HOME}` gives the literal `${HOME}` and `$$$`
    // gives `$$`. A lone `$` not followed by `{` stays as it is. `:-` supplies its default only
    // for an unset variable, so a set but empty variable gives "" even with a fallback. The
    // default is everything after the first `:-`, as in `x:-y`.
    auto r = config::substitute_env_vars(c.in, "cfg.yaml");
    if (c.kind < 0) {
      ASSERT_TRUE(r) << c.in << " -> " << r.error().message();
      EXPECT_EQ(*r, c.out) << c.in;
      continue;
    }
    ASSERT_FALSE(r) << c.in;
    // The expected kind is written as a number in the table, so the cast compares the enum by
    // value.
    ASSERT_EQ(static_cast<int>(r.error().kind()), c.kind) << c.in;
    if (auto* m = r.error().get<Error::MissingEnvVar>()) {
      EXPECT_EQ(m->path, "cfg.yaml");
      EXPECT_EQ(m->line, c.line) << c.in;
      EXPECT_EQ(m->name, c.token) << c.in;
    }
    if (auto* m = r.error().get<Error::MalformedEnvVar>()) {
      EXPECT_EQ(m->line, c.line) << c.in;
      if (!c.token.empty()) {
        EXPECT_EQ(m->token, c.token) << c.in;
      } else {
        EXPECT_EQ(m->token.size(), 32u);  // 32 bytes that are each one (invalid) character
      }
    }
  }

  // Through the loader: an unset reference inside a comment still fails.
  TempDir dir;
  auto r = load_text(dir, std::string(kMinimal) + "# see ${QZT_UNSET}\n");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), dir / "qz.yaml" +
                                     ":5: required environment variable ${QZT_UNSET} is not set (use "
                                     "${QZT_UNSET:-default} to provide a fallback)");
  // References inside quoted scalars are replaced before YAML parsing, and the default `ryx` fills
  // the unset variable.
  auto ok = load_text(dir, "ceremony: {id: \"${QZT_SET}\", cipher: \"${QZT_UNSET:-ryx}\"}\n"
                           "keystore: {path: ks}\ndevice: {device_identity: d}\ngroups: {}\n");
  ASSERT_TRUE(ok) << error_text(ok);
  EXPECT_EQ(ok->ceremony.id, "val");
  EXPECT_EQ(ok->ceremony.cipher, "ryx");
}

TEST(ConfigLoad, TopLevelAndExtendsErrors) {
  EnvGuard env;
  env.set("QZT_UNSET", nullptr);
  const struct {
    std::vector<std::pair<std::string, std::string>> files;  // written before loading "top.yaml"
    Error::Kind kind;
    std::string message;  // "{D}" stands for the directory
  } cases[] = {
      {{{"top.yaml", "- a\n- b\n"}}, Error::Kind::InvalidConfig,
       "invalid configuration: {D}/top.yaml: expected top-level mapping"},
      {{{"top.yaml", ""}}, Error::Kind::InvalidConfig,
       "invalid configuration: {D}/top.yaml: expected top-level mapping"},
      {{{"top.yaml", "just text\n"}}, Error::Kind::InvalidConfig,
       "invalid configuration: {D}/top.yaml: expected top-level mapping"},
      {{{"top.yaml", "a: [1\n"}}, Error::Kind::Yaml, "YAML error: "},
      {{{"top.yaml", "a: 1\na: 2\n"}}, Error::Kind::Yaml, "YAML error: duplicate entry with key \"a\""},
      {{{"top.yaml", "a: \xff\n"}}, Error::Kind::Io, "I/O error: stream did not contain valid UTF-8"},
      {{}, Error::Kind::Io, "I/O error: No such file or directory (os error 2)"},
      {{{"top.yaml", "extends: 42\n"}}, Error::Kind::InvalidConfig,
       "invalid configuration: {D}/top.yaml: extends must be a string path (got 42)"},
      {{{"top.yaml", "extends: [a, b]\n"}}, Error::Kind::InvalidConfig,
       "invalid configuration: {D}/top.yaml: extends must be a string path (got [a, b])"},
      {{{"top.yaml", "extends: nope.yaml\n"}}, Error::Kind::InvalidConfig,
       "invalid configuration: {D}/top.yaml: extends target {D}/nope.yaml does not exist"},
      {{{"top.yaml", "extends: top.yaml\n"}}, Error::Kind::InvalidConfig,
       "invalid configuration: {D}/top.yaml: extends cycle detected (parent {D}/top.yaml already in chain). "
       "extends: chains cannot loop back on themselves."},
      {{{"top.yaml", "extends: b.yaml\n"}, {"b.yaml", "extends: ./top.yaml\n"}}, Error::Kind::InvalidConfig,
       "invalid configuration: {D}/b.yaml: extends cycle detected (parent {D}/./top.yaml already in chain). "
       "extends: chains cannot loop back on themselves."},
      // a//b and a/./b are the same path; ".." is not resolved.
      {{{"top.yaml", "extends: sub//b.yaml\n"}, {"sub/b.yaml", "extends: ./b.yaml\n"}}, Error::Kind::InvalidConfig,
       "invalid configuration: {D}/sub/./b.yaml: extends cycle detected (parent {D}/sub/./b.yaml already in "
       "chain). extends: chains cannot loop back on themselves."},
      {{{"top.yaml", "extends: sub/b.yaml\n"}, {"sub/b.yaml", "extends: ../sub/b.yaml\n"}},
       Error::Kind::InvalidConfig, "invalid configuration: {D}/sub/../sub/../sub/../sub/../sub/../sub/../sub/../sub/"
       "b.yaml: extends chain exceeds maximum depth 8 (likely a cycle)"},
      {{{"top.yaml", "extends: b.yaml\n"}, {"b.yaml", "a: \xfe\n"}}, Error::Kind::InvalidConfig,
       "invalid configuration: {D}/top.yaml: extends target {D}/b.yaml is not valid UTF-8: "},
      {{{"top.yaml", "extends: b.yaml\n"}, {"b.yaml", "a: [1\n"}}, Error::Kind::Yaml, "YAML error: {D}/b.yaml: "},
      {{{"top.yaml", "extends: b.yaml\n"}, {"b.yaml", "[1]\n"}}, Error::Kind::InvalidConfig,
       "invalid configuration: {D}/b.yaml: expected top-level mapping"},
      {{{"top.yaml", "extends: b.yaml\n"}, {"b.yaml", "x: 1\n\ny: ${QZT_UNSET}\n"}}, Error::Kind::MissingEnvVar,
       "{D}/b.yaml:3: required environment variable ${QZT_UNSET} is not set"},
      {{{"top.yaml", "extends: sub\n"}, {"sub/x", ""}}, Error::Kind::Io, "I/O error: Is a directory (os error 21)"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    // `sub` exists in every case; the last case names it as an extends target to provoke the
    // directory error.
    std::filesystem::create_directories(dir / "sub");
    for (const auto& [name, text] : c.files) put(dir / name, text);
    auto r = config::load(dir / "top.yaml");
    std::string expected = c.message;
    // Replaces every `{D}` with the temp directory. The messages are then compared as prefixes,
    // because the YAML and UTF-8 cases end in parser detail that is not pinned.
    for (std::size_t p; (p = expected.find("{D}")) != std::string::npos;) expected.replace(p, 3, dir.path());
    ASSERT_FALSE(r) << expected;
    EXPECT_EQ(r.error().kind(), c.kind) << expected << "\n" << r.error().message();
    EXPECT_EQ(r.error().message().substr(0, expected.size()), expected);
  }
}

TEST(ConfigLoad, ExtendsChainOfNineLoadsAndTenFails) {
  // Nine documents are eight extends hops and load. Ten documents need a ninth hop, which is
  // refused.
  for (int documents : {9, 10}) {
    TempDir dir;
    // d0 (top) extends d1, ..., the last has no extends.
    for (int i = 0; i < documents; ++i) {
      const std::string n = std::to_string(i);
      // Only the last document in the chain carries the required keys; the others hold only an
      // extends line and a marker.
      std::string text = kMinimal;
      if (i + 1 < documents) {
        text = "extends: d";
        text += std::to_string(i + 1);
        text += ".yaml\n";
      }
      // The `markerN` keys are unknown to the schema and ignored, so they only make each document
      // distinct.
      text.append("marker").append(n).append(": ").append(n).append("\n");
      std::string name = "d";
      name.append(n).append(".yaml");
      put(dir / name, text);
    }
    auto r = config::load(dir / "d0.yaml");
    if (documents == 9) {
      ASSERT_TRUE(r) << error_text(r);
      EXPECT_EQ(r->ceremony.id, "c1");
      // The keystore path comes from the deepest document, d8, and is joined onto its folder once.
      EXPECT_EQ(r->keystore.path, dir / "ks");  // rebased on its own directory
    } else {
      ASSERT_FALSE(r);
      // The error names d8.yaml, the document whose extends would exceed the depth of 8.
      EXPECT_EQ(r.error().message(), "invalid configuration: " + (dir / "d8.yaml") +
                                         ": extends chain exceeds maximum depth 8 (likely a cycle)");
    }
  }
}

TEST(ConfigLoad, MergeRulesAcrossAChain) {
  TempDir dir;
  std::filesystem::create_directories(dir / "base");
  // The parent's keystore path `./keys/../ks` is normalised while being rebased, giving `base/ks`.
  put(dir / "base/parent.yaml",
      "ceremony: {id: parent, cipher: ryx, mode: team, admin_log_location: main_log}\n"
      "keystore: {path: ./keys/../ks}\n"
      "device: {device_identity: did:parent}\n"
      "logs: {path: logs/p.log}\n"
      "groups: {pg: {cipher: ryx}}\n"
      "public_fields: [p]\n"
      "handlers: [{kind: file, path: h.log}, 5]\n"
      "vault: {url: https://parent, enabled: false}\n");
  put(dir / "child.yaml",
      "extends: base/parent.yaml\n"
      "ceremony: {sign: false, id: child}\n"
      "keystore: {path: mine}\n"
      "device: {device_identity: did:child}\n"
      "groups: {cg: {cipher: ryx}}\n"
      "public_fields: [c]\n"
      "logs: {path: ./child.log}\n"
      "vault: {url: https://child}\n");
  auto r = config::load(dir / "child.yaml");
  ASSERT_TRUE(r) << error_text(r);
  // The parent wins for device, groups, keystore, public_fields.
  EXPECT_EQ(r->device.device_identity, "did:parent");
  EXPECT_EQ(r->keystore.path, dir / "base/ks");
  EXPECT_TRUE(r->groups.contains("pg"));
  EXPECT_FALSE(r->groups.contains("cg"));
  EXPECT_EQ(r->public_fields, std::vector<std::string>{"p"});
  // The child wins for logs and vault; its own paths are not rebased.
  EXPECT_EQ(r->logs.path, "./child.log");
  EXPECT_EQ(r->vault.url, std::optional<std::string>("https://child"));
  // The child's vault block replaces the parent's, including the parent's `enabled: false`. Since
  // the child block writes a url but no `enabled`, enabled defaults to true, as in
  // VaultBlockDefaults.
  EXPECT_TRUE(r->vault.enabled);
  // Ceremony merged one level deep.
  EXPECT_EQ(r->ceremony.id, "child");
  EXPECT_EQ(r->ceremony.mode, "team");
  EXPECT_EQ(r->ceremony.admin_log_location, "main_log");
  EXPECT_FALSE(r->ceremony.sign);
  // The parent's handlers, with their path rebased.
  ASSERT_EQ(r->handlers.size(), 2u);
  EXPECT_EQ(*r->handlers[0].get("path")->as_string(), dir / "base/h.log");
  // A handler entry that is not a mapping is kept as it is; only mapping entries have their path
  // rebased.
  EXPECT_EQ(r->handlers[1], yaml::Value::unsigned_integer(5));

  // A child with handlers: null ends with none.
  put(dir / "child2.yaml", "extends: base/parent.yaml\nhandlers:\n");
  auto r2 = config::load(dir / "child2.yaml");
  ASSERT_TRUE(r2) << error_text(r2);
  EXPECT_TRUE(r2->handlers.empty());
}

TEST(ConfigLoad, AGrandparentsPathsAreRebasedOnce) {
  // a/qz.yaml extends conf/mid.yaml, which extends the base: the base's
  // paths join the base's folder once, so that loaded through a relative
  // path from any working folder they name, taken against that folder, the
  // files an absolute load names.
  const struct {
    const char* base;  // as mid.yaml names it
    const char* admin;
    const char* keystore;  // the expected paths below the test folder
    const char* logs;
    const char* admin_at;
    const char* handler;
  } cases[] = {
      {"base.yaml", "./admin/admin.ndjson", "a/conf/keys", "a/conf/logs/qz.ndjson", "a/conf/admin/admin.ndjson",
       "a/conf/h/out.log"},
      {"../shared/base.yaml", "main_log", "a/shared/keys", "a/shared/logs/qz.ndjson", nullptr, "a/shared/h/out.log"},
  };
  // The working folder is process-wide. It is restored right after each load, before any ASSERT
  // can return, so a failure does not leave later tests in another folder.
  const auto old_cwd = std::filesystem::current_path();
  for (const auto& c : cases) {
    TempDir dir;
    std::filesystem::create_directories(dir / "a/shared");
    std::filesystem::create_directories(dir / "a/conf");
    put(dir / "a/qz.yaml", "extends: conf/mid.yaml\nceremony: {id: c1, cipher: ryx}\ngroups: {}\n");
    // mid.yaml sits in `a/conf`, so the base path it names is resolved from there:
    // `a/conf/base.yaml` or `a/shared/base.yaml`.
    put(dir / "a/conf/mid.yaml", std::string("extends: ") + c.base + "\ndevice: {device_identity: did:key:z6Mk}\n");
    put(dir / (std::string("a/conf/") + c.base), std::string("keystore: {path: ./keys}\nlogs: {path: logs/qz.ndjson}\n") +
                                     "ceremony: {admin_log_location: " + c.admin + "}\n" +
                                     "handlers: [{kind: file, path: ./h/out.log}]\n");
    auto whole = config::load(dir / "a/qz.yaml");
    ASSERT_TRUE(whole) << error_text(whole);
    EXPECT_EQ(whole->keystore.path, dir / c.keystore) << c.base;
    EXPECT_EQ(whole->logs.path, dir / c.logs) << c.base;
    // `main_log` is a name rather than a path and is never rebased; the `./admin/...` form is.
    EXPECT_EQ(whole->ceremony.admin_log_location, c.admin_at ? dir / c.admin_at : "main_log") << c.base;
    ASSERT_EQ(whole->handlers.size(), 1u);
    EXPECT_EQ(*whole->handlers[0].get("path")->as_string(), dir / c.handler) << c.base;

    for (const auto& [cwd, path] : {std::pair<std::string, const char*>{dir.path(), "a/qz.yaml"},
                                    {dir / "a", "qz.yaml"},
                                    {dir / "a/conf", "../qz.yaml"}}) {
      std::filesystem::current_path(cwd);
      auto r = config::load(path);
      std::filesystem::current_path(old_cwd);
      ASSERT_TRUE(r) << error_text(r);
      // A relative result from a relative load must, taken against the folder it was loaded from,
      // name the same file the absolute load names.
      const auto at = [&](const std::string& p) { return config::absolutize_path_str(p, cwd); };
      EXPECT_EQ(at(r->keystore.path), whole->keystore.path) << c.base << " from " << cwd;
      EXPECT_EQ(at(r->logs.path), whole->logs.path) << c.base << " from " << cwd;
      EXPECT_EQ(c.admin_at ? at(r->ceremony.admin_log_location) : r->ceremony.admin_log_location,
                whole->ceremony.admin_log_location)
          << c.base << " from " << cwd;
      ASSERT_EQ(r->handlers.size(), 1u);
      EXPECT_EQ(at(*r->handlers[0].get("path")->as_string()), *whole->handlers[0].get("path")->as_string())
          << c.base << " from " << cwd;
    }
  }
}

TEST(ConfigLoad, MergeOrderAndRebasing) {
  // Replace in place, append new keys, the ceremony moves to the end with
  // the parent's last entry taking its old place.
  const yaml::Mapping parent =
      mapping_of("a: 1\nceremony: {id: p, cipher: x}\nb: 2\nlogs: {path: p}\nhandlers: [1]\nz: 0\n");
  const yaml::Mapping child = mapping_of(
      "extends: x\nlogs: {path: c}\nceremony: {sign: false, id: c}\nnew: 9\ngroups: {}\nb: 3\nhandlers: 7\n1: x\n");
  // Trace: child keys `b`, `logs` and `handlers` replace the parent's in place. `ceremony` leaves
  // its slot, where the parent's last key `z` moves in, and is appended at the end. The child's
  // new keys `new` and `groups` follow it. `extends` and the integer key 1 are dropped, and the
  // non-sequence `handlers: 7` becomes an empty list.
  const yaml::Mapping merged = config::merge_parent_into_child(parent, child);
  EXPECT_EQ(keys_of(merged),
            (std::vector<std::string>{"a", "z", "b", "logs", "handlers", "ceremony", "new", "groups"}));
  // The ceremony merge is field by field: the parent's `cipher` stays, the child's `id` replaces
  // the parent's, and the child's `sign` is appended.
  EXPECT_EQ(yaml::flow_text(yaml::Value(merged)),
            "{a: 1, z: 0, b: 3, logs: {path: c}, handlers: [], ceremony: {id: c, cipher: x, sign: false}, new: 9, "
            "groups: {}}");
  // A child ceremony that is not a mapping keeps the parent's content; a
  // parent without ceremony gets the child's.
  EXPECT_EQ(yaml::flow_text(yaml::Value(config::merge_parent_into_child(mapping_of("ceremony: {id: p}\nq: 1\n"),
                                                                        mapping_of("ceremony: 5\n")))),
            "{q: 1, ceremony: {id: p}}");
  EXPECT_EQ(yaml::flow_text(yaml::Value(config::merge_parent_into_child(mapping_of("q: 1\n"),
                                                                        mapping_of("ceremony: {id: c}\n")))),
            "{q: 1, ceremony: {id: c}}");

  const struct {
    const char* path;
    const char* base;
    const char* out;
  } rebase[] = {
      {"./keys/../ks", "/etc/cfg", "/etc/cfg/ks"},
      {"../../../x", "/a", "/../../x"},
      {"./ks", ".", "ks"},
      {"ks", "/cfg/base", "/cfg/base/ks"},
      {"/abs/./p/../q", "/base", "/abs/q"},
      {"C:\\x\\y", "/base", "C:\\x\\y"},
      {"C:/x/../y", "/base", "C:/y"},
      {"a//b/./c/", "rel", "rel/a/b/c"},
      {"../x", "..", "../../x"},
      {"x/..", ".", ""},
      {"", "/b", "/b"},
  };
  for (const auto& c : rebase) EXPECT_EQ(config::absolutize_path_str(c.path, c.base), c.out) << c.path;

  yaml::Mapping doc = mapping_of(
      "keystore: {path: ks}\nlogs: {path: 5}\n"
      "ceremony: {admin_log_location: main_log, protocol_events_location: ./p}\n"
      "handlers: [{path: h}, x, {path: /abs}]\nother: {path: o}\n");
  // Only specific slots are rebased: the keystore path, a string logs path, and
  // `admin_log_location` unless it is `main_log`. So are the paths of mapping handlers that are
  // not already absolute. `protocol_events_location`, non-string values, non-mapping handlers and
  // other blocks are left alone.
  config::absolutize_parent_doc(doc, "/cfg/base");
  EXPECT_EQ(yaml::flow_text(yaml::Value(doc)),
            "{keystore: {path: /cfg/base/ks}, logs: {path: 5}, "
            "ceremony: {admin_log_location: main_log, protocol_events_location: ./p}, "
            "handlers: [{path: /cfg/base/h}, x, {path: /abs}], other: {path: o}}");
  doc = mapping_of("ceremony: {admin_log_location: ./a/../admin.ndjson}\n");
  // With a relative base, the `./a/..` segments are still folded away, giving `rel/admin.ndjson`.
  config::absolutize_parent_doc(doc, "rel");
  EXPECT_EQ(yaml::flow_text(yaml::Value(doc)), "{ceremony: {admin_log_location: rel/admin.ndjson}}");
}

TEST(ConfigLoad, WriteBackKeepsTypes) {
  // Quoted numbers, booleans, floats, nulls and flow maps survive the
  // write-back and re-read inside handlers, aad and the schema's strings.
  TempDir dir;
  const std::string handlers =
      "handlers:\n"
      "  - {kind: \"file\", n: \"42\", t: \"true\", q: 'null', f: 2.0, g: 1e3, i: 7, z: null, e: {},\n"
      "     m: {a: [1, \"1\"]}}\n"
      "  - !custom {x: \"0x10\", y: 0x10, w: \"yes\", s: \" padded \", c: \"a: b\", h: \"#x\"}\n";
  auto r = load_text(dir, "ceremony: {id: \"007\", cipher: \"1.5\", log_level: \"~\"}\n"
                          "keystore: {path: \"true\"}\ndevice: {device_identity: \"null\"}\n"
                          "groups: {\"123\": {cipher: ryx, aad: {n: \"42\", f: 2.0, b: false, z: ~}}}\n" +
                              handlers);
  ASSERT_TRUE(r) << error_text(r);
  // The quoted values `"007"`, `"1.5"`, `"~"`, `"true"` and `"null"` must survive the write-back
  // and re-read as strings, not as an integer, float, null or boolean.
  EXPECT_EQ(r->ceremony.id, "007");
  EXPECT_EQ(r->ceremony.cipher, "1.5");
  EXPECT_EQ(r->ceremony.log_level, "~");
  EXPECT_EQ(r->keystore.path, "true");
  EXPECT_EQ(r->device.device_identity, "null");
  ASSERT_TRUE(r->groups.contains("123"));
  EXPECT_EQ(r->groups.at("123").aad.dump(), R"({"n":"42","f":2.0,"b":false,"z":null})");
  // The reference is the handlers list parsed directly from the source text. Equality shows the
  // loaded handlers kept the `!custom` tag, the quoting and the nulls through the load.
  const yaml::Value source = *parse_ok(handlers).get("handlers");
  ASSERT_EQ(r->handlers.size(), 2u);
  // Compared as whole Values, so any change of scalar type, order or tag inside a handler fails.
  EXPECT_EQ(yaml::Value(yaml::Sequence(r->handlers)), source);
}

TEST(ConfigLoad, VaultBlockDefaults) {
  const struct {
    const char* vault;  // appended to the minimal document
    bool declared;
    bool enabled;
    bool autosync;
    bool url_error;
  } cases[] = {
      {"", false, false, false, false},
      {"vault: {enabled: false}\n", true, false, false, false},
      {"vault:\n  enabled: false\n  autosync: true\n", true, false, true, false},
      {"vault: {}\n", true, true, true, true},
      {"vault:\n", true, true, true, true},
      {"vault: {url: x}\n", true, true, true, false},
      {"vault: {url: x, enabled: false}\n", true, false, false, false},
      {"vault: {url: x, autosync: false}\n", true, true, false, false},
      {"vault: {url: x, enabled: true, autosync: false}\n", true, true, false, false},
      {"vault: {url: \"  \"}\n", true, true, true, true},
      {"vault: {sync_interval_seconds: 5}\n", true, true, true, true},
      // Only the top-level key counts, not a nested key named vault that
      // comes first in the written-back text.
      {"aaa: {vault: {x: 1}}\nvault: {url: x, enabled: false}\n", true, false, false, false},
      {"ceremony2: {vault: 1}\nvault: {url: x, autosync: false}\n", true, true, false, false},
      // A nested "enabled:" line inside the block counts as written.
      {"vault: {url: x, extra: {enabled: true}}\n", true, false, false, false},
  };
  for (const auto& c : cases) {
    TempDir dir;
    auto r = load_text(dir, std::string(kMinimal) + c.vault);
    if (c.url_error) {
      ASSERT_FALSE(r) << c.vault;
      EXPECT_EQ(r.error().message(), "invalid configuration: vault.enabled=true requires vault.url") << c.vault;
      continue;
    }
    ASSERT_TRUE(r) << c.vault << error_text(r);
    EXPECT_EQ(r->vault_declared, c.declared) << c.vault;
    EXPECT_EQ(r->vault.enabled, c.enabled) << c.vault;
    EXPECT_EQ(r->vault.autosync, c.autosync) << c.vault;
  }

  qz_core::Vault v;
  // A blank line inside the indented block does not end it, so `enabled: false` still counts as
  // written; autosync then follows enabled.
  config::apply_vault_block_defaults(v, "a: 1\nvault:\n  url: x\n\n  enabled: false\nb: 2\n");
  EXPECT_FALSE(v.enabled);
  EXPECT_FALSE(v.autosync);
  v = {};
  // With CRLF endings, the unindented `autosync: 1` line lies outside the block and is not
  // counted, so both values keep their defaults of true.
  config::apply_vault_block_defaults(v, "vault:\r\n  url: x\r\nautosync: 1\r\n");
  EXPECT_TRUE(v.enabled);
  EXPECT_TRUE(v.autosync);
}

TEST(ConfigLoad, GroupNames) {
  const struct {
    const char* groups;
    Error::Kind kind;  // Internal stands for success
    const char* message;
  } cases[] = {
      {"{qz.agents: {cipher: r}, qzz: {cipher: r}, qz: {cipher: r}, a..b: {cipher: r}}", Error::Kind::Internal, ""},
      {"{\"qz.\": {cipher: r}}", Error::Kind::ReservedGroupName, "group name \"qz.\" is reserved"},
      {"{b: {cipher: r}, qz.x: {cipher: r}, qz.a: {cipher: r}}", Error::Kind::ReservedGroupName,
       "group name \"qz.a\" is reserved"},
      {"{\"a/b\": {cipher: r}}", Error::Kind::InvalidConfig,
       "invalid configuration: group name \"a/b\" is not allowed"},
      {"{\"..\": {cipher: r}}", Error::Kind::InvalidConfig, "invalid configuration: group name \"..\" is not allowed"},
      {"{\"a\\\\b\": {cipher: r}}", Error::Kind::InvalidConfig,
       "invalid configuration: group name \"a\\\\b\" is not allowed"},
      {"{\"a\\\"b\": {cipher: r}}", Error::Kind::InvalidConfig, "invalid configuration: group name \"a\\\"b\""},
      {"{\"a\\tb\": {cipher: r}}", Error::Kind::InvalidConfig, "invalid configuration: group name \"a\\tb\""},
      {"{\"a\\u0085b\": {cipher: r}}", Error::Kind::InvalidConfig, "invalid configuration: group name"},
      // Reserved names are reported before unsafe ones.
      {"{\"a/b\": {cipher: r}, qz.z: {cipher: r}}", Error::Kind::ReservedGroupName, "group name \"qz.z\""},
      // Names holding a part of the keystore's file names would alias
      // another group's kits, backups or revoked kits; the first part in
      // this order is named.
      {"{a.ryx: {cipher: r}, ryx.b: {cipher: r}, a.revokedb: {cipher: r}, a.hibe-b: {cipher: r}}",
       Error::Kind::Internal, ""},
      {"{a.ryx.b: {cipher: r}}", Error::Kind::InvalidConfig,
       "invalid configuration: group name \"a.ryx.b\" may not contain \".ryx.\""},
      {"{g.hibe.sk: {cipher: r}}", Error::Kind::InvalidConfig,
       "invalid configuration: group name \"g.hibe.sk\" may not contain \".hibe.\""},
      {"{a.previous.b: {cipher: r}}", Error::Kind::InvalidConfig,
       "invalid configuration: group name \"a.previous.b\" may not contain \".previous.\""},
      {"{x.revoked.y: {cipher: r}}", Error::Kind::InvalidConfig,
       "invalid configuration: group name \"x.revoked.y\" may not contain \".revoked.\""},
      {"{x.revoked.hibe.ryx.z: {cipher: r}}", Error::Kind::InvalidConfig,
       "invalid configuration: group name \"x.revoked.hibe.ryx.z\" may not contain \".ryx.\""},
      {"{pub: {cipher: r}}\npublic_fields: [x, pub]", Error::Kind::InvalidConfig,
       "invalid configuration: public field \"pub\" has the same name as a group"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    auto r = load_text(dir, "ceremony: {id: c, cipher: r}\nkeystore: {path: k}\ndevice: {device_identity: d}\n"
                            "groups: " + std::string(c.groups) + "\n");
    // Internal is never produced by these inputs, so the table uses it to mean that the load must
    // succeed.
    if (c.kind == Error::Kind::Internal) {
      EXPECT_TRUE(r) << c.groups << error_text(r);
      continue;
    }
    ASSERT_FALSE(r) << c.groups;
    EXPECT_EQ(r.error().kind(), c.kind) << c.groups;
    // Compared as a prefix, so the quoted-name cases can leave out how the name is escaped in the
    // rest of the message.
    EXPECT_EQ(r.error().message().substr(0, std::strlen(c.message)), c.message) << r.error().message();
  }
}

// ---------------------------------------------------------------- routing

TEST(FieldRouting, TableAndErrors) {
  // Builds a Config without a file. Each group gets its `fields` list, each route gets its target
  // group, and the public list is set as given.
  auto make = [](std::vector<std::pair<std::string, std::vector<std::string>>> groups,
                 std::vector<std::pair<std::string, std::string>> routes, std::vector<std::string> pub) {
    Config c;
    for (auto& [name, fields] : groups) c.groups[name].fields = fields;
    for (auto& [field, group] : routes) c.fields[field].group = group;
    c.public_fields = std::move(pub);
    return c;
  };
  using Table = Config::FieldRouting;
  const struct {
    Config config;
    Table table;
    const char* error;
  } cases[] = {
      {make({}, {}, {}), {}, nullptr},
      {make({{"g", {"x", "x"}}}, {{"x", "g"}}, {}), {{"x", {"g"}}}, nullptr},
      {make({{"b", {"x", "y"}}, {"a", {"x"}}}, {{"z", "b"}}, {"p"}), {{"x", {"a", "b"}}, {"y", {"b"}}, {"z", {"b"}}},
       nullptr},
      {make({{"a", {"x"}}, {"b", {}}}, {{"x", "nope"}}, {}), {},
       "YAML error: field \"x\" routed to unknown group \"nope\" (known groups: [\"a\", \"b\"])"},
      {make({}, {{"y", "g"}}, {}), {}, "YAML error: field \"y\" routed to unknown group \"g\" (known groups: [])"},
      // The first unknown route in field order is reported.
      {make({{"a", {}}}, {{"m", "zz"}, {"b", "yy"}}, {}), {},
       "YAML error: field \"b\" routed to unknown group \"yy\" (known groups: [\"a\"])"},
      {make({{"g", {"b", "a", "c"}}}, {}, {"c", "zz", "a"}), {},
       "YAML error: fields [\"a\", \"c\"] appear in both public_fields and a group's fields: list. A field is either "
       "public (plaintext on the envelope) or encrypted into one or more groups, never both."},
      {make({{"g", {}}}, {{"a", "g"}}, {"a"}), {}, "YAML error: fields [\"a\"] appear in both"},
      // Unknown groups are reported before overlaps.
      {make({{"g", {"a"}}}, {{"b", "h"}}, {"a"}), {}, "YAML error: field \"b\" routed to unknown group \"h\""},
  };
  for (const auto& c : cases) {
    // Unknown routes are found first, in field order, and only then the overlaps with
    // public_fields, which are listed sorted.
    auto r = c.config.field_to_groups();
    if (c.error) {
      ASSERT_FALSE(r) << c.error;
      EXPECT_EQ(r.error().kind(), Error::Kind::Yaml);
      EXPECT_EQ(r.error().message().substr(0, std::strlen(c.error)), c.error);
    } else {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(*r, c.table);
    }
  }
}

// ---------------------------------------------------------------- fuzz

// Random and mutated documents either load or fail with an engine error;
// whatever loads also routes without crashing.
TEST(ConfigFuzz, RandomAndMutatedDocuments) {
  TempDir dir;
  put(dir / "parent.yaml", std::string(kMinimal) + "handlers: [{path: h}]\n");
  const std::vector<std::string> seeds = {
      std::string(kMinimal),
      std::string(kMinimal) + "vault: {url: x, enabled: false}\npublic_fields: [a]\nfields: {f: {group: g}}\n",
      "extends: parent.yaml\nceremony: {sign: false}\nlogs: {path: x}\n",
      "ceremony:\n  id: c\n  cipher: ryx\n  protocol_events_location: main_log\nkeystore:\n  path: ks\n"
      "device:\n  device_identity: d\ngroups:\n  g:\n    cipher: ryx\n    fields: [a, b]\n    aad: {k: [1, 2.5, x]}\n"
      "    recipients:\n      - did: x\n        key: k\nhandlers:\n  - &h {kind: file, path: p}\n  - *h\n",
  };
  const std::string alphabet = " \n\t:-?,[]{}#&*!|>'\"%@`$~.0123456789abcdefgxyz\\";
  const std::vector<std::string> tokens = {"vault:",    "extends: ", "${", "}",       "${HOME}", "\n  ", "- ",
                                           "{",         "}",         "[",  "]",       ": ",      "&a ",  "*a",
                                           "!!str ",    "!!int ",    "? ", "---\n",   "...",     "\"",   "'",
                                           "groups:",   "qz.x",      "~",  "null",    "1e9",     ".nan", "|\n  ",
                                           "ceremony:", "\xc3\xa9",  "\0", "\xef\xbb\xbf"};
  // A fixed seed makes every run produce the same documents, so a failure can be repeated.
  std::mt19937 rng(7);
  // The three-second deadline and the limit of 4000 iterations both end the loop; whichever comes
  // first wins.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  int loaded = 0;
  for (int iter = 0; iter < 4000 && std::chrono::steady_clock::now() < deadline; ++iter) {
    std::string doc;
    // One iteration in four builds a document from random tokens and characters; the rest mutate a
    // seed.
    if (iter % 4 == 3) {
      const int n = static_cast<int>(rng() % 40);
      for (int i = 0; i < n; ++i) {
        doc += (rng() % 2) ? tokens[rng() % tokens.size()] : std::string(1, alphabet[rng() % alphabet.size()]);
      }
    } else {
      doc = seeds[rng() % seeds.size()];
      const int edits = 1 + static_cast<int>(rng() % 4);
      // Each of the 1 to 4 edits inserts a token, erases 1 to 6 bytes, replaces one byte, or
      // copies a slice of up to 29 bytes to a random position. Edits stop once the document is
      // empty, since every edit needs a position taken modulo its size.
      for (int e = 0; e < edits && !doc.empty(); ++e) {
        const std::size_t pos = rng() % doc.size();
        switch (rng() % 4) {
          case 0: doc.insert(pos, tokens[rng() % tokens.size()]); break;
          case 1: doc.erase(pos, 1 + rng() % 6); break;
          case 2: doc[pos] = alphabet[rng() % alphabet.size()]; break;
          default: {
            const std::size_t len = rng() % 30;
            doc.insert(rng() % doc.size(), doc.substr(pos, len));
          }
        }
      }
    }
    auto r = load_text(dir, doc, "fuzz.yaml");
    if (r) {
      ++loaded;
      (void)r->field_to_groups();
    } else {
      EXPECT_FALSE(r.error().message().empty());
    }
    // The value model must write back what it parsed.
    if (auto v = yaml::parse(doc)) {
      // Writing what the parser accepted must give text that parses again and writes back byte for
      // byte the same.
      const std::string text = yaml::write(*v);
      auto back = yaml::parse(text);
      ASSERT_TRUE(back) << doc << "\n---\n" << text << "\n" << back.error().message();
      EXPECT_EQ(yaml::write(*back), text) << doc;
    }
  }
  // At least one document must load, so the success path is reached and not only the error paths.
  EXPECT_GT(loaded, 0);
}
