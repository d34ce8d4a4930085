#include "qz_core/runtime/read.hpp"

#include <algorithm>
#include <array>
#include <filesystem>
#include <memory>
#include <system_error>
#include <unordered_map>
#include <variant>

#include "qz_base/codec.hpp"
#include "qz_base/text_trim.hpp"
#include "qz_base/utf8.hpp"
#include "qz_core/chain.hpp"
#include "qz_core/cipher/ryx.hpp"
#include "qz_core/envelope_line.hpp"
#include "qz_core/log_file.hpp"
#include "qz_core/pathutil.hpp"
#include "qz_core/runtime.hpp"
#include "qz_core/sealed_object.hpp"
#include "qz_core/signing.hpp"

namespace qz_core {
namespace read {
namespace {

constexpr std::string_view kRyxKitSuffix = ".ryx.mykit";
constexpr std::string_view kHibeKeySuffix = ".hibe.sk";
constexpr std::string_view kJweKeySuffix = ".jwe.mykey";

constexpr std::array<std::string_view, 6> kBasicKeys = {"timestamp", "event_type", "level",
                                                        "did",       "sequence",   "event_id"};
constexpr std::array<std::string_view, 6> kInstructionKeys = {
    "instruction", "use_for", "do_not_use_for", "consequences", "on_violation_or_error", "policy"};

ByteView bytes_of(std::string_view s) { return ByteView(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()); }

std::string_view file_name_of(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// The member's string, or the empty text when `v` is not an object, lacks
// the key, or holds another type there.
std::string_view text_member(const Json& v, std::string_view key) {
  if (!v.is_object()) return {};
  const auto it = v.find(key);
  if (it == v.end() || !it->is_string()) return {};
  return it->get_ref<const std::string&>();
}

// A group member of a line: an object holding "ciphertext" of any type.
bool is_group_member(const Json& value) { return value.is_object() && value.contains("ciphertext"); }

// The ciphertext text of a group member that a reader decrypts: the
// member is an object and its "ciphertext" a string.
const std::string* ciphertext_text(const Json& value) {
  if (!value.is_object()) return nullptr;
  const auto it = value.find("ciphertext");
  if (it == value.end() || !it->is_string()) return nullptr;
  return &it->get_ref<const std::string&>();
}

std::string ciphertext_error(std::string_view group, std::string_view message) {
  std::string out = "ciphertext base64 in group ";
  append_quoted(out, group);
  out += ": ";
  out += message;
  return out;
}

std::string plaintext_error(std::string_view group, const JsonError& error) {
  std::string out = "plaintext json in group ";
  append_quoted(out, group);
  out += ": ";
  out += error.text();
  return out;
}

bool is_reserved_header(std::string_view key) { return envelope::is_header_key(key); }

bool is_flatten_reserved(std::string_view key) {
  return std::ranges::find(kBasicKeys, key) != kBasicKeys.end() || key == "prev_hash" || key == "row_hash" ||
         key == "signature";
}

// The outcome of one group's decryption with the runtime's cipher.
enum class Opened { Plaintext, NoKey, Failed };

struct GroupOpen {
  Opened how = Opened::NoKey;
  Bytes bytes;
};

// Decrypts with the group's cipher under its read lock, the AAD taken from
// the line.
GroupOpen open_group(const SharedGroupState& state, const Json& line, std::string_view group, ByteView ciphertext) {
  auto guard = state->read();
  const std::optional<Bytes> aad = sealed_object::aad_bytes_for(line, group);
  auto plain = guard->cipher->decrypt_with_aad(ciphertext, aad ? ByteView(*aad) : ByteView());
  if (plain) return {Opened::Plaintext, std::move(*plain)};
  const Error::Kind kind = plain.error().kind();
  if (kind == Error::Kind::NotEntitled || kind == Error::Kind::NotAPublisher) return {Opened::NoKey, {}};
  return {Opened::Failed, {}};
}

// ---- own reading ----

Status read_own(const ReadContext& ctx, const std::string& path, std::vector<ReadEntry>& out) {
  auto reader = LogFileReader::open(path, ctx.storage);
  if (!reader) return std::unexpected(std::move(reader.error()));
  while (auto next = reader->next()) {
    if (!*next) {
      out.push_back(parse_error_entry(next->error().message()));
      continue;
    }
    Json v = std::move(**next);
    PlaintextMap plaintext;
    std::optional<std::string> entry_error;
    if (v.is_object()) {
      for (const auto& [group, state] : ctx.groups) {
        const auto member = v.find(group);
        if (member == v.end()) continue;
        const std::string* ct_text = ciphertext_text(*member);
        if (ct_text == nullptr) continue;
        auto ct = qz_base::base64_decode(*ct_text);
        if (!ct) {
          entry_error = ciphertext_error(group, ct.error().message);
          break;
        }
        GroupOpen opened = open_group(state, v, group, *ct);
        if (opened.how == Opened::NoKey) continue;
        // One damaged ciphertext costs only its own group, not the read.
        if (opened.how == Opened::Failed) {
          plaintext.emplace(group, marker(kDecryptError));
          continue;
        }
        auto value = parse_json(opened.bytes);
        if (!value) {
          entry_error = plaintext_error(group, value.error());
          break;
        }
        plaintext.emplace(group, std::move(*value));
      }
    }
    if (entry_error) {
      out.push_back(parse_error_entry(std::move(*entry_error)));
    } else {
      out.push_back(ReadEntry{std::move(v), std::move(plaintext)});
    }
  }
  return {};
}

// ---- foreign reading ----

constexpr const char* kForeignHibeAndJwe =
    "read_from: foreign recipient-kit dispatch for cipher=hibe and cipher=jwe is not implemented; only cipher=ryx is "
    "supported by this shortcut";
constexpr const char* kForeignHibe =
    "read_from: foreign recipient-kit dispatch for cipher=hibe is not implemented; HIBE reads are supported by "
    "configured HIBE runtimes, not by the RYX shortcut";
constexpr const char* kForeignJwe =
    "read_from: foreign recipient-kit dispatch for cipher=jwe is not implemented in qz-core; JWE recipient kits are "
    "read by the host-language (Python) runtime today";

constexpr const char* kVerifiedForeignRyx =
    "read_from_with_validity: foreign recipient-kit reads are not implemented in qz-core; use read_from for RYX "
    "plaintext or a native configured runtime for same-ceremony reads";
constexpr const char* kVerifiedForeignJwe =
    "read_from_with_validity: foreign recipient-kit dispatch for cipher=jwe is not implemented in qz-core; JWE "
    "recipient kits are read by the host-language (Python) runtime today";
constexpr const char* kVerifiedForeignHibe =
    "read_from_with_validity: foreign recipient-kit dispatch for cipher=hibe is not implemented; HIBE reads are "
    "supported by configured HIBE runtimes, not by the RYX shortcut";
constexpr const char* kVerifiedForeignHibeAndJwe =
    "read_from_with_validity: foreign recipient-kit dispatch for cipher=hibe and cipher=jwe is not implemented; only "
    "configured-runtime reads are supported";

// The non-empty pieces of a text split at line feeds, white space trimmed.
std::vector<std::string_view> trimmed_lines(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t lf = text.find('\n', start);
    if (lf == std::string_view::npos) lf = text.size();
    const std::string_view piece = qz_base::trim_white_space(text.substr(start, lf - start));
    if (!piece.empty()) out.push_back(piece);
    start = lf + 1;
  }
  return out;
}

struct ForeignRow {
  Json envelope;
  PlaintextMap plaintext;
};

Result<std::vector<ReadEntry>> read_foreign(const ReadContext& ctx, const std::string& path) {
  auto material = discover_foreign_reader_material(ctx.keystore_dir, ctx.storage);
  if (!material) return std::unexpected(std::move(material.error()));
  if (!material->hibe_groups.empty()) {
    return std::unexpected(
        Error(Error::NotImplemented{material->jwe_groups.empty() ? kForeignHibe : kForeignHibeAndJwe}));
  }
  if (!material->jwe_groups.empty()) return std::unexpected(Error(Error::NotImplemented{kForeignJwe}));

  std::vector<std::string> groups = material->ryx_groups;
  if (groups.empty()) groups.emplace_back("default");

  std::vector<ForeignRow> rows;
  for (std::size_t pass = 0; pass < groups.size(); ++pass) {
    const std::string& group = groups[pass];
    const std::string kit_path = pathutil::resolve(ctx.keystore_dir, group + std::string(kRyxKitSuffix));
    if (!ctx.storage.exists(kit_path)) {
      std::string reason = "read_as_recipient: no recipient kit for group ";
      append_quoted(reason, group);
      reason += " in " + qz_base::utf8_lossy(ctx.keystore_dir) + ". Looked for " + qz_base::utf8_lossy(kit_path) +
                " (ryx). If you absorbed a kit_bundle, the kit lands in your ceremony's keystore \xE2\x80\x94 point "
                "keystore_path there.";
      return std::unexpected(Error::invalid_config(std::move(reason)));
    }
    auto kit_bytes = ctx.storage.read_bytes(kit_path);
    if (!kit_bytes) return std::unexpected(Error(std::move(kit_bytes.error())));
    const ByteView kit_view(*kit_bytes);
    auto cipher = cipher::RyxReaderCipher::from_multi_kit_bytes(std::span<const ByteView>(&kit_view, 1));
    qz_base::secure_wipe(kit_bytes->data(), kit_bytes->size());
    if (!cipher) return std::unexpected(std::move(cipher.error()));

    auto log_bytes = ctx.storage.read_bytes(path);
    if (!log_bytes) return std::unexpected(Error(std::move(log_bytes.error())));
    const std::string_view text(reinterpret_cast<const char*>(log_bytes->data()), log_bytes->size());
    if (auto bad = qz_base::check_utf8(text)) {
      return std::unexpected(Error::malformed("foreign log", "not valid UTF-8: " + bad->message()));
    }

    std::size_t k = 0;
    for (const std::string_view piece : trimmed_lines(text)) {
      auto parsed = parse_json(piece);
      if (!parsed) return std::unexpected(Error(std::move(parsed.error())));
      if (!parsed->is_object()) return std::unexpected(Error::malformed("envelope", "expected JSON object"));
      if (text_member(*parsed, "event_type").empty()) continue;

      std::optional<Json> value;
      const auto member = parsed->find(group);
      if (member != parsed->end()) {
        if (const std::string* ct_text = ciphertext_text(*member)) {
          auto ct = qz_base::base64_decode(*ct_text);
          if (!ct) {
            value = marker(kDecryptError);
          } else if (auto plain = cipher->decrypt_with_aad(*ct, {}); !plain) {
            value = marker(kNoReadKey);
          } else if (auto json = parse_json(*plain); !json) {
            value = marker(kDecryptError);
          } else {
            value = std::move(*json);
          }
        }
      }

      if (pass == 0) {
        ForeignRow row{std::move(*parsed), {}};
        if (value) row.plaintext.emplace(group, std::move(*value));
        rows.push_back(std::move(row));
      } else if (k < rows.size() && value) {
        rows[k].plaintext.emplace(group, std::move(*value));
      }
      ++k;
    }
  }

  std::vector<ReadEntry> out;
  out.reserve(rows.size());
  for (ForeignRow& row : rows) out.push_back(ReadEntry{std::move(row.envelope), std::move(row.plaintext)});
  return out;
}

// ---- verified reading ----

// Chain tracking and the signature check state of one verified read.
class Verifier {
 public:
  explicit Verifier(const ReadContext& ctx) : ctx_(ctx) {}

  void read_file(LogFileReader& reader, ValidatedEntries& out);

 private:
  bool check_signature(std::string_view device_identity, std::string_view row_hash, std::string_view signature);

  const ReadContext& ctx_;
  std::unordered_map<std::string, std::string, ChainState::StringHash, std::equal_to<>> chain_;
  std::optional<DidVerifier> own_;
};

bool Verifier::check_signature(std::string_view device_identity, std::string_view row_hash,
                               std::string_view signature) {
  // A ceremony that does not sign leaves its signatures empty; there is
  // nothing to check on such a line.
  if (signature.empty()) return !ctx_.config.ceremony.sign;
  // A verifying reader reads this device's own log: a line naming another
  // key proves nothing about who wrote it, whatever it verifies under.
  if (device_identity != ctx_.own_did) return false;
  auto sig = signing::signature_from_b64(signature);
  if (!sig) return false;
  if (!own_) own_.emplace(DidVerifier::parse(ctx_.own_did));
  const auto ok = own_->verify(bytes_of(row_hash), *sig);
  return ok && *ok;
}

void Verifier::read_file(LogFileReader& reader, ValidatedEntries& out) {
  const bool chain_on = ctx_.config.ceremony.chain;
  const bool sign_on = ctx_.config.ceremony.sign;
  while (auto next = reader.next()) {
    if (!*next) {
      out.emplace_back(parse_error_entry(next->error().message()), ValidFlags{});
      continue;
    }
    Json v = std::move(**next);
    const std::string_view event_type = text_member(v, "event_type");
    const std::string_view prev_hash = text_member(v, "prev_hash");
    const std::string_view row_hash = text_member(v, "row_hash");
    const std::string_view device_identity = text_member(v, "device_identity");
    const std::string_view signature = text_member(v, "signature");

    // Every parsed line becomes the latest of its type, valid or not.
    bool chain_ok = true;
    if (chain_on) {
      const auto it = chain_.find(event_type);
      if (it != chain_.end()) {
        chain_ok = prev_hash == it->second;
        it->second.assign(row_hash);
      } else {
        chain_.emplace(std::string(event_type), std::string(row_hash));
      }
    }

    PlaintextMap plaintext;
    RowHashGroups row_groups;
    std::optional<std::string> entry_error;
    if (v.is_object()) {
      for (const auto& [name, value] : v.items()) {
        const std::string* ct_text = ciphertext_text(value);
        if (ct_text == nullptr) continue;
        auto ct = qz_base::base64_decode(*ct_text);
        if (!ct) {
          entry_error = ciphertext_error(name, ct.error().message);
          break;
        }
        GroupInput input;
        if (const auto fh = value.find("field_hashes"); fh != value.end() && fh->is_object()) {
          for (const auto& [field, token] : fh->items()) {
            if (token.is_string()) input.field_hashes.emplace(field, token.get_ref<const std::string&>());
          }
        }
        const auto state = ctx_.groups.find(name);
        if (state == ctx_.groups.end()) {
          plaintext.emplace(name, marker(kNoReadKey));
        } else {
          GroupOpen opened = open_group(state->second, v, name, *ct);
          if (opened.how == Opened::NoKey) {
            plaintext.emplace(name, marker(kNoReadKey));
          } else if (opened.how == Opened::Failed) {
            plaintext.emplace(name, marker(kDecryptError));
          } else {
            auto parsed = parse_json(opened.bytes);
            if (!parsed) {
              entry_error = plaintext_error(name, parsed.error());
              break;
            }
            plaintext.emplace(name, std::move(*parsed));
          }
        }
        input.ciphertext = std::move(*ct);
        row_groups.emplace(name, std::move(input));
      }
    }
    if (entry_error) {
      out.emplace_back(parse_error_entry(std::move(*entry_error)), ValidFlags{});
      continue;
    }

    ValidFlags flags;
    flags.chain = chain_ok;
    if (!chain_on && row_hash.empty() && !sign_on) {
      flags.row_hash = true;
    } else {
      const RowHashFields public_fields = recompute_public_fields(v);
      const RowHashInput input{
          .device_identity = device_identity,
          .timestamp = text_member(v, "timestamp"),
          .event_id = text_member(v, "event_id"),
          .event_type = event_type,
          .level = text_member(v, "level"),
          .prev_hash = prev_hash,
          .public_fields = &public_fields,
          .groups = &row_groups,
      };
      flags.row_hash = chain::compute_row_hash(input) == row_hash;
    }
    flags.signature = check_signature(device_identity, row_hash, signature);
    out.emplace_back(ReadEntry{std::move(v), std::move(plaintext)}, flags);
  }
}

Status refuse_foreign_verified(const ReadContext& ctx) {
  auto material = discover_foreign_reader_material(ctx.keystore_dir, ctx.storage);
  if (!material) return std::unexpected(std::move(material.error()));
  const bool hibe = !material->hibe_groups.empty();
  const bool jwe = !material->jwe_groups.empty();
  const char* text = hibe ? (jwe ? kVerifiedForeignHibeAndJwe : kVerifiedForeignHibe)
                          : (jwe ? kVerifiedForeignJwe : kVerifiedForeignRyx);
  return std::unexpected(Error(Error::NotImplemented{text}));
}

std::vector<std::string> string_elements(const std::optional<Json>& value) {
  std::vector<std::string> out;
  if (!value || !value->is_array()) return out;
  for (const Json& e : *value) {
    if (e.is_string()) out.push_back(e.get<std::string>());
  }
  return out;
}

std::string reasons_text(const std::vector<std::string>& reasons) {
  std::string out = "[";
  for (std::size_t i = 0; i < reasons.size(); ++i) {
    if (i) out += ", ";
    append_quoted(out, reasons[i]);
  }
  out += "]";
  return out;
}

SecureEntry make_secure_entry(Json record, const PlaintextMap& plaintext) {
  AttachedInstructions attached = attach_instructions(record, plaintext);
  return SecureEntry{std::move(record), std::move(attached.hidden_groups), std::move(attached.decrypt_errors),
                     std::move(attached.instructions)};
}

}  // namespace

// ---- records ----

Json marker(std::string_view key) {
  Json m = Json::object();
  m[std::string(key)] = true;
  return m;
}

bool is_marker(const Json& value, std::string_view key) {
  if (!value.is_object()) return false;
  const auto it = value.find(key);
  return it != value.end() && it->is_boolean() && it->get<bool>();
}

ReadEntry parse_error_entry(std::string text) {
  Json envelope = Json::object();
  envelope["event_type"] = std::string(kParseErrorType);
  envelope["_parse_error"] = std::move(text);
  return ReadEntry{std::move(envelope), {}};
}

// ---- foreign detection ----

Result<bool> is_foreign_log(const std::string& log_path, const std::string& main_log_path, std::string_view own_did,
                            const std::string& keystore_dir, Storage& storage) {
  {
    std::error_code ec1, ec2;
    const auto a = std::filesystem::canonical(log_path, ec1);
    const auto b = std::filesystem::canonical(main_log_path, ec2);
    if (!ec1 && !ec2 && a == b) return false;
  }
  auto entries = storage.list(keystore_dir);
  if (!entries) return std::unexpected(Error(std::move(entries.error())));
  const bool has_kit = std::ranges::any_of(*entries, [](const std::string& entry) {
    const std::string_view name = file_name_of(entry);
    return qz_base::is_utf8(name) && name.size() > kRyxKitSuffix.size() && name.ends_with(kRyxKitSuffix);
  });
  if (!has_kit) return false;

  auto bytes = storage.read_bytes(log_path);
  if (!bytes) return false;
  const std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  if (!qz_base::is_utf8(text)) return false;
  for (const std::string_view piece : trimmed_lines(text)) {
    auto v = parse_json(piece);
    if (!v) continue;
    const std::string_view did = text_member(*v, "device_identity");
    return !did.empty() && did != own_did;
  }
  return false;
}

Result<ForeignReaderMaterial> discover_foreign_reader_material(const std::string& keystore_dir, Storage& storage) {
  auto entries = storage.list(keystore_dir);
  if (!entries) return std::unexpected(Error(std::move(entries.error())));
  ForeignReaderMaterial m;
  for (const std::string& entry : *entries) {
    const std::string_view name = file_name_of(entry);
    if (!qz_base::is_utf8(name)) continue;
    const auto stem = [&](std::string_view suffix) { return std::string(name.substr(0, name.size() - suffix.size())); };
    if (name.size() > kRyxKitSuffix.size() && name.ends_with(kRyxKitSuffix)) {
      m.ryx_groups.push_back(stem(kRyxKitSuffix));
    } else if (name.size() > kHibeKeySuffix.size() && name.ends_with(kHibeKeySuffix)) {
      m.hibe_groups.push_back(stem(kHibeKeySuffix));
    } else if (name.size() > kJweKeySuffix.size() && name.ends_with(kJweKeySuffix)) {
      m.jwe_groups.push_back(stem(kJweKeySuffix));
    }
  }
  for (auto* list : {&m.ryx_groups, &m.hibe_groups, &m.jwe_groups}) {
    std::ranges::sort(*list);
    list->erase(std::unique(list->begin(), list->end()), list->end());
  }
  return m;
}

// ---- reading ----

std::vector<std::string> main_log_files(const ReadContext& ctx) {
  if (ctx.main_writers != nullptr) {
    if (const auto* d = ctx.main_writers->as_dynamic()) return existing_template_files(d->tmpl, ctx.storage);
    if (const auto* s = ctx.main_writers->as_static()) {
      if (ctx.storage.exists(s->path)) return {s->path};
      return {};
    }
  }
  if (ctx.storage.exists(ctx.main_log_path)) return {ctx.main_log_path};
  return {};
}

Result<std::vector<ReadEntry>> read_from(const ReadContext& ctx, const std::string& path) {
  if (!ctx.storage.exists(path)) return std::vector<ReadEntry>{};
  auto foreign = is_foreign_log(path, ctx.main_log_path, ctx.own_did, ctx.keystore_dir, ctx.storage);
  if (!foreign) return std::unexpected(std::move(foreign.error()));
  if (*foreign) return read_foreign(ctx, path);
  std::vector<ReadEntry> out;
  auto st = read_own(ctx, path, out);
  if (!st) return std::unexpected(std::move(st.error()));
  return out;
}

// The main log is this runtime's own by definition: its files are read
// without the foreign check.
Result<std::vector<ReadEntry>> read_raw(const ReadContext& ctx) {
  std::vector<ReadEntry> out;
  for (const std::string& file : main_log_files(ctx)) {
    auto st = read_own(ctx, file, out);
    if (!st) return std::unexpected(std::move(st.error()));
  }
  return out;
}

Result<ValidatedEntries> read_from_with_validity(const ReadContext& ctx, const std::string& path) {
  if (!ctx.storage.exists(path)) return ValidatedEntries{};
  auto foreign = is_foreign_log(path, ctx.main_log_path, ctx.own_did, ctx.keystore_dir, ctx.storage);
  if (!foreign) return std::unexpected(std::move(foreign.error()));
  if (*foreign) {
    auto refused = refuse_foreign_verified(ctx);
    return std::unexpected(std::move(refused.error()));
  }
  auto reader = LogFileReader::open(path, ctx.storage);
  if (!reader) return std::unexpected(std::move(reader.error()));
  ValidatedEntries out;
  Verifier verifier(ctx);
  verifier.read_file(*reader, out);
  return out;
}

Result<ValidatedEntries> read_raw_with_validity(const ReadContext& ctx) {
  ValidatedEntries out;
  Verifier verifier(ctx);
  for (const std::string& file : main_log_files(ctx)) {
    auto reader = LogFileReader::open(file, ctx.storage);
    if (!reader) return std::unexpected(std::move(reader.error()));
    verifier.read_file(*reader, out);
  }
  return out;
}

std::map<std::string_view, const Json*> recompute_public_fields(const Json& envelope) {
  std::map<std::string_view, const Json*> out;
  if (!envelope.is_object()) return out;
  for (const auto& [key, value] : envelope.items()) {
    if (is_reserved_header(key)) continue;
    if (key == "qz_aad") {
      if (value.is_string()) out.emplace(key, &value);
      continue;
    }
    if (is_group_member(value)) continue;
    out.emplace(key, &value);
  }
  return out;
}

std::optional<std::string> recompute_row_hash(const Json& envelope) {
  RowHashGroups row_groups;
  if (envelope.is_object()) {
    for (const auto& [name, value] : envelope.items()) {
      const std::string* ct_text = ciphertext_text(value);
      if (ct_text == nullptr) continue;
      auto ct = qz_base::base64_decode(*ct_text);
      if (!ct) return std::nullopt;
      GroupInput input;
      if (const auto fh = value.find("field_hashes"); fh != value.end() && fh->is_object()) {
        for (const auto& [field, token] : fh->items()) {
          if (token.is_string()) input.field_hashes.emplace(field, token.get_ref<const std::string&>());
        }
      }
      input.ciphertext = std::move(*ct);
      row_groups.emplace(name, std::move(input));
    }
  }
  const RowHashFields public_fields = recompute_public_fields(envelope);
  const RowHashInput input{
      .device_identity = text_member(envelope, "device_identity"),
      .timestamp = text_member(envelope, "timestamp"),
      .event_id = text_member(envelope, "event_id"),
      .event_type = text_member(envelope, "event_type"),
      .level = text_member(envelope, "level"),
      .prev_hash = text_member(envelope, "prev_hash"),
      .public_fields = &public_fields,
      .groups = &row_groups,
  };
  return chain::compute_row_hash(input);
}

// ---- shaping ----

Json flatten_raw_entry(const ReadEntry& entry) {
  Json record = Json::object();
  const Json& env = entry.envelope;
  if (!env.is_object()) return record;
  for (const std::string_view key : kBasicKeys) {
    const auto it = env.find(key);
    if (it != env.end()) record[std::string(key)] = *it;
  }
  for (const auto& [key, value] : env.items()) {
    if (is_flatten_reserved(key) || is_group_member(value)) continue;
    record[key] = value;
  }
  std::vector<std::string> decrypt_errors;
  for (const auto& [group, value] : entry.plaintext) {
    if (is_marker(value, kDecryptError)) {
      decrypt_errors.push_back(group);
    } else if (is_marker(value, kNoReadKey)) {
      continue;
    } else if (value.is_object()) {
      for (const auto& [key, field] : value.items()) record[key] = field;
    }
  }
  std::vector<std::string> hidden;
  for (const auto& [key, value] : env.items()) {
    if (is_flatten_reserved(key) || !is_group_member(value)) continue;
    const auto it = entry.plaintext.find(key);
    if (it == entry.plaintext.end() || is_marker(it->second, kNoReadKey)) hidden.push_back(key);
  }
  if (!hidden.empty()) {
    std::ranges::sort(hidden);
    record["_hidden_groups"] = hidden;
  }
  if (!decrypt_errors.empty()) {
    std::ranges::sort(decrypt_errors);
    record["_decrypt_errors"] = decrypt_errors;
  }
  return record;
}

std::optional<Json> swap_remove(Json& object, std::string_view key) {
  if (!object.is_object()) return std::nullopt;
  auto& members = object.get_ref<Json::object_t&>();
  const auto it = std::ranges::find_if(members, [&](const auto& m) { return m.first == key; });
  if (it == members.end()) return std::nullopt;
  Json removed = std::move(it->second);
  const auto last = std::prev(members.end());
  if (it != last) {
    // The members' keys are const, so the last member is rebuilt in place
    // of the removed one rather than assigned.
    using Member = Json::object_t::value_type;
    Member moved(last->first, std::move(last->second));
    std::destroy_at(&*it);
    std::construct_at(&*it, std::move(moved));
  }
  members.pop_back();
  return removed;
}

AttachedInstructions attach_instructions(Json& record, const PlaintextMap& plaintext) {
  AttachedInstructions out;
  out.hidden_groups = string_elements(swap_remove(record, "_hidden_groups"));
  out.decrypt_errors = string_elements(swap_remove(record, "_decrypt_errors"));
  const auto agents = plaintext.find("qz.agents");
  if (agents == plaintext.end()) return out;
  const Json& a = agents->second;
  if (!a.is_object() || is_marker(a, kNoReadKey) || is_marker(a, kDecryptError)) return out;
  std::array<std::string, 6> texts;
  for (std::size_t i = 0; i < kInstructionKeys.size(); ++i) {
    swap_remove(record, kInstructionKeys[i]);
    const auto it = a.find(kInstructionKeys[i]);
    if (it != a.end() && it->is_string()) texts[i] = it->get<std::string>();
  }
  if (std::ranges::all_of(texts, [](const std::string& t) { return t.empty(); })) return out;
  out.instructions = Instructions{std::move(texts[0]), std::move(texts[1]), std::move(texts[2]),
                                  std::move(texts[3]), std::move(texts[4]), std::move(texts[5])};
  return out;
}

// ---- secure read ----

Result<SecureReadMode> parse_secure_read_mode(std::string_view text) {
  if (text == "skip") return SecureReadMode::Skip;
  if (text == "raise") return SecureReadMode::Raise;
  if (text == "forensic") return SecureReadMode::Forensic;
  return std::unexpected(Error::invalid_config("qz.secure_read: unknown on_invalid=" + quoted(text) +
                                               "; expected 'skip' | 'raise' | 'forensic'"));
}

Result<std::vector<SecureEntry>> secure_read(const ReadContext& ctx, SecureReadMode mode, const EmitFn& emit) {
  auto entries = read_raw_with_validity(ctx);
  if (!entries) return std::unexpected(std::move(entries.error()));
  std::vector<SecureEntry> out;
  for (auto& [entry, flags] : *entries) {
    if (flags.all()) {
      out.push_back(make_secure_entry(flatten_raw_entry(entry), entry.plaintext));
      continue;
    }
    std::vector<std::string> reasons;
    if (!flags.signature) reasons.emplace_back("signature");
    if (!flags.row_hash) reasons.emplace_back("row_hash");
    if (!flags.chain) reasons.emplace_back("chain");
    const Json& env = entry.envelope;

    switch (mode) {
      case SecureReadMode::Raise: {
        std::string reason = "qz.secure_read: envelope event_type=";
        append_quoted(reason, text_member(env, "event_type"));
        reason += " event_id=";
        append_quoted(reason, text_member(env, "event_id"));
        reason += " failed verification: " + reasons_text(reasons);
        return std::unexpected(Error::malformed("verification", std::move(reason)));
      }
      case SecureReadMode::Forensic: {
        SecureEntry se = make_secure_entry(flatten_raw_entry(entry), entry.plaintext);
        // Added after the instructions are lifted, so they stay the last
        // two members of the record.
        Json valid = Json::object();
        valid["signature"] = flags.signature;
        valid["row_hash"] = flags.row_hash;
        valid["chain"] = flags.chain;
        se.fields["_valid"] = std::move(valid);
        se.fields["_invalid_reasons"] = reasons;
        out.push_back(std::move(se));
        break;
      }
      case SecureReadMode::Skip: {
        // Reporting a skipped report would only add another line to skip.
        if (!env.is_object() || text_member(env, "event_type") == kTamperedRowEvent || !emit) break;
        Json fields = Json::object();
        fields["envelope_event_id"] = std::string(text_member(env, "event_id"));
        fields["envelope_device_identity"] = std::string(text_member(env, "device_identity"));
        fields["envelope_event_type"] = std::string(text_member(env, "event_type"));
        const auto seq = env.find("sequence");
        fields["envelope_sequence"] = seq == env.end() ? Json(nullptr) : *seq;
        fields["invalid_reasons"] = reasons;
        (void)emit("warning", kTamperedRowEvent, std::move(fields));
        break;
      }
    }
  }
  return out;
}

}  // namespace read

// ---- Runtime entry points ----

namespace runtime_read {

read::ReadContext context_of(const Runtime& rt) {
  return read::ReadContext{
      .config = rt.config(),
      .groups = rt.groups(),
      .own_did = rt.device_key().did(),
      .keystore_dir = rt.keystore_dir(),
      .main_log_path = rt.log_path(),
      .main_writers = &rt.main_writers(),
      .storage = *rt.storage(),
  };
}

Result<std::vector<ReadEntry>> read_from(const Runtime& rt, const std::string& path) {
  return read::read_from(context_of(rt), path);
}

Result<std::vector<ReadEntry>> read_raw(const Runtime& rt) { return read::read_raw(context_of(rt)); }

Result<ValidatedEntries> read_from_with_validity(const Runtime& rt, const std::string& path) {
  return read::read_from_with_validity(context_of(rt), path);
}

Result<ValidatedEntries> read_raw_with_validity(const Runtime& rt) {
  return read::read_raw_with_validity(context_of(rt));
}

Result<std::vector<SecureEntry>> secure_read(Runtime& rt, SecureReadMode mode) {
  const read::EmitFn emit = [&rt](std::string_view level, std::string_view event_type, Json fields) {
    return rt.emit(level, event_type, std::move(fields));
  };
  return read::secure_read(context_of(rt), mode, emit);
}

}  // namespace runtime_read

}  // namespace qz_core
